// Small servers of the tests' own for the network source: a listening socket
// on 127.0.0.1 (or ::1) with a port of the kernel's choice, and the accepted
// connections, every wait bounded so that a broken source fails a test rather
// than hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace radio_test {

using bytes = std::vector<uint8_t>;

// quenna's header: "RTL0", tuner type 1, 5 gain steps.
bytes dongle_header(uint32_t tuner_type = 1, uint32_t gain_count = 5);

// One accepted connection; closes it when it goes.
class peer {
 public:
  peer() = default;
  explicit peer(int fd) : fd_(fd) {}
  ~peer();
  peer(peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  peer& operator=(peer&& other) noexcept;
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Everything, or false once the client is gone.
  bool send_all(const bytes& data);
  // Exactly n bytes, or fewer if the client closed or the time ran out.
  bytes read_exact(size_t n, std::chrono::milliseconds timeout);
  // Everything until the client closes (or the time runs out).
  bytes read_until_closed(std::chrono::milliseconds timeout);
  void close_now();
  // Closes with a reset (SO_LINGER 0): the client's next receive fails.
  void reset_now();

 private:
  int fd_ = -1;
};

class listener {
 public:
  // backlog 0 lets one connection wait unaccepted; the next one then hangs.
  explicit listener(bool ipv6 = false, int backlog = 8);
  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  bool valid() const { return fd_ >= 0; }
  int port() const { return port_; }
  // The device text that names it: "tcp:127.0.0.1:PORT" or "tcp:[::1]:PORT".
  std::string device() const;
  // The next client; an invalid peer if none came in time.
  peer accept_one(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void close_now();

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
};

// A plain client connection to 127.0.0.1:port; invalid if it failed.
peer connect_to(int port);

// Polls every millisecond until the condition holds; false after the timeout.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace radio_test

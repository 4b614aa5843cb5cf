// A quenna server on the virtual radio, and a small TCP client to talk to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace quenna_e2e {

using namespace std::chrono_literals;

// Sanitizer builds run several times slower; waits scale with this.
std::chrono::milliseconds patience(std::chrono::milliseconds normal);

// The radio environment, with ASan's quarantine off so that freed chunks give
// their memory back at once and resident memory shows what is really held.
testsupport::env_list server_env(const testsupport::env_list& extra);

struct server {
  // A VRADIO_CAPTURE setting with an empty value captures into capture_path.
  explicit server(std::initializer_list<std::pair<std::string, std::string>> radio_settings,
                  std::vector<std::string> args = {});
  ~server();

  std::string out() const { return proc->out(); }
  std::string err() const { return proc->err(); }
  std::vector<std::string> out_lines() const;
  std::vector<std::string> log() const;  // the virtual radio's call log
  // Waits until standard output holds the text `count` times.
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1);
  bool wait_err(const std::string& text, std::chrono::milliseconds timeout, size_t count = 1);
  // For a client that reads nothing: waits until its queue is full, i.e. the
  // depth grew at least `min_reports` times after output offset `from` and then
  // not once for a second. Where it tops out depends on how many chunks the
  // sender took in the batch it cannot send (they count towards the 503), which
  // depends on how the threads ran, so no fixed depth can stand for "full".
  bool wait_queue_full(size_t from, std::chrono::milliseconds timeout, size_t min_reports = 100);
  long status_field(const std::string& name) const;  // from /proc/PID/status, in its units
  size_t open_descriptors() const;
  size_t socket_count() const;
  // Descriptors of sockets that an exec would hand on (no FD_CLOEXEC).
  std::vector<std::string> sockets_without_cloexec() const;

  testsupport::temp_dir dir;
  int port;
  std::string log_path, capture_path;
  std::unique_ptr<testsupport::process> proc;
};

size_t count_of(const std::string& haystack, const std::string& needle);

// A blocking client with time limits on every step.
class client {
 public:
  client() = default;
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Connects to 127.0.0.1:port, retrying until the server listens.
  bool connect_to(int port, std::chrono::milliseconds timeout);
  // Reads exactly n bytes; returns fewer only if the time ran out or the peer closed.
  std::vector<uint8_t> read_exact(size_t n, std::chrono::milliseconds timeout);
  void send_bytes(const std::vector<uint8_t>& bytes);
  void set_receive_buffer(int bytes);
  void close_now();
  // Closes with a reset (SO_LINGER 0), as a client that is killed does.
  void reset_now();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace quenna_e2e

#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace radio_test {

namespace {

using clock = std::chrono::steady_clock;

// Waits for the events until the deadline; false when it passed.
bool ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void put_be32(bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

bytes dongle_header(uint32_t tuner_type, uint32_t gain_count) {
  bytes h = {'R', 'T', 'L', '0'};
  put_be32(h, tuner_type);
  put_be32(h, gain_count);
  return h;
}

peer::~peer() {
  close_now();
}

peer& peer::operator=(peer&& other) noexcept {
  if (this != &other) {
    close_now();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool peer::send_all(const bytes& data) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bytes peer::read_exact(size_t n, std::chrono::milliseconds timeout) {
  bytes out;
  const auto deadline = clock::now() + timeout;
  uint8_t buffer[4096];
  while (fd_ >= 0 && out.size() < n && ready(fd_, POLLIN, deadline)) {
    const size_t want = std::min(sizeof buffer, n - out.size());
    const ssize_t got = ::recv(fd_, buffer, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

bytes peer::read_until_closed(std::chrono::milliseconds timeout) {
  bytes out;
  const auto deadline = clock::now() + timeout;
  uint8_t buffer[4096];
  while (fd_ >= 0 && ready(fd_, POLLIN, deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

void peer::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void peer::reset_now() {
  if (fd_ < 0) return;
  const linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close_now();
}

listener::listener(bool ipv6, int backlog) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd_, backlog) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    close_now();
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

listener::~listener() {
  close_now();
}

std::string listener::device() const {
  return std::string(ipv6_ ? "tcp:[::1]:" : "tcp:127.0.0.1:") + std::to_string(port_);
}

peer listener::accept_one(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !ready(fd_, POLLIN, clock::now() + timeout)) return peer();
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return peer();
  // Small writes leave at once, so that a test's split is the split sent.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return peer(fd);
}

peer connect_to(int port) {
  peer p(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!p.valid() || ::connect(p.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return peer();
  return p;
}

void listener::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace radio_test

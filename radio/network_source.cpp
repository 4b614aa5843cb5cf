#include "radio/network_source.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace radio {

namespace {

// The HackRF library's codes that the interface names for these cases.
constexpr int LIBRARY_INVALID_PARAM = -2;
constexpr int LIBRARY_BUSY = -6;

constexpr char SCHEME[] = "tcp:";
constexpr size_t SCHEME_LENGTH = sizeof SCHEME - 1;
constexpr size_t HEADER_BYTES = 12;
constexpr char MAGIC[] = "RTL0";

// The thread whose callback is running, so that stop and start know when
// they are called from it.
thread_local const network_source* reading_for = nullptr;

using clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, rounded up so that a wait never ends
// just before it; 0 once it passed.
int ms_until(clock::time_point deadline) {
  const auto left = deadline - clock::now();
  if (left <= clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// "5 s", "0.2 s".
std::string seconds_text(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(t.count()) / 1000.0);
  return text;
}

std::string system_reason(int error) {
  return std::strerror(error);
}

// Waits until fd is ready for events or the deadline passes; false at the
// deadline. A failed poll counts as ready: the call that follows reports it.
bool wait_ready(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

uint32_t read_be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// The first bytes of a header that is not the protocol's, as hex and as text.
std::string shown_bytes(const uint8_t* b, size_t n) {
  std::string hex, ascii;
  for (size_t i = 0; i < n; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", b[i]);
    hex += pair;
    ascii += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
  }
  return hex + " (\"" + ascii + "\")";
}

std::string numeric_host(const sockaddr* addr, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// A socket that closes itself unless it is released.
struct owned_fd {
  int fd = -1;
  explicit owned_fd(int f) : fd(f) {}
  ~owned_fd() {
    if (fd >= 0) ::close(fd);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct connect_outcome {
  int code = SUCCESS;
  std::string reason;  // the system's text, or how long was waited
};

// One address, bounded by the timeout; a connected non-blocking socket or -1.
int connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, connect_outcome& out) {
  owned_fd s(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (s.fd < 0) {
    out = {CONNECT_FAILED, system_reason(errno)};
    return -1;
  }
  int result = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
  int error = result == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    if (!wait_ready(s.fd, POLLOUT, clock::now() + timeout)) {
      out = {SERVER_TIMEOUT, seconds_text(timeout)};
      return -1;
    }
    socklen_t length = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  }
  if (error != 0) {
    out = {error == ECONNREFUSED ? CONNECTION_REFUSED : CONNECT_FAILED, system_reason(error)};
    return -1;
  }
  return s.release();
}

}  // namespace

bool names_server(const std::string& device) {
  return device.compare(0, SCHEME_LENGTH, SCHEME) == 0;
}

bool parse_server_address(const std::string& text, server_address& out, std::string& why) {
  const auto refuse = [&](const std::string& reason) {
    why = "Device \"" + text + "\" is not tcp:HOST:PORT: " + reason + ".\n";
    return false;
  };
  if (!names_server(text)) return refuse("it does not start with tcp:");
  const std::string rest = text.substr(SCHEME_LENGTH);
  server_address a;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return refuse("the ] after the IPv6 address is missing");
    a.host = rest.substr(1, close - 1);
    a.bracketed = true;
    if (rest.compare(close + 1, 1, ":") != 0)
      return refuse("a colon and the port must follow the ]");
    port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return refuse("the port is missing");
    a.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (a.host.find(':') != std::string::npos)
      return refuse("an IPv6 address goes in brackets, as in tcp:[::1]:1234");
  }
  if (a.host.empty()) return refuse("the host is missing");
  if (a.host.find_first_of(" \t[]/") != std::string::npos)
    return refuse("the host holds a character no host name has");
  // Digits only: no sign, no blanks, at most 5 of them before the range check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const long number = digits ? std::stol(port) : 0;
  if (!digits || number < 1 || number > 65535)
    return refuse("the port must be a number from 1 to 65535");
  a.port = static_cast<uint16_t>(number);
  out = a;
  why.clear();
  return true;
}

std::string address_text(const server_address& a) {
  const std::string host = a.bracketed ? "[" + a.host + "]" : a.host;
  return host + ":" + std::to_string(a.port);
}

network_source::network_source(network_timeouts timeouts) : timeouts_(timeouts) {}

network_source::~network_source() {
  close();
}

std::string network_source::last_error() const {
  std::lock_guard lock(error_lock_);
  return error_;
}

void network_source::set_error(const std::string& text) {
  std::lock_guard lock(error_lock_);
  error_ = text;
}

int network_source::open(const std::string& name, std::string& refusal) {
  refusal.clear();
  if (is_open()) return LIBRARY_BUSY;  // one connection per source
  server_address a;
  if (!parse_server_address(name, a, refusal)) {
    set_error(refusal);
    return BAD_ADDRESS;
  }
  address_ = a;
  chosen_ = true;
  return connect_chosen(refusal);
}

int network_source::reopen() {
  if (is_open()) close();
  if (!chosen_) return NOT_OPEN;
  std::string refusal;
  return connect_chosen(refusal);
}

int network_source::connect_chosen(std::string& refusal) {
  const std::string where = server();
  const auto fail = [&](int code, const std::string& text) {
    refusal = text;
    set_error(text);
    return code;
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: on a machine with loopback only it would hide 127.0.0.1.
  hints.ai_flags = AI_NUMERICSERV | (address_.bracketed ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address_.port);
  const int lookup = getaddrinfo(address_.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    const std::string reason = lookup == EAI_SYSTEM ? system_reason(errno) : gai_strerror(lookup);
    return fail(UNKNOWN_HOST, "Cannot find the server's host " + address_.host + " (port " + port +
                                  "): " + reason + ".\n");
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);

  // Each address in the resolver's order; the last failure is the one told.
  connect_outcome outcome{CONNECT_FAILED, "no address"};
  std::string tried;
  int fd = -1;
  for (const addrinfo* ai = addresses.get(); ai && fd < 0; ai = ai->ai_next) {
    tried = numeric_host(ai->ai_addr, ai->ai_addrlen);
    fd = connect_one(ai, timeouts_.connect, outcome);
  }
  if (fd < 0) {
    const std::string at = tried.empty() || tried == address_.host ? "" : " (" + tried + ")";
    if (outcome.code == SERVER_TIMEOUT)
      return fail(SERVER_TIMEOUT, "No connection to the server " + where + at + " within " +
                                      outcome.reason + ".\n");
    return fail(outcome.code,
                "Cannot connect to the server " + where + at + ": " + outcome.reason + ".\n");
  }
  owned_fd s(fd);
  // Commands are 5 bytes each and a retune should leave at once.
  const int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Exactly the header: the samples after it stay in the socket for the stream.
  uint8_t header[HEADER_BYTES];
  size_t got = 0;
  const auto deadline = clock::now() + timeouts_.header;
  while (got < HEADER_BYTES) {
    if (!wait_ready(s.fd, POLLIN, deadline)) {
      return fail(SERVER_TIMEOUT, "The server " + where + " sent " + std::to_string(got) +
                                      " of the 12 header bytes within " +
                                      seconds_text(timeouts_.header) + ".\n");
    }
    const ssize_t n = ::recv(s.fd, header + got, HEADER_BYTES - got, 0);
    if (n == 0) {
      return fail(BAD_HEADER, "The server " + where + " closed the connection after " +
                                  std::to_string(got) +
                                  " of the 12 header bytes: not a server of the dongle "
                                  "protocol.\n");
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(CONNECTION_ERROR, "Lost the connection to the server " + where +
                                        " during its header: " + system_reason(errno) + ".\n");
    }
    const size_t before = got;
    got += static_cast<size_t>(n);
    // A wrong start is told at once, without waiting for the rest.
    const size_t magic = std::min<size_t>(got, 4);
    if (before < 4 && std::memcmp(header, MAGIC, magic) != 0) {
      return fail(BAD_HEADER, "The server " + where +
                                  " is not a server of the dongle protocol: its header "
                                  "starts with " +
                                  shown_bytes(header, magic) + ", not \"RTL0\".\n");
    }
  }
  tuner_type_ = read_be32(header + 4);
  gain_count_ = read_be32(header + 8);

  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return fail(CONNECT_FAILED,
                "Cannot wait on the server " + where + ": " + system_reason(errno) + ".\n");
  wake_ = wake;
  socket_ = s.release();
  state_ = NOT_STARTED;
  dead_ = SUCCESS;
  carried_ = false;
  return SUCCESS;
}

void network_source::close_descriptors() {
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
  socket_ = wake_ = -1;
}

int network_source::close() {
  if (!is_open()) return NOT_OPEN;
  if (reading_for == this) return LIBRARY_BUSY;  // it would wait for itself
  stop();
  close_descriptors();
  state_ = NOT_STARTED;
  return SUCCESS;
}

int network_source::read_board_id(uint8_t&) {
  return is_open() ? UNSUPPORTED : NOT_OPEN;
}

const char* network_source::board_name(uint8_t) const {
  return "server of the dongle protocol";
}

int network_source::read_firmware(std::string&) {
  return is_open() ? UNSUPPORTED : NOT_OPEN;
}

int network_source::set_frequency(uint64_t hz) {
  if (!is_open()) return NOT_OPEN;
  if (hz > UINT32_MAX) {
    set_error("Cannot tune the server " + server() + " to " + std::to_string(hz) +
              " Hz: the protocol carries at most 4294967295 Hz.\n");
    return OUT_OF_RANGE;
  }
  return send_command(0x01, static_cast<uint32_t>(hz), "the frequency");
}

int network_source::set_frequency_explicit(uint64_t, uint64_t, rf_path) {
  return is_open() ? UNSUPPORTED : NOT_OPEN;
}

int network_source::set_sample_rate(double samples_per_second) {
  if (!is_open()) return NOT_OPEN;
  // Also false for NaN.
  if (!(samples_per_second >= 0 && samples_per_second <= 4294967295.0)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", samples_per_second);
    set_error("Cannot set the server " + server() + "'s sample rate to " + text +
              ": the protocol carries 0 to 4294967295 samples per second.\n");
    return OUT_OF_RANGE;
  }
  return send_command(0x02, static_cast<uint32_t>(std::llround(samples_per_second)),
                      "the sample rate");
}

int network_source::set_lna_gain(uint32_t db) {
  return is_open() ? send_command(0xB2, db, "the LNA gain") : NOT_OPEN;
}

int network_source::set_vga_gain(uint32_t db) {
  return is_open() ? send_command(0xB1, db, "the VGA gain") : NOT_OPEN;
}

int network_source::set_amp_enable(uint8_t on) {
  return is_open() ? send_command(0xB0, on, "the amplifier") : NOT_OPEN;
}

int network_source::send_command(uint8_t code, uint32_t param, const char* what) {
  if (const int dead = dead_; dead != SUCCESS) return dead;
  const uint8_t frame[5] = {code, static_cast<uint8_t>(param >> 24),
                            static_cast<uint8_t>(param >> 16), static_cast<uint8_t>(param >> 8),
                            static_cast<uint8_t>(param)};
  const std::string failed = std::string("Cannot send ") + what + " to the server " + server();
  std::lock_guard lock(send_lock_);
  size_t sent = 0;
  const auto deadline = clock::now() + timeouts_.command;
  while (sent < sizeof frame) {
    // MSG_NOSIGNAL: a closed connection is an error code here, not SIGPIPE.
    const ssize_t n = ::send(socket_, frame + sent, sizeof frame - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (wait_ready(socket_, POLLOUT, deadline)) continue;
      set_error(failed + ": it took no data for " + seconds_text(timeouts_.command) + ".\n");
      // Half a frame would make the server read every later command wrongly.
      if (sent > 0) dead_ = SERVER_TIMEOUT;
      return SERVER_TIMEOUT;
    }
    const int code_for = error == EPIPE ? SERVER_CLOSED : CONNECTION_ERROR;
    set_error(failed + ": " + system_reason(error) + ".\n");
    int expected = SUCCESS;
    dead_.compare_exchange_strong(expected, code_for);
    return code_for;
  }
  return SUCCESS;
}

int network_source::start(block_callback on_block) {
  if (reading_for == this) return LIBRARY_BUSY;
  if (!is_open()) return NOT_OPEN;
  if (!on_block) return LIBRARY_INVALID_PARAM;
  std::lock_guard lock(control_lock_);
  if (state_ == STREAMING) return LIBRARY_BUSY;
  if (const int dead = dead_; dead != SUCCESS) return dead;
  // An earlier stream that ended by itself or from its callback: its thread
  // has left the callback for good, or is about to.
  if (reader_.joinable()) reader_.join();
  uint64_t drained = 0;
  while (::read(wake_, &drained, sizeof drained) > 0) {
  }
  stop_asked_ = false;
  state_ = STREAMING;
  reader_ = std::thread(&network_source::read_stream, this, std::move(on_block));
  return SUCCESS;
}

int network_source::stop() {
  if (!is_open()) return NOT_OPEN;
  const auto mark_stopped = [this] {
    stop_asked_ = true;
    int expected = STREAMING;
    state_.compare_exchange_strong(expected, STREAM_STOPPED);
  };
  // From the callback: no callback follows once it returns.
  if (reading_for == this) {
    mark_stopped();
    return SUCCESS;
  }
  // Marked under the lock, so that a start on another thread cannot clear the
  // mark between here and the join, which would then wait for ever.
  std::lock_guard lock(control_lock_);
  mark_stopped();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  return SUCCESS;
}

int network_source::is_streaming() {
  return is_open() ? state_.load() : NOT_OPEN;
}

void network_source::end_stream(int code, const std::string& text) {
  // The text is in place before the code shows: a program that sees the end
  // in is_streaming and asks for last_error gets this one.
  std::lock_guard lock(error_lock_);
  int expected = STREAMING;
  if (!state_.compare_exchange_strong(expected, code)) return;  // stopped meanwhile
  if (code == SERVER_CLOSED || code == CONNECTION_ERROR) {
    int alive = SUCCESS;
    dead_.compare_exchange_strong(alive, code);
  }
  if (!text.empty()) error_ = text;
}

void network_source::read_stream(block_callback on_block) {
  reading_for = this;
  const std::string where = server();
  // One byte more than a block: an odd byte carried over sits in front. It
  // outlives this stream, so that a stop and a start never shift I and Q.
  std::vector<uint8_t> buffer(BLOCK_BYTES + 1);
  size_t carried = carried_ ? 1 : 0;
  buffer[0] = carried_byte_;
  auto last_bytes = clock::now();
  while (!stop_asked_) {
    const auto deadline = last_bytes + timeouts_.samples;
    pollfd p[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int n = ::poll(p, 2, ms_until(deadline));
    if (stop_asked_) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      end_stream(CONNECTION_ERROR,
                 "Cannot wait on the server " + where + ": " + system_reason(errno) + ".\n");
      break;
    }
    if (n == 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (clock::now() < deadline) continue;
      end_stream(NO_SAMPLES, "No samples from the server " + where + " for " +
                                 seconds_text(timeouts_.samples) + ".\n");
      break;
    }
    const ssize_t got = ::recv(socket_, buffer.data() + carried, BLOCK_BYTES + 1 - carried, 0);
    if (got == 0) {
      end_stream(SERVER_CLOSED, "The server " + where + " closed the connection.\n");
      break;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      end_stream(CONNECTION_ERROR, "Lost the connection to the server " + where + ": " +
                                       system_reason(errno) + ".\n");
      break;
    }
    last_bytes = clock::now();
    const size_t total = carried + static_cast<size_t>(got);
    const size_t whole = total & ~size_t{1};
    // Kept before the callback runs: a stream it ends leaves the byte for the
    // next one.
    carried = total - whole;
    const uint8_t odd = buffer[whole];
    bool go_on = true;
    if (whole > 0) {
      const iq_block block{buffer.data(), whole, sample_format::unsigned8};
      go_on = on_block(block) == 0;
    }
    if (carried) buffer[0] = odd;
    if (!go_on) {
      end_stream(STREAM_STOPPED, "");
      break;
    }
  }
  carried_ = carried != 0;
  carried_byte_ = buffer[0];
  reading_for = nullptr;
}

}  // namespace radio

#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log_buffer.h"

namespace quenna {

namespace {

struct output_stream {
  int fd;
  log_buffer buffer;    // filled by any thread under log_lock
  std::string pending;  // taken by the writer, written outside the lock
  size_t written = 0;   // bytes of pending already out
};

std::mutex log_lock;
std::condition_variable log_wake;
output_stream make_stream(int fd) {
  output_stream s{fd, {}, {}, 0};
  s.buffer.capacity = LOG_BUFFER_BYTES;
  return s;
}

output_stream streams[2] = {make_stream(STDOUT_FILENO), make_stream(STDERR_FILENO)};
bool stopping = false;
// The writer sleeps until a line comes; only then is a wake-up needed.
bool writer_waiting = false;
// A trickle of lines (a depth line per block when a client falls behind) is
// gathered this long and written at once, rather than a write per line.
constexpr auto GATHER_FOR = std::chrono::milliseconds(5);
constexpr size_t GATHER_BELOW = 4096;  // bytes; a burst goes out at once
std::chrono::steady_clock::time_point stop_deadline;
std::thread writer;

enum class write_result { progress, not_ready, gone };

// One write of at most PIPE_BUF bytes, and only after poll found room: a pipe
// with room takes that much without blocking, so a stalled reader can hold the
// writer up for no longer than the poll's timeout. A stream written by one
// writer only (ours) cannot lose that room between the poll and the write.
write_result write_some(output_stream& s, int timeout_ms) {
  pollfd p{s.fd, POLLOUT, 0};
  const int ready = poll(&p, 1, timeout_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return write_result::not_ready;
  if (ready < 0 || (p.revents & POLLNVAL)) return write_result::gone;
  const size_t size = std::min(s.pending.size() - s.written, static_cast<size_t>(PIPE_BUF));
  const ssize_t n = write(s.fd, s.pending.data() + s.written, size);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return write_result::not_ready;
    return write_result::gone;  // EPIPE (SIGPIPE is ignored), EBADF, EIO ...
  }
  s.written += static_cast<size_t>(n);
  return write_result::progress;
}

void writer_loop() {
  std::unique_lock lock(log_lock);
  size_t turn = 0;  // the stream that goes first, alternating so neither starves
  for (;;) {
    bool busy = false;
    size_t taken = 0;
    for (output_stream& s : streams) {
      if (s.written == s.pending.size()) {
        s.pending = log_take(s.buffer);
        s.written = 0;
        taken += s.pending.size();
      }
      busy = busy || !s.pending.empty();
    }
    if (!busy) {
      if (stopping) return;
      writer_waiting = true;
      log_wake.wait(lock);
      writer_waiting = false;
      continue;
    }
    if (taken > 0 && taken < GATHER_BELOW && !stopping) {
      log_wake.wait_for(lock, GATHER_FOR, [] { return stopping; });
      for (output_stream& s : streams) s.pending += log_take(s.buffer);
    }
    if (stopping && std::chrono::steady_clock::now() >= stop_deadline) return;
    lock.unlock();
    // Each round writes to one stream only: both may be the same pipe
    // (2>&1), and then room that poll saw for one is not there for the other.
    write_result outcome = write_result::not_ready;
    output_stream* target = nullptr;
    for (size_t k = 0; k < 2 && outcome == write_result::not_ready; ++k) {
      output_stream& s = streams[(turn + k) % 2];
      if (s.written == s.pending.size()) continue;
      target = &s;
      outcome = write_some(s, 0);
    }
    turn = (turn + 1) % 2;
    if (outcome == write_result::not_ready) {
      // Neither takes more now: sleep until one does, or a while to pick up
      // lines for the other stream.
      pollfd p[2];
      nfds_t n = 0;
      for (output_stream& s : streams)
        if (s.written != s.pending.size()) p[n++] = {s.fd, POLLOUT, 0};
      poll(p, n, 50);
    }
    lock.lock();
    if (outcome == write_result::gone && target) {
      log_close(target->buffer);
      target->pending.clear();
      target->written = 0;
    }
  }
}

void append(output_stream& s, std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(log_lock);
    if (!log_append(s.buffer, text)) return;
    wake = std::exchange(writer_waiting, false);
  }
  if (wake) log_wake.notify_one();
}

std::string format_text(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    text = "";
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

void log_start() {
  std::lock_guard lock(log_lock);
  if (writer.joinable()) return;
  stopping = false;
  writer = std::thread(writer_loop);
}

void log_stop() {
  {
    std::lock_guard lock(log_lock);
    if (!writer.joinable()) return;
    stopping = true;
    stop_deadline = std::chrono::steady_clock::now() + LOG_STOP_PATIENCE;
  }
  log_wake.notify_one();
  writer.join();
}

void log_out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  append(streams[0], text);
}

void log_err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  append(streams[1], text);
}

void log_out_text(std::string_view text) {
  append(streams[0], text);
}

void log_error(const char* what) {
  const int error = errno;
  char description[256];
  // The GNU strerror_r returns its text, which may not be in the buffer.
  const char* text = strerror_r(error, description, sizeof description);
  log_err("%s: %s\n", what, text);
}

}  // namespace quenna

// What the server prints can never hold it up or end it: a reader of its
// standard output that goes away, or that stops reading, changes nothing for
// the clients, and lines it missed are counted once it reads again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

// A server whose standard output is a pipe that the test reads when it likes.
struct piped_server {
  explicit piped_server(const env_list& radio_settings) : port(free_port()) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end = ends[0];
    fcntl(read_end, F_SETFD, FD_CLOEXEC);
    // The smallest pipe the kernel allows (one page), so a stalled reader
    // is felt after a few dozen lines.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    env_list settings = radio_settings;
    settings.emplace_back("VRADIO_LOG", dir.file("radio.log"));
    // The child opens the pipe's write end again through its /dev/fd name.
    proc = std::make_unique<process>(
        std::vector<std::string>{quenna_path(), "-p", std::to_string(port)}, server_env(settings),
        "/dev/fd/" + std::to_string(ends[1]), dir.file("err"));
    close(ends[1]);
  }
  ~piped_server() {
    const std::string errors = proc->err();
    if (errors.find("Sanitizer") != std::string::npos) ADD_FAILURE() << errors;
    proc->kill();
    proc->wait_for(10s);
    close_reader();
  }
  void close_reader() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  // Reads what the pipe holds until `until` is in it, the writer has gone or
  // the time is up.
  bool read_until(const std::string& until, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find(until) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_end, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(read_end, buffer, sizeof buffer);
      if (n <= 0) return false;
      text.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  std::vector<std::string> log() const { return read_lines(dir.file("radio.log")); }
  // Ctrl+C until the program ends: the first may find a connection still ending.
  bool interrupt_until_ended() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      proc->interrupt();
      if (proc->wait_for(patience(3s))) return true;
    }
    return false;
  }

  temp_dir dir;
  int port;
  int read_end = -1;
  std::string text;  // what has been read from the pipe
  std::unique_ptr<process> proc;
};

size_t vga_calls(const piped_server& s) {
  return calls_named(s.log(), "hackrf_set_vga_gain").size();
}

// A client that connects, takes the header and some samples, sends frames, waits
// until the radio has had `calls` VGA settings in all and leaves with a reset;
// true if all of that worked.
bool serve_one(piped_server& s, const std::vector<uint8_t>& frames, size_t calls) {
  client c;
  if (!c.connect_to(s.port, patience(20s))) return false;
  if (c.read_exact(12 + 65536, patience(20s)).size() != 12 + 65536) return false;
  c.send_bytes(frames);
  // A reset would discard frames the server has not read yet.
  if (!wait_until([&] { return vga_calls(s) >= calls; }, patience(30s))) {
    ADD_FAILURE() << vga_calls(s) << " VGA settings of " << calls;
    return false;
  }
  // Samples keep coming after the trace lines have been written (or not).
  if (c.read_exact(65536, patience(20s)).size() != 65536) return false;
  c.reset_now();
  return true;
}

std::vector<uint8_t> repeated(const std::vector<uint8_t>& frame, size_t times) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

const std::vector<uint8_t> VGA_10 = {0xB1, 0x00, 0x00, 0x00, 0x0A};  // "set tuner vga gain 10"

TEST(Output, AReaderThatGoesAwayEndsTheLoggingNotTheServer) {
  piped_server s(env_list{{"VRADIO_BLOCK_BYTES", "16384"}});
  // input: a reader that takes the first four lines and leaves, as `head -n 4`
  ASSERT_TRUE(s.read_until("to receive samples", patience(20s))) << s.text << s.proc->err();
  s.close_reader();

  // verify: the trace lines now fail to be written, and clients are served
  // all the same, one after another.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(serve_one(s, repeated(VGA_10, 50), 50 * (round + 1))) << s.proc->err();
    ASSERT_TRUE(s.proc->running()) << s.proc->term_signal();
  }
  ASSERT_TRUE(s.interrupt_until_ended());
  EXPECT_EQ(s.proc->term_signal(), 0);
  EXPECT_EQ(s.proc->exit_code(), 0) << s.proc->err();
  EXPECT_EQ(calls_named(s.log(), "hackrf_close").size(),
            calls_named(s.log(), "hackrf_open").size());
}

TEST(Output, AStalledReaderHoldsUpNeitherConnectionsNorCommandsNorCtrlC) {
  piped_server s(env_list{{"VRADIO_BLOCK_BYTES", "16384"}});
  ASSERT_TRUE(s.read_until("to receive samples", patience(20s))) << s.text << s.proc->err();
  // input: from here on nobody reads; one connection's trace is many times
  // what the pipe and the server's buffer hold.
  // verify: every command reaches the radio although its line cannot be
  // written, the connection ends, and the next clients are accepted and served.
  ASSERT_TRUE(serve_one(s, repeated(VGA_10, 20000), 20000)) << s.proc->err();
  for (size_t round = 1; round <= 2; ++round)
    ASSERT_TRUE(serve_one(s, VGA_10, 20000 + round)) << s.proc->err();
  // Ctrl+C still ends it, with the output still stalled.
  ASSERT_TRUE(s.interrupt_until_ended());
  EXPECT_EQ(s.proc->exit_code(), 0) << s.proc->err();
}

// The number in "[N lines dropped: output not read]".
uint64_t dropped_in(const std::string& line) {
  const std::string prefix = "[";
  const std::string suffix = " lines dropped: output not read]";
  if (line.rfind(prefix, 0) != 0 || !line.ends_with(suffix)) return 0;
  return std::stoull(line.substr(1, line.size() - 1 - suffix.size()));
}

TEST(Output, LinesDroppedWhileTheReaderStalledAreCountedOnceItReadsAgain) {
  piped_server s(env_list{{"VRADIO_BLOCK_BYTES", "16384"}});
  ASSERT_TRUE(s.read_until("to receive samples", patience(20s))) << s.text << s.proc->err();
  const size_t header_length = s.text.size();
  client c;
  ASSERT_TRUE(c.connect_to(s.port, patience(20s)));
  ASSERT_EQ(c.read_exact(12, patience(10s)).size(), 12u);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) c.read_exact(1 << 20, 100ms);  // keeps the queue short
  });
  // input: 20000 trace lines while nobody reads the output
  const size_t frames = 20000;
  c.send_bytes(repeated(VGA_10, frames));
  const bool applied = wait_until(
      [&] { return calls_named(s.log(), "hackrf_set_vga_gain").size() >= frames; }, patience(30s));
  // The reader comes back: it gets the lines that fit, then the count of the
  // rest, then what follows.
  const bool summary = s.read_until("lines dropped: output not read]\n", patience(20s));
  c.send_bytes({0x01, 0x07, 0x5B, 0xCD, 0x15});  // set freq 123456789
  const bool after = s.read_until("set freq 123456789\n", patience(20s));
  stop = true;
  reader.join();
  ASSERT_TRUE(applied);
  ASSERT_TRUE(summary) << s.text.substr(s.text.size() - std::min<size_t>(s.text.size(), 500));
  ASSERT_TRUE(after);

  // verify: every line whole; the lines that came and the dropped count add up
  // to at least the frames sent (depth lines may have been dropped as well).
  std::istringstream lines(s.text.substr(header_length));
  size_t vga_lines = 0, summaries = 0;
  uint64_t dropped = 0;
  bool summary_seen = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "set tuner vga gain 10") {
      ++vga_lines;
    } else if (const uint64_t n = dropped_in(line)) {
      dropped += n;
      ++summaries;
      summary_seen = true;
    } else if (line == "set freq 123456789") {
      EXPECT_TRUE(summary_seen) << "the count comes before the lines that follow it";
    } else {
      EXPECT_TRUE(line == "client accepted!" ||
                  (line.rfind("client 127.0.0.1:", 0) == 0 && line.ends_with(" connected")) ||
                  line.rfind("ll+, now ", 0) == 0 || line.rfind("ll-, now ", 0) == 0)
          << "torn or unexpected: " << line;
    }
  }
  EXPECT_GE(summaries, 1u);
  EXPECT_LT(vga_lines, frames);
  EXPECT_GE(vga_lines + dropped, frames);
  EXPECT_GT(vga_lines, 0u);
}

// A server started with its standard output and standard error closed, as
// `quenna >&- 2>&-` would be: the sockets it opens must not take their places,
// or messages would go into a client's stream.
TEST(Output, ClosedStandardDescriptorsNeverCarryMessagesIntoAStream) {
  temp_dir dir;
  const int port = free_port();
  process p(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&- 2>&-", quenna_path(), "-p", std::to_string(port)},
      server_env({{"VRADIO_BLOCK_BYTES", "16384"}}), dir.file("out"), dir.file("err"));
  client c;
  ASSERT_TRUE(c.connect_to(port, patience(20s)));
  ASSERT_EQ(c.read_exact(12, patience(20s)).size(), 12u);
  // input: a refused rate (a line on standard error) and gain settings (lines
  // on standard output), then the stream of a silent radio.
  std::vector<uint8_t> frames = {0x02, 0x01, 0xC9, 0xC3, 0x80};  // 30 MS/s
  for (int i = 0; i < 20; ++i) frames.insert(frames.end(), VGA_10.begin(), VGA_10.end());
  c.send_bytes(frames);
  // verify: the stream holds samples only; silence arrives as 0x80 throughout.
  const std::vector<uint8_t> stream = c.read_exact(1 << 20, patience(20s));
  ASSERT_EQ(stream.size(), 1u << 20);
  EXPECT_EQ(std::count(stream.begin(), stream.end(), 0x80), 1 << 20);
  ::kill(p.pid(), SIGTERM);
  EXPECT_TRUE(p.wait_for(patience(10s)));
  EXPECT_EQ(p.exit_code(), 0);
}

}  // namespace
}  // namespace quenna_e2e

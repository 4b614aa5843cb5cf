// quenna under a long mixed load on the virtual radio, as an unattended server
// meets it: clients that stream and send command frames, whole or cut at any
// byte; clients that vanish with a reset or half-close their side; clients that
// never read; a reader of standard output that stalls; SIGINT and SIGTERM at
// random moments, the server started again after each signal that ends it.
// Whenever the server is idle its threads, descriptors and resident memory are
// back at its idle figures and the next client is served.
//
//   quenna_soak [--seconds N] [--seed S]     60 s and a fixed seed by default
//
// The seed is printed at the start and with every failure; the same seed gives
// the same sequence of actions (their timing still varies from run to run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace quenna_e2e {
namespace {

using namespace testsupport;

struct soak_settings {
  long seconds = 60;
  uint64_t seed = 20261222;
};
soak_settings settings;

const std::vector<uint8_t> HEADER = {0x52, 0x54, 0x4C, 0x30, 0, 0, 0, 1, 0, 0, 0, 5};

// 64 KiB blocks at 8 times real time (32 MB/s at the default 2.048 MS/s): a
// client that reads nothing fills the queue's 503 blocks in about a second.
constexpr long BLOCK_BYTES = 65536;
constexpr long QUEUE_CAP_KIB = 503 * BLOCK_BYTES / 1024;
// Over the idle figure: what a client that reads nothing may add beyond the
// queue's cap (the socket's buffers, the allocator's own), and what may stay
// once it has gone.
constexpr long HELD_SLACK_KIB = 16 * 1024;
constexpr long IDLE_SLACK_KIB = 20 * 1024;

struct soak_counts {
  long servers = 0;      // started, restarts included
  long connections = 0;  // clients that got the header
  long frames = 0;       // whole command frames sent
  long torn_frames = 0;  // connections that ended inside a frame
  long closes = 0, resets = 0, half_closes = 0;
  long silent_clients = 0;  // clients that never read
  long stalls = 0;          // spells of an unread standard output
  long dropped_notices = 0;
  long sigint_connection = 0;  // ended a connection, the server went on
  long sigint_exit = 0;        // ended the idle server
  long sigterm = 0;
  long idle_checks = 0;
  long rss_idle_kib = 0;     // the first server's idle figure
  long rss_peak_kib = 0;     // the highest figure seen while a client was held
  long held_growth_kib = 0;  // the most a held client added to the idle figure
  long idle_growth_kib = 0;  // the most an idle server kept beyond its figure
};

std::string tail_of(const std::string& text, size_t n = 2000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

std::string summary(const soak_counts& c) {
  std::ostringstream s;
  s << "servers " << c.servers << ", connections " << c.connections << ", frames " << c.frames
    << " (connections ending inside one: " << c.torn_frames << "), disconnects: " << c.closes
    << " closed, " << c.resets << " reset, " << c.half_closes << " half-closed, "
    << c.silent_clients << " clients that never read, " << c.stalls << " output stalls ("
    << c.dropped_notices << " dropped-lines notices), SIGINT " << c.sigint_connection
    << " ending a connection and " << c.sigint_exit << " the server, SIGTERM " << c.sigterm
    << ", idle checks " << c.idle_checks << "; RSS idle " << c.rss_idle_kib << " KiB, peak "
    << c.rss_peak_kib << " KiB, held client +" << c.held_growth_kib << " KiB at most, after +"
    << c.idle_growth_kib << " KiB at most";
  return s.str();
}

// quenna with its standard output on a pipe that a thread of ours drains, and
// can stop draining; standard error goes to a file.
// The port of a connected socket's own end; -1 if it has none.
int local_port(int fd) {
  sockaddr_in ours{};
  socklen_t length = sizeof ours;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return -1;
  return ntohs(ours.sin_port);
}

class watched_server {
 public:
  watched_server() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      start();
      wait_until([&] { return !proc_->running() || contains("listening...\n"); }, patience(20s));
      if (proc_->running() || proc_->err().find("Address already in use") == std::string::npos)
        return;
      stop_reader();  // another test took the port: try the next
    }
  }
  ~watched_server() {
    const std::string errors = err();
    if (errors.find("Sanitizer") != std::string::npos) ADD_FAILURE() << errors;
    proc_->kill();
    proc_->wait_for(10s);
    stop_reader();
  }
  watched_server(const watched_server&) = delete;
  watched_server& operator=(const watched_server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  testsupport::process& proc() { return *proc_; }
  std::string err() const { return proc_->err(); }
  // For a failure: whether it still runs, and the ends of what it printed.
  std::string describe() {
    std::string s = proc_->running()
                        ? "the server runs"
                        : "the server ended with status " + std::to_string(proc_->exit_code()) +
                              ", signal " + std::to_string(proc_->term_signal());
    std::string threads;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = read_file(it->path().string() + "/comm");
      threads += "\n  " + it->path().filename().string() + " " + name.substr(0, name.find('\n')) +
                 ": " + read_file(it->path().string() + "/wchan");
    }
    return s + "\n-- its threads and where they wait:" + threads + "\n-- its output ends with:\n" +
           tail_of(out(), 1500) + "\n-- its errors end with:\n" + tail_of(err(), 1500);
  }

  void stall(bool on) {
    {
      std::lock_guard lock(mutex_);
      stalled_ = on;
    }
    wake_.notify_all();
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  bool contains(const std::string& text) const { return out().find(text) != std::string::npos; }
  // Waits until the reader has seen the end of the output (the server ended).
  bool wait_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return ended_; });
  }

  long status_field(const std::string& name) const {
    std::istringstream in(read_file("/proc/" + std::to_string(pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
  }
  long descriptors() const {
    std::error_code ec;
    long n = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  // The main thread sleeps in the listener's once-a-second poll, so the last
  // connection's clean-up is over: a Ctrl+C from now on reaches an idle server.
  // Told by where the thread sleeps (a running thread shows 0 there) or by the
  // call it is in; a system that tells neither counts as yes.
  bool main_thread_listens() const {
    const std::string proc = "/proc/" + std::to_string(pid());
    const std::string where = read_file(proc + "/wchan");
    if (where.find("poll") != std::string::npos) return true;
    const std::string call = read_file(proc + "/syscall");
    const long number = std::atol(call.c_str());
    if (call.empty() || !std::isdigit(static_cast<unsigned char>(call[0])))
      return where.empty() && call.empty();
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
  }
  // Starts the peak figure (VmHWM) afresh; false where the kernel does not let us.
  bool reset_peak() const {
    std::ofstream f("/proc/" + std::to_string(pid()) + "/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
  }

 private:
  void start() {
    port_ = free_port();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    // The smallest pipe (one page): a stalled reader is felt after a few lines.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    {
      std::lock_guard lock(mutex_);
      out_.clear();
      stalled_ = false;
      stopping_ = false;
      ended_ = false;
    }
    // The child opens the write end again through its /dev/fd name before
    // the exec closes the inherited one.
    proc_ = std::make_unique<process>(
        std::vector<std::string>{quenna_path(), "-p", std::to_string(port_)},
        server_env({{"VRADIO_BLOCK_BYTES", std::to_string(BLOCK_BYTES)}, {"VRADIO_SPEED", "8"}}),
        "/dev/fd/" + std::to_string(ends[1]), dir_.file("err"));
    close(ends[1]);
    reader_ = std::thread([this] { drain(); });
  }

  void stop_reader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
  }

  void drain() {
    std::vector<char> buffer(65536);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !stalled_ || stopping_; });
        if (stopping_) return;
      }
      pollfd p{read_end_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(read_end_, buffer.data(), buffer.size());
      std::lock_guard lock(mutex_);
      if (n > 0) {
        out_.append(buffer.data(), static_cast<size_t>(n));
      } else {
        ended_ = true;  // every writer has gone
        wake_.notify_all();
        return;
      }
    }
  }

  temp_dir dir_;
  int port_ = 0;
  int read_end_ = -1;
  std::unique_ptr<process> proc_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string out_;
  bool stalled_ = false, stopping_ = false, ended_ = false;
};

// The server's figures with no client, after a few connections have warmed up
// its allocator and the radio.
struct idle_figures {
  long threads = 0, descriptors = 0, rss_kib = 0;
};

class soak {
 public:
  soak() : rng_(settings.seed) {}

  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.seconds);
    start_server();
    if (testing::Test::HasFatalFailure()) return;
    for (long step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
      SCOPED_TRACE("seed " + std::to_string(settings.seed) + ", step " + std::to_string(step));
      act();
      if (testing::Test::HasFatalFailure()) break;
    }
    if (!testing::Test::HasFatalFailure()) {
      SCOPED_TRACE("seed " + std::to_string(settings.seed) + ", at the end");
      check_idle();
      if (!testing::Test::HasFatalFailure()) served_client(false);
      if (!testing::Test::HasFatalFailure()) signal_server(SIGTERM, moment::idle);
    }
    std::printf("quenna soak, seed %llu, %ld s%s: %s\n",
                static_cast<unsigned long long>(settings.seed), settings.seconds,
                testing::Test::HasFailure() ? " (FAILED)" : "", summary(counts_).c_str());
  }

 private:
  enum class moment { idle, connecting, streaming };

  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  void act() {
    const uint32_t pick = below(100);
    auto note = [&](const std::string& what) {
      // The last actions, for a failure report.
      history_.push_back(what);
      if (history_.size() > 8) history_.erase(history_.begin());
    };
    if (pick < 50) {
      note("a client that streams and sends frames");
      served_client(true);
    } else if (pick < 60) {
      note("a client that never reads");
      silent_client();
    } else if (pick < 68) {
      note("standard output not read");
      stalled_output();
    } else if (pick < 78) {
      note("idle figures");
      check_idle();
    } else {
      const int sig = pick < 90 ? SIGINT : SIGTERM;
      const moment when = static_cast<moment>(below(3));
      note(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + (when == moment::idle ? " while idle"
                                                                : when == moment::connecting
                                                                    ? " as a client connects"
                                                                    : " while a client streams"));
      signal_server(sig, when);
    }
    if (testing::Test::HasFatalFailure()) {
      std::string last;
      for (const std::string& h : history_) last += "\n  " + h;
      ADD_FAILURE() << "the last actions, the failed one last:" << last;
    }
  }

  // --- the server -------------------------------------------------------

  void start_server() {
    server_.reset();
    server_ = std::make_unique<watched_server>();
    ++counts_.servers;
    ASSERT_TRUE(server_->contains("listening...\n")) << server_->describe();
    // Two plain connections, then the figures once both have ended.
    for (int i = 0; i < 2; ++i) {
      client c;
      ASSERT_TRUE(c.connect_to(server_->port(), patience(20s))) << server_->describe();
      ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER) << server_->describe();
      ASSERT_EQ(c.read_exact(BLOCK_BYTES, patience(20s)).size(), static_cast<size_t>(BLOCK_BYTES));
      ++counts_.connections;
      ++counts_.closes;
    }
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string out = server_->out();
          return count_of(out, "all threads dead..\n") == 2 && count_of(out, "listening...\n") == 3;
        },
        patience(30s)))
        << server_->out() << server_->describe();
    idle_.threads = server_->status_field("Threads");
    idle_.descriptors = server_->descriptors();
    idle_.rss_kib = server_->status_field("VmRSS");
    if (counts_.servers == 1) counts_.rss_idle_kib = idle_.rss_kib;
  }

  // Waits until the server holds no more threads and descriptors than when
  // idle, then judges its memory.
  void check_idle() {
    ++counts_.idle_checks;
    long threads = 0, fds = 0;
    const bool settled = wait_until(
        [&] {
          threads = server_->status_field("Threads");
          fds = server_->descriptors();
          return threads == idle_.threads && fds == idle_.descriptors;
        },
        patience(30s));
    ASSERT_TRUE(settled) << "threads " << threads << " (idle " << idle_.threads << "), descriptors "
                         << fds << " (idle " << idle_.descriptors << ")\n"
                         << server_->describe();
    // The clean-up gives the client's memory back just before the server
    // listens again.
    ASSERT_TRUE(wait_until([&] { return server_->main_thread_listens(); }, patience(20s)))
        << server_->describe();
    const long growth = server_->status_field("VmRSS") - idle_.rss_kib;
    counts_.idle_growth_kib = std::max(counts_.idle_growth_kib, growth);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // Judged in the plain build only: TSan keeps shadow state for every
    // thread that ever ran, and ASan's allocator keeps freed blocks of this
    // size for reuse rather than give them back.
    EXPECT_LE(growth, IDLE_SLACK_KIB) << "KiB kept beyond the idle " << idle_.rss_kib << " KiB";
#endif
  }

  // --- clients ----------------------------------------------------------

  // Bytes the client sent that the server has not read yet: the receive queue
  // of the server's end of the connection (local port the server's, remote
  // port ours) in /proc/net/tcp. -1 while it cannot be found.
  long unread_by_server(const client& c) const {
    const int port = local_port(c.fd());
    if (port < 0) return -1;
    const unsigned our_port = static_cast<unsigned>(port);
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      unsigned local_port = 0, remote_port = 0;
      unsigned long tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %*x %lx:%lx", &local_port, &remote_port,
                      &tx, &rx) != 4)
        continue;
      if (local_port == static_cast<unsigned>(server_->port()) && remote_port == our_port)
        return static_cast<long>(rx);
    }
    return -1;
  }

  // Reads and drops what comes until the server closes the connection (an
  // orderly close or a reset); false if it is still open at the timeout.
  static bool closed_by_peer(client& c, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> scratch(1 << 16);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{c.fd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (recv(c.fd(), scratch.data(), scratch.size(), 0) <= 0) return true;
    }
  }

  // Connects and takes the header and some samples.
  void connect_served(client& c, size_t samples) {
    ASSERT_TRUE(c.connect_to(server_->port(), patience(20s))) << server_->describe();
    ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER) << server_->describe();
    ASSERT_EQ(c.read_exact(samples, patience(20s)).size(), samples) << server_->describe();
    ++counts_.connections;
  }

  std::vector<uint8_t> random_frame() {
    static const uint8_t codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                    0x0A, 0x0B, 0x0C, 0x0D, 0xB0, 0xB1, 0xB2, 0xB3};
    const uint8_t code = chance(0.1) ? static_cast<uint8_t>(below(256)) : codes[below(17)];
    uint32_t p = 0;
    switch (below(4)) {
      case 0:
        p = static_cast<uint32_t>(rng_());
        break;
      case 1:
        p = below(101);
        break;
      case 2:
        p = 24000000 + below(1700000000);  // a frequency a client tunes to
        break;
      default:
        p = 225001 + below(3000000);  // a rate a client asks for
        break;
    }
    return {code, static_cast<uint8_t>(p >> 24), static_cast<uint8_t>(p >> 16),
            static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  }

  // A client that streams, sends frames whole or in pieces, and leaves with a
  // close, a reset or a half-close; `frames` false sends none.
  void served_client(bool frames) {
    client c;
    connect_served(c, 1 + below(BLOCK_BYTES));
    if (testing::Test::HasFatalFailure()) return;
    if (frames) {
      std::vector<uint8_t> bytes;
      const uint32_t count = below(40);
      for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> f = random_frame();
        bytes.insert(bytes.end(), f.begin(), f.end());
      }
      counts_.frames += count;
      if (chance(0.3)) {
        // The connection ends inside a frame.
        for (uint32_t i = 1 + below(4); i > 0; --i)
          bytes.push_back(static_cast<uint8_t>(below(256)));
        ++counts_.torn_frames;
      }
      if (chance(0.5)) {
        c.send_bytes(bytes);
      } else {
        // Cut at any byte, with some reading in between.
        for (size_t at = 0; at < bytes.size();) {
          const size_t piece = std::min<size_t>(1 + below(7), bytes.size() - at);
          c.send_bytes(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                            bytes.begin() + static_cast<long>(at + piece)));
          at += piece;
          if (chance(0.3)) c.read_exact(1 + below(8192), 20ms);
        }
      }
      // Commands may have slowed the stream: what comes now is not judged.
      c.read_exact(below(BLOCK_BYTES), 200ms);
    }
    switch (below(3)) {
      case 0:
        c.close_now();
        ++counts_.closes;
        break;
      case 1:
        c.reset_now();
        ++counts_.resets;
        break;
      default:
        // Our side is closed, the server's still sends; then we go.
        shutdown(c.fd(), SHUT_WR);
        c.read_exact(below(BLOCK_BYTES), 200ms);
        c.close_now();
        ++counts_.half_closes;
        break;
    }
  }

  // A client that takes the header and then reads nothing for a while; the
  // memory held for it must stay within the queue's cap.
  void silent_client() {
    const bool peak_known = server_->reset_peak();
    client c;
    ASSERT_TRUE(c.connect_to(server_->port(), patience(20s))) << server_->describe();
    c.set_receive_buffer(4096);
    ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER) << server_->describe();
    ++counts_.connections;
    ++counts_.silent_clients;
    // Long enough to fill the queue and keep it full for a while.
    long peak = 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(800 + below(1500));
    while (std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, server_->status_field("VmRSS"));
      std::this_thread::sleep_for(50ms);
    }
    if (peak_known) peak = std::max(peak, server_->status_field("VmHWM"));
    counts_.rss_peak_kib = std::max(counts_.rss_peak_kib, peak);
    counts_.held_growth_kib = std::max(counts_.held_growth_kib, peak - idle_.rss_kib);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LE(peak - idle_.rss_kib, QUEUE_CAP_KIB + HELD_SLACK_KIB)
        << "KiB held for one client, idle " << idle_.rss_kib << " KiB";
#endif
    if (chance(0.5)) {
      c.reset_now();
      ++counts_.resets;
    } else {
      c.close_now();
      ++counts_.closes;
    }
  }

  // Nobody reads standard output while clients come and go and one of them
  // sends thousands of frames, each a trace line: the server must neither stop
  // serving nor stop applying commands.
  void stalled_output() {
    server_->stall(true);
    ++counts_.stalls;
    {
      client c;
      connect_served(c, BLOCK_BYTES);
      if (testing::Test::HasFatalFailure()) return;
      // "[ignored] set agc mode 1", 25 bytes each: several times what the pipe
      // (4 KiB) and the server hold (the text its writer has taken and the
      // buffer behind it, 64 KiB each), so that lines are surely dropped.
      constexpr int FLOOD = 15000;
      std::vector<uint8_t> flood;
      for (int i = 0; i < FLOOD; ++i) flood.insert(flood.end(), {0x08, 0, 0, 0, 1});
      c.send_bytes(flood);
      counts_.frames += FLOOD;
      // Every frame read by the server, so its lines were written or dropped.
      ASSERT_TRUE(wait_until([&] { return unread_by_server(c) == 0; }, patience(20s)));
      ASSERT_EQ(c.read_exact(BLOCK_BYTES, patience(20s)).size(), static_cast<size_t>(BLOCK_BYTES))
          << "the stream stopped while the output was not read";
      c.reset_now();
      ++counts_.resets;
    }
    for (uint32_t i = below(3); i > 0; --i) {
      client c;
      connect_served(c, BLOCK_BYTES);
      if (testing::Test::HasFatalFailure()) return;
      c.close_now();
      ++counts_.closes;
    }
    server_->stall(false);
    // Lines were dropped: once the reader has caught up, one line says how many.
    ASSERT_TRUE(wait_until([&] { return server_->contains(" lines dropped: output not read]\n"); },
                           patience(20s)))
        << tail_of(server_->out());
    ++counts_.dropped_notices;
  }

  // A signal while idle, just after a client connected, or while it streams.
  // SIGTERM always ends the server cleanly; SIGINT ends a connection, or the
  // server when none is open.
  void signal_server(int sig, moment when) {
    client c;
    if (when != moment::streaming) {
      // Not while the last connection is still being cleaned up: a Ctrl+C
      // then ends that connection (again), not the server.
      check_idle();
      if (testing::Test::HasFatalFailure()) return;
    }
    if (when != moment::idle) {
      ASSERT_TRUE(c.connect_to(server_->port(), patience(20s))) << server_->describe();
      if (when == moment::streaming) {
        ASSERT_EQ(c.read_exact(12, patience(20s)), HEADER) << server_->describe();
        ASSERT_FALSE(c.read_exact(1 + below(BLOCK_BYTES), patience(20s)).empty());
        ++counts_.connections;
      }
    }
    // This connection's lines name its port. (A count of "listening..."
    // lines taken now would not do: the server's latest lines may not have
    // been read from its pipe yet.)
    const std::string peer_line = "client 127.0.0.1:" + std::to_string(local_port(c.fd())) + " ";
    kill(server_->pid(), sig);
    if (sig == SIGINT && when != moment::idle) {
      // The connection ends, whoever ends it; the server ends too if the
      // client was still waiting to be accepted.
      ASSERT_TRUE(closed_by_peer(c, patience(20s))) << "the connection outlived Ctrl+C\n"
                                                    << server_->describe();
      // Then it listens again after this connection, or says goodbye.
      ASSERT_TRUE(wait_until(
          [&] {
            const std::string out = server_->out();
            if (out.ends_with("bye!\n")) return true;
            const size_t at = out.find(peer_line);
            return at != std::string::npos && out.find("listening...\n", at) != std::string::npos;
          },
          patience(20s)))
          << server_->describe();
      if (!server_->out().ends_with("bye!\n")) {
        ++counts_.sigint_connection;
        return;
      }
    }
    ASSERT_TRUE(server_->proc().wait_for(patience(20s)))
        << "the server did not end on signal " << sig << "\n"
        << server_->describe();
    (sig == SIGTERM ? counts_.sigterm : counts_.sigint_exit) += 1;
    EXPECT_EQ(server_->proc().term_signal(), 0) << "ended by signal " << sig;
    EXPECT_EQ(server_->proc().exit_code(), 0) << server_->describe();
    ASSERT_TRUE(server_->wait_output_end(patience(10s)));
    const std::string out = server_->out();
    EXPECT_TRUE(out.ends_with("bye!\n")) << tail_of(out, 500);
    if (testing::Test::HasFatalFailure()) return;
    start_server();
  }

  std::mt19937_64 rng_;
  std::unique_ptr<watched_server> server_;
  idle_figures idle_;
  soak_counts counts_;
  std::vector<std::string> history_;
};

TEST(Soak, QuennaStaysServingAndReturnsToItsIdleFigures) {
  std::printf("quenna soak: seed %llu, %ld s (repeat with --seed %llu)\n",
              static_cast<unsigned long long>(settings.seed), settings.seconds,
              static_cast<unsigned long long>(settings.seed));
  std::fflush(stdout);
  soak s;
  s.run();
}

}  // namespace
}  // namespace quenna_e2e

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      quenna_e2e::settings.seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      quenna_e2e::settings.seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [gtest options]\n", argv[0]);
      return 2;
    }
  }
  if (quenna_e2e::settings.seconds < 1) {
    std::fprintf(stderr, "--seconds takes a whole number of at least 1\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}

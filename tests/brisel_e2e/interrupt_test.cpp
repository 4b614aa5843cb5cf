// Ending a run from outside: interrupts that come in pairs (a shell's timeout
// sends one to the program and one to its process group), the service
// manager's SIGTERM, the terminal's SIGHUP, and the escape from a shutdown
// that hangs. Runs pinned to one core next to a busy loop, where the second
// signal of a pair lands in the middle of the shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "support.h"

using namespace e2e;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Pins the calling thread, and so every child it starts, to one core, with a
// busy loop beside it if asked; both are undone when the object goes.
class one_core {
 public:
  explicit one_core(bool busy_loop) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &saved_)) ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    sched_setaffinity(0, sizeof one, &one);
    if (!busy_loop) return;
    load_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    pthread_setaffinity_np(load_.native_handle(), sizeof one, &one);
  }
  ~one_core() {
    stop_ = true;
    if (load_.joinable()) load_.join();
    sched_setaffinity(0, sizeof saved_, &saved_);
  }
  one_core(const one_core&) = delete;
  one_core& operator=(const one_core&) = delete;

 private:
  cpu_set_t saved_;
  std::atomic<bool> stop_{false};
  std::thread load_;
};

// BRISEL_INTERRUPT_RUNS=n repeats the runs n times instead, for a longer
// look than the suite's few seconds.
int runs_from_environment(int default_runs) {
  const char* text = std::getenv("BRISEL_INTERRUPT_RUNS");
  const int runs = text ? std::atoi(text) : 0;
  return runs > 0 ? runs : default_runs;
}

// True once a thread of the process sleeps in a write to the fifo: the
// kernel shows the call a thread is in and its first argument, and a write
// to a pipe sleeps only while the pipe has no room. The fd is checked
// because other writes (stderr into the test's pipe) may wait a moment too.
// Where the kernel hides the calls, the pipe must stay filled to within a
// page of its size for a second.
bool blocked_in_pipe_write(pid_t pid, int reader, const std::string& fifo) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const std::string proc = "/proc/" + std::to_string(pid);
  bool calls_shown = false;
  for (const auto& task : fs::directory_iterator(proc + "/task", ignored)) {
    const std::string call = testsupport::read_file(task.path().string() + "/syscall");
    long number = -1;
    unsigned long fd = 0;
    if (std::sscanf(call.c_str(), "%ld %lx", &number, &fd) != 2) continue;
    calls_shown = true;
    if (number != SYS_write && number != SYS_writev) continue;
    const fs::path target = fs::read_symlink(proc + "/fd/" + std::to_string(fd), ignored);
    if (target != fs::weakly_canonical(fifo, ignored)) continue;
    const std::string stat = testsupport::read_file(task.path().string() + "/stat");
    const size_t after_name = stat.rfind(')');
    if (after_name != std::string::npos && stat.compare(after_name, 3, ") S") == 0) return true;
  }
  if (calls_shown) return false;
  int before = -1;
  for (int poll = 0; poll < 20; ++poll) {
    int queued = 0;
    if (ioctl(reader, FIONREAD, &queued) != 0 || queued < fcntl(reader, F_GETPIPE_SZ) - 4096)
      return false;
    if (before >= 0 && queued != before) return false;
    before = queued;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What every run ended from outside must show: one interrupt line, the cancel
// line, the radio closed, status 0.
void expect_clean_end(const brisel_test_dir& t, const testsupport::process& p,
                      const std::string& what) {
  EXPECT_EQ(p.term_signal(), 0) << what;
  EXPECT_EQ(p.exit_code(), 0) << what << "\n" << p.err();
  const std::string err = p.err();
  EXPECT_EQ(count_of(err, "Signal caught, exiting!\n"), 1u) << what << "\n" << err;
  EXPECT_EQ(count_of(err, "\nUser cancel, exiting...\n"), 1u) << what << "\n" << err;
  std::vector<std::string> calls = t.calls();
  ASSERT_GE(calls.size(), 2u) << what;
  EXPECT_EQ(calls[calls.size() - 2], "hackrf_close() = 0") << what;
  EXPECT_EQ(calls.back(), "hackrf_exit() = 0") << what;
}

// Two signals 0 to 5 ms apart, sent during the bring-up or while streaming,
// many times in a row: the second never reaches the default action.
TEST(BriselInterrupt, SecondSignalDuringTheShutdownChangesNothing) {
  one_core pinned(true);
  std::mt19937 random(12345);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const int RUNS = runs_from_environment(30);
  int failures = 0;
  for (int run = 0; run < RUNS; ++run) {
    brisel_test_dir t;
    testsupport::process p(t.argv({"-W", "-f", "100.1M", t.out}), t.env({}), t.stdout_file, t.err);
    // Even runs interrupt as soon as the radio is open, odd ones once samples flow.
    const std::string mark = run % 2 == 0 ? "initialized\n" : "Read ";
    ASSERT_TRUE(
        testsupport::wait_until([&] { return p.err().find(mark) != std::string::npos; }, 60s));
    const int second = run % 4 < 2 ? SIGINT : signals[random() % 3];
    ::kill(p.pid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5001));
    ::kill(p.pid(), second);
    ASSERT_TRUE(p.wait_for(60s));
    const std::string what = "run " + std::to_string(run);
    expect_clean_end(t, p, what);
    if (p.exit_code() != 0) ++failures;
  }
  EXPECT_EQ(failures, 0) << "of " << RUNS;
}

// The shell's way: timeout signals the program and then its process group.
// Here the wide-band demodulation is the core's load: an added busy loop makes
// the two signals merge into one more often.
TEST(BriselInterrupt, TimeoutSendsTwoAndTheRunStillEndsCleanly) {
  one_core pinned(false);
  const int RUNS = runs_from_environment(10);
  for (int run = 0; run < RUNS; ++run) {
    brisel_test_dir t;
    testsupport::process p({"/usr/bin/timeout", "--preserve-status", "-s", "INT", "0.3",
                            testsupport::brisel_path(), "-W", "-f", "100.1M", t.out},
                           t.env({}), t.stdout_file, t.err);
    ASSERT_TRUE(p.wait_for(60s));
    expect_clean_end(t, p, "run " + std::to_string(run));
  }
}

// SIGTERM (a service manager) and SIGHUP (a closed terminal) end the run as
// Ctrl+C does.
TEST(BriselInterrupt, TermAndHangUpEndTheRunAsCtrlCDoes) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    brisel_test_dir t;
    testsupport::process p(t.argv({"-f", "100M", t.out}), t.env({}), t.stdout_file, t.err);
    ASSERT_TRUE(
        testsupport::wait_until([&] { return p.err().find("Read ") != std::string::npos; }, 60s));
    ::kill(p.pid(), signal_number);
    ASSERT_TRUE(p.wait_for(60s));
    expect_clean_end(t, p, strsignal(signal_number));
  }
}

// Interrupts a run whose shutdown will hang: a second interrupt soon after
// the first changes nothing, one 2 s after it ends the process at once.
void interrupt_a_shutdown_that_hangs(testsupport::process& p) {
  const auto first = std::chrono::steady_clock::now();
  p.interrupt();
  std::this_thread::sleep_for(100ms);
  p.interrupt();
  // Still running well inside the 2 s: the second interrupt was not the end.
  EXPECT_FALSE(p.wait_for(1s));
  std::this_thread::sleep_until(first + 2100ms);
  p.interrupt();
  ASSERT_TRUE(p.wait_for(10s));
  EXPECT_EQ(p.term_signal(), SIGINT);
}

// A shutdown that cannot finish (the output is a pipe nobody reads, so the
// last write never returns): interrupts in the first 2 s change nothing, a
// later one ends the process at once.
TEST(BriselInterrupt, LateSecondInterruptEndsAHangingShutdown) {
  brisel_test_dir t;
  const std::string fifo = t.dir.file("stalled");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and never read: brisel's writes fill the pipe and stop.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  testsupport::process p(t.argv({"-f", "100M", fifo}), t.env({{"VRADIO_SPEED", "max"}}),
                         t.stdout_file, t.err);
  // Once the pipe is full, the next write blocks for good.
  ASSERT_TRUE(
      testsupport::wait_until([&] { return blocked_in_pipe_write(p.pid(), reader, fifo); }, 60s));
  interrupt_a_shutdown_that_hangs(p);
  EXPECT_EQ(count_of(p.err(), "Signal caught, exiting!\n"), 1u) << p.err();
  close(reader);
}

// The same when the shutdown is stuck in the radio library (a device that no
// longer answers): the call that hangs runs on the main thread, never on the
// one that takes the signals.
TEST(BriselInterrupt, LateSecondInterruptEndsAShutdownStuckInTheRadio) {
  for (const char* hang : {"hackrf_stop_rx:1:60", "hackrf_close:1:60"}) {
    SCOPED_TRACE(hang);
    brisel_test_dir t;
    testsupport::process p(t.argv({"-f", "100M", t.out}), t.env({{"VRADIO_HANG", hang}}),
                           t.stdout_file, t.err);
    ASSERT_TRUE(
        testsupport::wait_until([&] { return p.err().find("Read ") != std::string::npos; }, 60s));
    interrupt_a_shutdown_that_hangs(p);
  }
}

}  // namespace

// The program the common helpers' tests run. Modes:
//   signals GRACE_MS   handles the ending signals: prints "signal N" for each;
//                      the first begins the shutdown. Ends (status 0) when
//                      its input ends, the signal thread joined first.
//   reset GRACE_MS     each signal starts a reset on a worker thread: it
//                      prints "reset N" and ends at once ("reset N done"),
//                      except the reset of the third signal, which never
//                      ends.
//   descriptors        holds closed standard descriptors and prints which
//                      were closed, what 0..2 are now and the next free one
//                      (on descriptor 3, which the test leaves open for it).
// Lines go out with one write each, so the test reads whole lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/ending_signals.h"
#include "common/standard_descriptors.h"

namespace {

void say(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

void wait_for_end_of_input() {
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
}

int handle_signals(std::chrono::milliseconds grace) {
  common::block_ending_signals();
  common::unfinished_work work(grace);
  {
    common::ending_signals signals(work, [&](int signal_number) {
      work.shutdown_began();
      say(STDOUT_FILENO, "signal " + std::to_string(signal_number));
    });
    say(STDOUT_FILENO, "ready");
    wait_for_end_of_input();
  }
  say(STDOUT_FILENO, "ended");
  return 0;
}

int reset_on_signals(std::chrono::milliseconds grace) {
  common::block_ending_signals();
  common::unfinished_work work(grace);
  std::mutex lock;
  std::condition_variable wanted;
  int requested = 0;  // signals taken so far
  std::thread worker([&] {
    int done = 0;
    for (;;) {
      std::unique_lock guard(lock);
      wanted.wait(guard, [&] { return requested > done; });
      ++done;
      guard.unlock();
      {
        const common::unfinished_work::scope busy = work.begin();
        say(STDOUT_FILENO, "reset " + std::to_string(done));
        if (done == 3)
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // a call that hangs
      }
      say(STDOUT_FILENO, "reset " + std::to_string(done) + " done");
    }
  });
  worker.detach();  // the process ends from a signal
  common::ending_signals signals(work, [&](int) {
    {
      std::lock_guard guard(lock);
      ++requested;
    }
    wanted.notify_one();
  });
  say(STDOUT_FILENO, "ready");
  wait_for_end_of_input();
  std::_Exit(0);  // the worker still waits on this frame's condition variable
}

std::string describe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  struct stat null_device {};
  stat("/dev/null", &null_device);
  const bool is_null = st.st_rdev == null_device.st_rdev && S_ISCHR(st.st_mode);
  const int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
  return std::string(is_null ? "null" : "other") + (mode == O_RDONLY ? "-r" : "-w");
}

int guard_descriptors() {
  const common::closed_descriptors closed = common::hold_closed_standard_descriptors();
  std::string line = std::string("closed ") + (closed.input ? "1" : "0") +
                     (closed.output ? "1" : "0") + (closed.error ? "1" : "0");
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
  // a literal added to a temporary string.
  for (int fd = 0; fd <= 2; ++fd) {
    line += ' ';
    line += describe(fd);
  }
  const int next = open("/dev/null", O_RDONLY);
  line += " next ";
  line += std::to_string(next);
  say(3, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const auto grace = std::chrono::milliseconds(argc > 2 ? std::atol(argv[2]) : 2000);
  if (mode == "signals") return handle_signals(grace);
  if (mode == "reset") return reset_on_signals(grace);
  if (mode == "descriptors") return guard_descriptors();
  std::fputs("usage: common_unit_child signals|reset GRACE_MS | descriptors\n", stderr);
  return 2;
}

// The signals that end a run as Ctrl+C does: the console's SIGINT, a service
// manager's SIGTERM and a closed terminal's SIGHUP. They are blocked in every
// thread and taken by one thread of their own with sigwait, so the program's
// handler runs as ordinary code (it may print, lock, notify). That thread
// never calls a driver library itself, so it stays free to take a later
// signal whatever the program waits for: a signal that arrives while work a
// signal set off is unfinished more than STUCK_AFTER after it began (a library
// call on a device that no longer answers, a reader that takes no more
// output) ends the process at once with that signal's default action.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace common {

constexpr std::chrono::steady_clock::duration STUCK_AFTER = std::chrono::seconds(2);

// SIGINT, SIGTERM and SIGHUP.
sigset_t ending_signal_set();
// Blocks them in the calling thread. Call it in main before any thread starts,
// so that every thread inherits the mask.
void block_ending_signals();
// The signal's own default action, so that the caller sees what ended the
// process: unblocked and raised in the calling thread.
[[noreturn]] void end_at_once(int signal_number);

// What the program is doing that a signal set off, and since when: the
// escape's clock. Shared by the program's threads and the signal thread.
class unfinished_work {
 public:
  using clock = std::chrono::steady_clock;

  // Work that ends, such as a reset of the radio: from begin to the scope's
  // destruction.
  class scope {
   public:
    scope(scope&& other) noexcept;
    scope& operator=(scope&&) = delete;
    scope(const scope&) = delete;
    ~scope();

   private:
    friend class unfinished_work;
    scope(unfinished_work* owner, uint64_t id) : owner_(owner), id_(id) {}
    unfinished_work* owner_;
    uint64_t id_;
  };

  explicit unfinished_work(clock::duration stuck_after = STUCK_AFTER) : stuck_after_(stuck_after) {}
  unfinished_work(const unfinished_work&) = delete;
  unfinished_work& operator=(const unfinished_work&) = delete;

  // The shutdown: it never ends (the process does). A second call keeps the
  // first time.
  void shutdown_began(clock::time_point now = clock::now());
  [[nodiscard]] scope begin(clock::time_point now = clock::now());
  // Some work unfinished at now began stuck_after or more before it.
  bool stuck(clock::time_point now = clock::now()) const;

 private:
  void end(uint64_t id);

  const clock::duration stuck_after_;
  mutable std::mutex lock_;
  bool shutting_down_ = false;
  clock::time_point shutdown_time_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, clock::time_point> running_;  // by id: what has not ended
};

// The signal thread, from construction to destruction (RAII). Each signal
// either ends the process at once (work is stuck) or goes to on_signal with
// its number, on this thread, one at a time. on_signal must return soon and
// must not call what may hang (a driver library): hand such work to another
// thread. Signals that come after the destructor began stay pending, blocked,
// and go nowhere.
class ending_signals {
 public:
  using handler = std::function<void(int signal_number)>;

  // work must outlive this object. The ending signals must be blocked in
  // every thread already (block_ending_signals in main); the constructor
  // blocks them in its own thread once more, for the new thread to inherit.
  ending_signals(const unfinished_work& work, handler on_signal);
  ~ending_signals();
  ending_signals(const ending_signals&) = delete;
  ending_signals& operator=(const ending_signals&) = delete;

 private:
  void run();

  const unfinished_work& work_;
  handler on_signal_;
  std::atomic<bool> ending_{false};
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace common

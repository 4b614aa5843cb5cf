/*
 * Turns three asynchronous signals into ordinary calls on one waiting thread. Other threads record
 * when work began, under a mutex; each signal makes the loop in run ask stuck, which decides
 * between ending the process and calling the handler. A thread that leaves the signals unblocked
 * could receive one itself and bypass that decision.
 */
#include "common/ending_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace common {

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void block_ending_signals() {
  const sigset_t set = ending_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void end_at_once(int signal_number) {
  // Comes before the unblocking, because a pending copy of the signal is delivered as soon as the
  // mask opens.
  std::signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // not reached: the default action of all three ends the process
}

unfinished_work::scope::scope(scope&& other) noexcept : owner_(other.owner_), id_(other.id_) {
  // Leaves one scope to call end, so destroying the moved-from one does not erase work still
  // running.
  other.owner_ = nullptr;
}

unfinished_work::scope::~scope() {
  if (owner_) owner_->end(id_);
}

void unfinished_work::shutdown_began(clock::time_point now) {
  std::lock_guard guard(lock_);
  if (shutting_down_) return;
  shutting_down_ = true;
  shutdown_time_ = now;
}

unfinished_work::scope unfinished_work::begin(clock::time_point now) {
  std::lock_guard guard(lock_);
  const uint64_t id = next_id_++;
  running_.emplace(id, now);
  return scope(this, id);
}

void unfinished_work::end(uint64_t id) {
  std::lock_guard guard(lock_);
  running_.erase(id);
}

bool unfinished_work::stuck(clock::time_point now) const {
  std::lock_guard guard(lock_);
  // The limit is inclusive: with 2 s, a shutdown begun at 10.0 s is stuck at 12.0 s.
  if (shutting_down_ && now - shutdown_time_ >= stuck_after_) return true;
  for (const auto& [id, began] : running_)
    if (now - began >= stuck_after_) return true;
  return false;
}

ending_signals::ending_signals(const unfinished_work& work, handler on_signal)
    : work_(work), on_signal_(std::move(on_signal)) {
  block_ending_signals();
  thread_ = std::thread(&ending_signals::run, this);
}

ending_signals::~ending_signals() {
  ending_ = true;
  // Wakes the thread's sigwait; should it be in the handler, the signal waits
  // for its next sigwait.
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
}

void ending_signals::run() {
  const sigset_t set = ending_signal_set();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    // Tested before stuck, so the destructor's own SIGINT stops the loop and never ends the
    // process.
    if (ending_) return;
    if (work_.stuck()) end_at_once(signal_number);
    if (on_signal_) on_signal_(signal_number);
  }
}

}  // namespace common

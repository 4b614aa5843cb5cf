// The listener, one client at a time, and the console interrupt.
#pragma once

#include <atomic>
#include <mutex>

#include "common/ending_signals.h"
#include "radio.h"
#include "settings.h"

namespace quenna {

struct session;

// What the signal thread and the listener share.
struct interrupt_control {
  // The listener's radio calls, for the signals' escape: one that finds a
  // call stuck for 2 seconds ends the process at once.
  common::unfinished_work work;
  // Guards current: the listener publishes its session here and takes it
  // back before the session goes; the signal thread ends it under the lock.
  std::mutex lock;
  session* current = nullptr;
  // SIGTERM, SIGHUP, or a Ctrl+C while idle: the program ends once the
  // connection, if any, has.
  std::atomic<bool> stop_requested{false};
};

// The handler of SIGINT, SIGTERM and SIGHUP, on the signal thread; it never
// calls the radio. A Ctrl+C ends the current connection, or while idle (or
// while the connection is ending by itself) the program; SIGTERM and SIGHUP
// end the connection, if any, and then the program.
void on_ending_signal(interrupt_control& c, int signal_number);

// Serves clients until an interrupt while idle, or SIGTERM or SIGHUP at any
// time (exit status 0 once the radio and the sockets are closed), or until the
// radio has not worked for 10 seconds (status 1, so that a service manager
// starts the program afresh).
int run_listener(const server_settings& s, radio_state& radio, interrupt_control& c);

}  // namespace quenna

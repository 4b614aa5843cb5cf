// The listener, one client at a time, and the console interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "radio.h"
#include "settings.h"

namespace quenna {

struct session;

// What the interrupt thread and the listener share.
struct interrupt_control {
  std::thread handler;
  std::atomic<bool> handler_stop{false};
  // Guards current: the listener publishes its session here and takes it
  // back before the session goes; the interrupt thread ends it under the lock.
  std::mutex lock;
  session* current = nullptr;
  // SIGTERM, SIGHUP, or a Ctrl+C while idle: the program ends once the
  // connection, if any, has.
  std::atomic<bool> stop_requested{false};
  // A signal was handled and the listener has not yet finished what it set
  // off (a connection's end, the radio's reset, the shutdown).
  std::atomic<bool> signalled{false};
  // When the listener's current radio library call began; 0 while none runs.
  std::atomic<std::chrono::steady_clock::rep> radio_call_began{0};
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call before any
// thread starts so that every thread inherits the mask and only the handler
// thread receives them.
void block_interrupt();
// Starts the thread that waits for them. It never calls the radio library: a
// Ctrl+C ends the current connection (or, while idle, the program); SIGTERM
// and SIGHUP end the connection, if any, and then the program. A signal that
// finds a radio call it set off stuck for 2 seconds ends the process at once.
void start_interrupt_handler(interrupt_control& c);
void stop_interrupt_handler(interrupt_control& c);

// Serves clients until an interrupt while idle, or SIGTERM or SIGHUP at any
// time (exit status 0 once the radio and the sockets are closed), or until the
// radio has not worked for 10 seconds (status 1, so that a service manager
// starts the program afresh).
int run_listener(const server_settings& s, radio_state& radio, interrupt_control& c);

}  // namespace quenna

// The listener, one client at a time, reset_radio and the console interrupt.
#pragma once

#include "settings.h"

namespace quenna {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call before any
// thread starts so that every thread inherits the mask and only the handler
// thread receives them.
void block_interrupt();
// Starts the thread that waits for them and runs on_console_interrupt. SIGTERM
// and SIGHUP end the connection, if any, and then the program.
void start_interrupt_handler();
void stop_interrupt_handler();
// Ctrl+C: ends the current connection, or the program when idle.
void on_console_interrupt();

// Serves clients until an interrupt while idle, or SIGTERM or SIGHUP at any
// time; returns the exit status (0: the radio and the sockets were closed).
int run_listener(const server_settings& s);

}  // namespace quenna

// The listener, one client at a time, reset_radio and the console interrupt.
#pragma once

#include "settings.h"

namespace quenna {

// Blocks SIGINT in the calling thread; call before any thread starts so that
// every thread inherits the mask and only the handler thread receives it.
void block_interrupt();
// Starts the thread that waits for SIGINT and runs on_console_interrupt.
void start_interrupt_handler();
void stop_interrupt_handler();
// Ctrl+C: ends the current connection, or the program when idle.
void on_console_interrupt();

// Serves clients until an interrupt while idle; returns the exit status.
int run_listener(const server_settings& s);

}  // namespace quenna

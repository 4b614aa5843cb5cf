// Every libhackrf call of the server goes through here. A reader-writer lock
// keeps command application and stream start (shared) off the handle while
// reset_radio closes and reopens it (exclusive), and two resets from
// different threads never interleave.
#pragma once

#include <cstdint>
#include <vector>

#include "commands.h"
#include "settings.h"

namespace quenna {

// Opens and identifies the radio -d names (the first one the library finds
// without -d); every reopen opens that same radio again. Returns 0 to go on,
// or the exit status after printing why it cannot.
int radio_open_and_report(const server_settings& s);
// -d list: prints the radios the library finds; returns the exit status.
int radio_list_devices();
// The tuning part of start-up; separate so the interrupt handler can be in
// place before it, as the start-up order has it. The one place that applies
// the operator's -s, -f and -g.
void radio_configure(const server_settings& s);
// After a reset has reopened the radio: the operator's settings once more, so
// nothing a client changed outlives its connection. Nothing when no fresh
// handle is waiting for them.
void radio_restore_settings(const server_settings& s);

// Stop, close, pause 1 ms, init and open; then runs after_reopen (which sets
// do_exit) while still holding the radio exclusively.
void radio_reset(void (*after_reopen)());

// Starts the stream unless skip() says the connection is already ending; the
// check and the start happen under the radio lock, so a reset cannot slip in
// between them and leave a stream running after the connection.
void radio_start_stream(bool (*skip)());

// Applies a command's actions to the current radio; results are ignored. With
// no open radio (a reopen that failed) nothing is called.
void radio_apply(const std::vector<radio_action>& actions);

// Closes the radio at shutdown.
void radio_close();

}  // namespace quenna

// Every radio call of the server goes through here, on the radio record main
// owns, and on through the radio layer. The listener opens, configures,
// starts, resets and closes the radio; the command reader applies commands
// while its connection runs; the radio library's thread delivers blocks to
// the session the stream was started for. The signal thread never calls in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands.h"
#include "conversion.h"
#include "radio/hackrf_source.h"
#include "settings.h"

namespace quenna {

struct session;

// A radio call that failed: what was asked and the result; what is null when
// none failed.
struct radio_failure {
  const char* what = nullptr;  // "hackrf_start_rx()", "Reopening the radio", ...
  int code = 0;
  explicit operator bool() const { return what != nullptr; }
};
// "hackrf_start_rx() failed: USB error (-1000)\n": the library's name for the code.
std::string failure_text(const radio_failure& f);

struct radio_state {
  // Keeps the command reader's calls apart from the listener's reopen and
  // close, as the source asks.
  std::mutex lock;
  // The radio -d chose; every reopen opens that one again, so a connection
  // never ends up on another radio.
  radio::hackrf_source source;
  bool streaming = false;        // a stream was started since the last open
  bool closed_for_good = false;  // closed at shutdown: never opened again
  uint64_t current_rf = 0;       // the RF frequency last asked for (-f or 0x01); 0xB3 keeps it
  bool rate_reported = false;    // the conversion's trace, said once

  conversion_control conversion;
};

// Opens and identifies the radio -d names (the first one the library finds
// without -d). Returns 0 to go on, or the exit status after printing why not.
int radio_open_and_report(radio_state& r, const server_settings& s);
// -d list: prints the radios the library finds; returns the exit status.
int radio_list_devices();
// The one place that applies the operator's -s, -f and -g: at start-up and
// again after every reopen, so nothing a client changed outlives its
// connection. Returns the line saying what the radio refused, empty when it
// took everything (the start-up turns a refusal into its end).
std::string radio_configure(radio_state& r, const server_settings& s);

// Starts the stream for the session: its blocks go to receive_block.
radio_failure radio_start_stream(radio_state& r, session& s);
// Starts the stream shared by every client of -c above 1: each block goes to
// deliver, on the library's thread.
radio_failure radio_start_shared_stream(radio_state& r,
                                        std::function<void(const uint8_t*, size_t)> deliver);
// After a connection: stops the stream, closes the radio, pauses 1 ms, then
// init and open. With no radio open (an earlier open failed) only init and
// open. A failed stop or close is said and the radio given up (the library
// frees the handle either way); the open's failure is returned.
struct reopen_result {
  radio_failure failure;
  // The session's stream is over: its callback runs no more. False only when
  // both the stop and the close failed.
  bool stream_over = true;
};
reopen_result radio_reopen(radio_state& r);
// Starts a stream that nobody receives and stops it: whether a radio that
// failed has come back.
radio_failure radio_try_stream(radio_state& r);

// Applies a command's actions to the current radio; results are ignored. With
// no open radio nothing is called.
void radio_apply(radio_state& r, const std::vector<radio_action>& actions);

// Stops the stream, if any, and closes the radio at shutdown; no reopen follows.
void radio_close(radio_state& r);

}  // namespace quenna

// The server's command line: options, their defaults and the usage text.
#pragma once

#include <cstdint>
#include <string>

#include "common/number_reader.h"

namespace quenna {

struct server_settings {
  std::string listen_address = "127.0.0.1";  // dotted IPv4 text
  int listen_port = 1234;                    // 1..65535
  int64_t frequency = 100000000;             // Hz; 64-bit so 2.4 GHz and above fit
  int32_t gain = 0;                          // tenths of dB; 0 selects LNA 24, VGA 24
  int32_t sample_rate = 2048000;             // Hz
  // -N clears it: every rate goes to the radio as asked, none is converted.
  bool convert_rates = true;
  // -d as given: empty for the first radio the library finds, else an index
  // into the library's device list or a serial number (or its tail).
  std::string device;
  int device_index = 0;  // -d when it is a decimal number that fits an int
  // -c: clients served at once, 1..MAX_CLIENTS. Above 1 the radio stays at
  // the operator's settings and each client gets a channel of its own.
  int clients = 1;
  // -w: the live page's HTTP and WebSocket address; off when web_port is 0.
  std::string web_address;  // dotted IPv4 text
  int web_port = 0;
};

constexpr int MAX_CLIENTS = 64;

// The radio stays at the operator's settings and every user of it (a TCP
// client, and whatever else is served from the capture) gets a channel of
// the channel bank.
inline bool shared_capture(const server_settings& s) {
  return s.clients > 1 || s.web_port != 0;
}
// With more than one client the capture is shared: the radio's own rates, no conversion.
constexpr int32_t SHARED_MIN_RATE = 2000000;
constexpr int32_t SHARED_MAX_RATE = 20000000;

// What the command line asks for. When run is false the program ends at once
// with exit_status after printing out_text on standard output and err_text on
// standard error. list_devices: print the radios found instead of serving.
struct parse_result {
  bool run = true;
  int exit_status = 0;
  std::string out_text;
  std::string err_text;
  bool list_devices = false;
  server_settings settings;
};

extern const char* const USAGE_TEXT;
extern const char* const VERSION_TEXT;  // "quenna <version>\n"

// Reads the options with getopt (GNU rules: options and operands may be mixed;
// getopt prints its own complaints on standard error) and checks the values
// the server could not serve with: a number that does not read or fit, a
// frequency outside the radio's range, a rate the server cannot give a client
// (0, above 20 MS/s, or below what it converts). Such a value ends the
// program with status 1 before it listens. Starts a fresh scan, so it may be
// called more than once in a process.
parse_result parse_command_line(int argc, char** argv);

// The whole text as a whole decimal number within [min, max] (a sign allowed,
// no blanks). False for anything else; a value outside is never wrapped.
bool read_integer(const char* text, long min, long max, long& value);

// The range the radio tunes, in Hz. Its firmware refuses 7.25 GHz itself, so
// that one value is left to the radio's own answer.
constexpr double MIN_FREQUENCY = 1e6;
constexpr double MAX_FREQUENCY = 7.25e9;
constexpr common::band RADIO_BAND{1000000, 7250000000};
inline bool frequency_in_range(double hz) {
  return hz >= MIN_FREQUENCY && hz <= MAX_FREQUENCY;
}
// "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz)", no end;
// hz truncated toward zero.
std::string outside_range_text(double hz);

// The gains the radio refused, as one sentence without an end of line: "The
// radio refused LNA gain 41 dB (invalid parameter) from -g 4.1, which gives
// ... in steps of 2." lna_error and vga_error are the library's error names,
// null where that gain was accepted. The start-up ends with it.
std::string gain_refusal_reason(int32_t gain, const char* lna_error, const char* vga_error);
// The same as a warning line: "WARNING: " + the reason + "\n".
std::string gain_refusal_text(int32_t gain, const char* lna_error, const char* vga_error);

}  // namespace quenna

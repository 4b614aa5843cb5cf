// The command line of brisel: the defaults of a run, the number parsers for
// frequencies and rates, and the checks made once every option is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "channel_outputs.h"
#include "common/number_reader.h"
#include "receiver_settings.h"

namespace brisel {

// The wide-band preset tunes this far above its channel.
constexpr uint32_t WIDE_BAND_OFFSET = 16000;

// Radio settings that the main routine keeps beside the receiver state.
struct radio_settings {
  int vga_gain = 24;
  int lna_gain = 24;
  int amp_enable = 0;  // the radio receives its low 8 bits
  bool wide_band = false;
  uint8_t board_id = 0xFF;
  char version[256] = {};  // 255 is the length handed to the radio library
  std::string device;      // -d: an index or a serial number (tail); "" = the first radio
                           // or tcp:HOST:PORT, a server of the dongle protocol
  // Whether -g, -p or -a was given: a server is sent the gains only then.
  bool vga_given = false;
  bool lna_given = false;
  bool amp_given = false;
  // -w in ms; -1 when not given (a server then gets DEFAULT_SERVER_SETTLE_MS).
  int32_t settle_ms = -1;
};

// After a hop over the network, the samples of the old frequency still in
// flight (the server's and the kernel's buffers) are not judged for this long.
constexpr int32_t DEFAULT_SERVER_SETTLE_MS = 300;

enum class range_status {
  ok,
  malformed,     // fewer than two ':'
  not_a_number,  // a piece that is no number with an optional k, M or G
  out_of_range,  // a bound outside 0..4294967295, or a step beyond 64 bits
};

// Appends start, start + step, ... up to stop (start:stop:step) to the channel
// list, in 64-bit arithmetic, stopping when the list holds CHANNEL_ENTRIES entries
// (a step of 0 or below fills it). Nothing is appended unless both bounds are
// valid.
range_status add_channel_range(receiver_settings& s, const char* text);

// What the radio can tune, in Hz.
constexpr int64_t RADIO_MIN_FREQUENCY = 1000000;
constexpr int64_t RADIO_MAX_FREQUENCY = 7250000000;
bool in_radio_range(int64_t hz);

// "Frequency %lld Hz is outside the radio's range (1 MHz to 7.25 GHz)", with
// "; did you mean X?" where a suffix would put the text in the radio's range
// and in a channel entry (32 bits), else ".", then a newline.
std::string out_of_band_message(int64_t hz, const char* text);

// The usage text on standard error, then exit status 1.
[[noreturn]] void print_usage();

enum class parse_status {
  run,           // settings complete, go on with the radio
  usage,         // the caller shows the usage text (status 1)
  error,         // the caller prints message on standard error (status 1)
  answer,        // the caller prints message on standard output (status 0): help, version
  list_devices,  // -d list: the caller lists the radios found (status 0)
};

struct parse_result {
  parse_status status = parse_status::run;
  std::string message;      // ends in '\n'; one line for parse_status::error
  std::string output_name;  // "-" is standard output
  // -P: every channel at once; -O: one file per channel, named by the pattern.
  bool parallel = false;
  bool per_channel_files = false;
  output_pattern pattern;
};

// Reads the options into the state and the radio settings, then makes the
// checks that must pass before the radio is touched: first those of a complete
// command line (a frequency, the channel count, a squelch level for scanning),
// then the values the run cannot work with. Warnings that do not end the run
// (the oversampling range) go to messages as they are met. Uses the
// system getopt_long (GNU ordering, its own messages for unknown options); a
// caller that parses more than once sets optind = 0 first.
parse_result parse_command_line(receiver_settings& s, radio_settings& radio, int argc, char** argv,
                                std::FILE* messages);

}  // namespace brisel

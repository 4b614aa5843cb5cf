// The server's command line: options, their defaults and the usage text.
#pragma once

#include <cstdint>
#include <string>

namespace quenna {

struct server_settings {
  std::string listen_address = "127.0.0.1";  // dotted IPv4 text
  int listen_port = 1234;                    // 1..65535
  int64_t frequency = 100000000;             // Hz; 64-bit so 2.4 GHz and above fit
  int32_t gain = 0;                          // tenths of dB; 0 selects LNA 24, VGA 24
  int32_t sample_rate = 2048000;             // Hz
  int device_index = 0;                      // only named in the open-failure message
};

// What the command line asks for. When run is false the program ends at once
// with exit_status after printing out_text on standard output and err_text on
// standard error.
struct parse_result {
  bool run = true;
  int exit_status = 0;
  std::string out_text;
  std::string err_text;
  server_settings settings;
};

extern const char* const USAGE_TEXT;

// Reads the options with getopt (GNU rules: options and operands may be mixed;
// getopt prints its own complaints on standard error). Starts a fresh scan, so
// it may be called more than once in a process.
parse_result parse_command_line(int argc, char** argv);

// atof's value truncated towards zero to 64 bits; NaN gives 0 and values beyond
// the 64-bit range saturate, where a plain cast would be undefined.
int64_t truncate_to_int64(double value);

}  // namespace quenna

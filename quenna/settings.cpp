#include "settings.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdlib>

namespace quenna {

const char* const USAGE_TEXT =
    "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
    "Usage:\t[-a listen address]\n"
    "\t[-p listen port (default: 1234)]\n"
    "\t[-f frequency to tune to [Hz]]\n"
    "\t[-g gain (default: 0 for auto)]\n"
    "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
    "\t[-d device index (default: 0)]\n";

int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

namespace {

// The low 32 bits of a 64-bit value, read as a signed 32-bit number.
int32_t low_32_bits(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

parse_result usage() {
  parse_result result;
  result.run = false;
  result.exit_status = 1;
  result.out_text = USAGE_TEXT;
  return result;
}

parse_result failure(std::string message) {
  parse_result result;
  result.run = false;
  result.exit_status = 1;
  result.err_text = std::move(message);
  return result;
}

}  // namespace

parse_result parse_command_line(int argc, char** argv) {
  parse_result result;
  server_settings& s = result.settings;
  std::string port_text = "1234";
  optind = 0;  // GNU getopt: 0 restarts the scan and re-reads POSIXLY_CORRECT
  int opt;
  while ((opt = getopt(argc, argv, "a:p:f:g:s:n:d:x")) != -1) {
    switch (opt) {
      case 'a':
        s.listen_address = optarg;
        break;
      case 'p':
        port_text = optarg;
        s.listen_port = std::atoi(optarg);
        break;
      case 'f':
        s.frequency = truncate_to_int64(std::atof(optarg));
        break;
      case 'g':
        s.gain = low_32_bits(truncate_to_int64(std::atof(optarg) * 10));
        break;
      case 's':
        s.sample_rate = low_32_bits(truncate_to_int64(std::atof(optarg)));
        break;
      case 'd':
        s.device_index = std::atoi(optarg);
        break;
      default:  // -n, -x, an unknown option or a missing argument
        return usage();
    }
  }
  // A listener that cannot listen where it was asked to is an error, never a
  // socket bound somewhere else.
  in_addr address{};
  if (inet_pton(AF_INET, s.listen_address.c_str(), &address) != 1) {
    return failure("Invalid listen address '" + s.listen_address +
                   "': a dotted IPv4 address is needed.\n");
  }
  if (s.listen_port < 1 || s.listen_port > 65535) {
    return failure("Invalid listen port '" + port_text + "': it must be 1..65535.\n");
  }
  return result;
}

}  // namespace quenna

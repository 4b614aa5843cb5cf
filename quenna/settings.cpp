#include "settings.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quenna {

const char* const USAGE_TEXT =
    "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
    "Usage:\t[-a listen address]\n"
    "\t[-p listen port (default: 1234)]\n"
    "\t[-f frequency to tune to [Hz]]\n"
    "\t[-g gain (default: 0 for auto)]\n"
    "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
    "\t[-d device index (default: 0)]\n"
    "\t[-N no conversion: pass the client's rate to the radio]\n";

const char* const VERSION_TEXT = "quenna " PROGRAM_VERSION "\n";

int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

bool read_integer(const char* text, long min, long max, long& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || v < min || v > max) return false;
  value = v;
  return true;
}

namespace {

// The decimal exponent of a suffix, or 0 for a character that is none.
int suffix_exponent(char c) {
  switch (c) {
    case 'k':
      return 3;
    case 'M':
      return 6;
    case 'G':
      return 9;
    default:
      return 0;
  }
}

// A number text strtod takes whole; non-finite values are no frequency or rate.
std::optional<double> read_number(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  if (end == start || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The number scaled by 10^exponent. A plain decimal gets the exponent
// appended, so "2.048M" is exactly 2048000 where 2.048 * 1e6 might land just
// below it and truncate to 2047999.
std::optional<double> scale_number(const std::string& number, int exponent) {
  if (exponent == 0) return read_number(number);
  if (number.find_first_not_of("+-.0123456789 \t") == std::string::npos) {
    return read_number(number + "e" + std::to_string(exponent));
  }
  const std::optional<double> v = read_number(number);
  if (!v) return std::nullopt;
  return *v * std::pow(10.0, exponent);
}

// The number part of a text and its suffix's exponent (0 without one).
std::pair<std::string, int> split_suffix(const std::string& text) {
  if (!text.empty()) {
    if (int e = suffix_exponent(text.back())) return {text.substr(0, text.size() - 1), e};
  }
  return {text, 0};
}

}  // namespace

bool read_scaled(const char* text, double& value) {
  const auto [number, exponent] = split_suffix(text);
  const std::optional<double> v = scale_number(number, exponent);
  if (!v || !std::isfinite(*v)) return false;
  value = *v;
  return true;
}

std::string outside_range_text(double hz) {
  // Whole Hz, truncated as the tuning is; %.0f also prints values beyond 64 bits.
  char text[400];
  std::snprintf(text, sizeof text,
                "Frequency %.0f Hz is outside the radio's range (1 MHz to 7.25 GHz)",
                std::trunc(hz));
  return text;
}

std::string suggest_frequency(const std::string& text) {
  auto [number, exponent] = split_suffix(text);
  // A frequency typed in MHz or GHz has no missing suffix: it is out of range.
  if (exponent >= 6) return "";
  number.erase(0, number.find_first_not_of(" \t"));
  for (char suffix : {'M', 'k', 'G'}) {
    const std::optional<double> v = scale_number(number, suffix_exponent(suffix));
    if (v && frequency_in_range(*v)) return number + suffix;
  }
  return "";
}

std::string gain_refusal_text(int32_t gain, const char* lna_error, const char* vga_error) {
  std::string refused;
  const std::string value = std::to_string(gain);
  if (lna_error) refused = "LNA gain " + value + " dB (" + lna_error + ")";
  if (vga_error) {
    if (!refused.empty()) refused += " and ";
    refused += "VGA gain " + value + " dB (" + vga_error + ")";
  }
  // -g 4.1 asks for 41: the server has always passed the tenths unchanged.
  // (Formatted, not concatenated: GCC 12 at -O3 reports a false -Wrestrict
  // overlap for a literal + std::string chain here.)
  const int32_t whole = gain / 10, tenth = gain % 10;
  char option[24];
  std::snprintf(option, sizeof option, "%s%d.%d", gain < 0 && whole == 0 ? "-" : "", whole,
                tenth < 0 ? -tenth : tenth);
  return "WARNING: The radio refused " + refused + " from -g " + std::string(option) +
         ", which gives both gains its value in tenths of dB; it accepts LNA 0 to 40 dB in steps "
         "of 8 and VGA 0 to 62 dB in steps of 2.\n";
}

namespace {

// The command line in two steps: scan_options collects the text each option
// was given (the last one counts, as options act in command-line order), and
// the readers below turn those texts into settings, one family of options
// each, and check them. To add an option: its letter in OPTION_STRING, a text
// in option_texts with a row in VALUE_OPTIONS, and its reading in its family.

constexpr const char* OPTION_STRING = "a:p:f:g:s:n:d:xhVN";
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

struct option_texts {
  std::optional<std::string> address, port, frequency, gain, sample_rate, device;
  std::optional<std::string> no_conversion;  // -N takes no value: "" when given
};

struct value_option {
  int letter;
  std::optional<std::string> option_texts::*text;
};

constexpr value_option VALUE_OPTIONS[] = {
    {'a', &option_texts::address},       {'p', &option_texts::port},
    {'f', &option_texts::frequency},     {'g', &option_texts::gain},
    {'s', &option_texts::sample_rate},   {'d', &option_texts::device},
    {'N', &option_texts::no_conversion},
};

parse_result answer(int status, std::string out, std::string err = "") {
  parse_result result;
  result.run = false;
  result.exit_status = status;
  result.out_text = std::move(out);
  result.err_text = std::move(err);
  return result;
}

// Collects the option texts. Help, version and refused options (-n, -x, an
// unknown option or a missing argument) answer at once, as they come.
std::optional<parse_result> scan_options(int argc, char** argv, option_texts& texts) {
  optind = 0;  // GNU getopt: 0 restarts the scan and re-reads POSIXLY_CORRECT
  int opt;
  while ((opt = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
    switch (opt) {
      case 'h':
        return answer(0, USAGE_TEXT);
      case 'V':
        return answer(0, VERSION_TEXT);
      default:
        break;
    }
    const value_option* found = nullptr;
    for (const value_option& v : VALUE_OPTIONS) {
      if (v.letter == opt) found = &v;
    }
    if (!found) return answer(1, USAGE_TEXT);
    texts.*(found->text) = optarg ? optarg : "";
  }
  return std::nullopt;
}

// Each reader returns the message that refuses its options, or "".
using option_reader = std::string (*)(const option_texts&, parse_result&);

// -a and -p: a listener that cannot listen where it was asked to is an error,
// never a socket bound somewhere else.
std::string read_listen_options(const option_texts& t, parse_result& r) {
  server_settings& s = r.settings;
  if (t.address) s.listen_address = *t.address;
  in_addr address{};
  if (inet_pton(AF_INET, s.listen_address.c_str(), &address) != 1) {
    return "Invalid listen address '" + s.listen_address + "': a dotted IPv4 address is needed.\n";
  }
  long port = s.listen_port;
  if (t.port && !read_integer(t.port->c_str(), 1, 65535, port)) {
    return "Invalid listen port '" + *t.port + "': it must be 1..65535.\n";
  }
  s.listen_port = static_cast<int>(port);
  return "";
}

// -f, -s and -g. The rate and the gain (in tenths of dB) are 32-bit values;
// one that does not fit is refused rather than wrapped.
std::string read_tuning_options(const option_texts& t, parse_result& r) {
  server_settings& s = r.settings;
  const std::string scaled_help = "a number, optionally followed by k, M or G, is needed.\n";
  double v = 0;
  if (t.frequency) {
    if (!read_scaled(t.frequency->c_str(), v)) {
      return "Invalid frequency '" + *t.frequency + "' for -f: " + scaled_help;
    }
    s.frequency = truncate_to_int64(v);
  }
  if (t.sample_rate) {
    if (!read_scaled(t.sample_rate->c_str(), v)) {
      return "Invalid sample rate '" + *t.sample_rate + "' for -s: " + scaled_help;
    }
    const double rate = std::trunc(v);
    if (rate < INT32_MIN || rate > INT32_MAX) {
      return "Invalid sample rate '" + *t.sample_rate + "' for -s: it is out of range.\n";
    }
    s.sample_rate = static_cast<int32_t>(rate);
  }
  if (t.no_conversion) s.convert_rates = false;
  if (t.gain) {
    const std::optional<double> gain = read_number(*t.gain);
    if (!gain) return "Invalid gain '" + *t.gain + "' for -g: a number of dB is needed.\n";
    const double tenths = std::trunc(*gain * 10);
    if (tenths < INT32_MIN || tenths > INT32_MAX) {
      return "Invalid gain '" + *t.gain + "' for -g: it is out of range.\n";
    }
    s.gain = static_cast<int32_t>(tenths);
  }
  return "";
}

// -d: "list", an index into the library's device list or a serial number (or
// its tail); which radio it names is found when the radio is opened.
std::string read_device_option(const option_texts& t, parse_result& r) {
  if (!t.device) return "";
  if (*t.device == "list") {
    r.list_devices = true;
    return "";
  }
  if (t.device->empty()) {
    return "Invalid device '' for -d: an index, a serial number or list is needed.\n";
  }
  r.settings.device = *t.device;
  long index = 0;
  if (read_integer(t.device->c_str(), 0, INT_MAX, index)) {
    r.settings.device_index = static_cast<int>(index);
  }
  return "";
}

// A frequency the radio cannot tune is almost always a missing or wrong
// suffix (-f 145.5 is 145 Hz): refuse it, naming what was probably meant.
std::string check_frequency_range(const option_texts& t, parse_result&) {
  if (!t.frequency) return "";
  double v = 0;
  read_scaled(t.frequency->c_str(), v);  // read_tuning_options accepted it
  if (frequency_in_range(v)) return "";
  std::string message = outside_range_text(v);
  const std::string suggestion = suggest_frequency(*t.frequency);
  if (suggestion.empty()) return message + ".\n";
  return message + "; did you mean " + suggestion + "?\n";
}

// In this order: the first refusal is the one reported.
constexpr option_reader READERS[] = {
    read_listen_options,
    read_tuning_options,
    read_device_option,
    check_frequency_range,
};

}  // namespace

parse_result parse_command_line(int argc, char** argv) {
  option_texts texts;
  if (std::optional<parse_result> early = scan_options(argc, argv, texts)) return *early;
  parse_result result;
  for (option_reader read : READERS) {
    std::string refusal = read(texts, result);
    if (!refusal.empty()) return answer(1, "", std::move(refusal));
  }
  return result;
}

}  // namespace quenna

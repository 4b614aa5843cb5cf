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

#include "quenna/rate_plan.h"

namespace quenna {

const char* const USAGE_TEXT =
    "quenna, an I/Q spectrum server for RTL2832 based DVB-T receivers\n\n"
    "Usage:\t[-a listen address]\n"
    "\t[-p listen port (default: 1234)]\n"
    "\t[-f frequency to tune to [Hz]]\n"
    "\t[-g gain (default: 0 for auto)]\n"
    "\t[-s samplerate in Hz (default: 2048000 Hz)]\n"
    "\t[-d device index (default: 0)]\n"
    "\t[-N no conversion: pass the client's rate to the radio]\n"
    "\t[-c clients served at once, each on its own channel (default: 1, at most 64)]\n"
    "\t[-w address:port of the live page, e.g. 127.0.0.1:8073 (default: off)]\n";

const char* const VERSION_TEXT = "quenna " PROGRAM_VERSION "\n";

bool read_integer(const char* text, long min, long max, long& value) {
  const common::number_reading r = common::read_number(text, common::number_kind::whole, min, max);
  if (r.status != common::number_status::ok) return false;
  value = static_cast<long>(r.value);
  return true;
}

std::string outside_range_text(double hz) {
  // Beyond 64 bits only through a client's command, which is 32 bits.
  const double whole = std::trunc(hz);
  const int64_t shown = std::isnan(whole)  ? 0
                        : whole >= 9.2e18  ? INT64_MAX
                        : whole <= -9.2e18 ? INT64_MIN
                                           : static_cast<int64_t>(whole);
  return common::outside_band_text(shown, RADIO_BAND);
}

std::string gain_refusal_reason(int32_t gain, const char* lna_error, const char* vga_error) {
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
  return "The radio refused " + refused + " from -g " + std::string(option) +
         ", which gives both gains its value in tenths of dB; it accepts LNA 0 to 40 dB in steps "
         "of 8 and VGA 0 to 62 dB in steps of 2.";
}

std::string gain_refusal_text(int32_t gain, const char* lna_error, const char* vga_error) {
  return "WARNING: " + gain_refusal_reason(gain, lna_error, vga_error) + "\n";
}

namespace {

// The command line in two steps: scan_options collects the text each option
// was given (the last one counts, as options act in command-line order), and
// the readers below turn those texts into settings, one family of options
// each, and check them. To add an option: its letter in OPTION_STRING, a text
// in option_texts with a row in VALUE_OPTIONS, and its reading in its family.

constexpr const char* OPTION_STRING = "a:p:f:g:s:n:d:c:w:xhVN";
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

struct option_texts {
  std::optional<std::string> address, port, frequency, gain, sample_rate, device, clients, web;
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
    {'N', &option_texts::no_conversion}, {'c', &option_texts::clients},
    {'w', &option_texts::web},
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

using common::number_kind;
using common::number_option;

// Any number at all: the radio's range is checked after, with a suggestion.
const number_option FREQUENCY_OPTION{
    'f', "frequency", number_kind::scaled, INT64_MIN, INT64_MAX, 0, nullptr, nullptr, &RADIO_BAND};
// 32-bit values, refused rather than wrapped; a rate is never negative. The
// gain is read in tenths of dB.
const number_option RATE_OPTION{'s', "sample rate", number_kind::scaled, 0, INT32_MAX};
const number_option GAIN_OPTION{'g',       "gain", number_kind::decimal,      INT32_MIN,
                                INT32_MAX, 1,      "a number of dB is needed"};

// -f, -s and -g.
std::string read_tuning_options(const option_texts& t, parse_result& r) {
  server_settings& s = r.settings;
  int64_t v = 0;
  std::string refused;
  if (t.frequency && !(refused = common::read_option(FREQUENCY_OPTION, *t.frequency, v)).empty())
    return refused;
  if (t.frequency) s.frequency = v;
  if (t.sample_rate && !(refused = common::read_option(RATE_OPTION, *t.sample_rate, v)).empty())
    return refused;
  if (t.sample_rate) s.sample_rate = static_cast<int32_t>(v);
  if (t.no_conversion) s.convert_rates = false;
  if (t.gain && !(refused = common::read_option(GAIN_OPTION, *t.gain, v)).empty()) return refused;
  if (t.gain) s.gain = static_cast<int32_t>(v);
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
  if (std::string refused = common::device_refusal(*t.device); !refused.empty()) return refused;
  r.settings.device = *t.device;
  long index = 0;
  if (read_integer(t.device->c_str(), 0, INT_MAX, index)) {
    r.settings.device_index = static_cast<int>(index);
  }
  return "";
}

// A frequency the radio cannot tune is almost always a missing or wrong
// suffix (-f 145.5 is 145 Hz): refuse it, naming what was probably meant.
std::string check_frequency_range(const option_texts& t, parse_result& r) {
  const int64_t hz = r.settings.frequency;
  if (!t.frequency || RADIO_BAND.holds(hz)) return "";
  return common::with_suggestion(common::outside_band_text(hz, RADIO_BAND),
                                 common::suggest_frequency(*t.frequency, RADIO_BAND));
}

const number_option CLIENTS_OPTION{'c', "client count", number_kind::whole, 1, MAX_CLIENTS};

// -c, and the capture it needs: with several clients the radio's rate is
// shared by all of them, so it is one the radio takes as it is.
std::string read_clients_option(const option_texts& t, parse_result& r) {
  server_settings& s = r.settings;
  int64_t v = 0;
  if (!t.clients) return "";
  if (std::string refused = common::read_option(CLIENTS_OPTION, *t.clients, v); !refused.empty())
    return refused;
  s.clients = static_cast<int>(v);
  return "";
}

// -w ADDRESS:PORT: a page that cannot be served where it was asked is an
// error at start-up, never a socket bound somewhere else.
std::string read_web_option(const option_texts& t, parse_result& r) {
  if (!t.web) return "";
  const std::string& text = *t.web;
  const std::string refusal = "Invalid page address '" + text +
                              "': -w takes a dotted IPv4 address and a port 1..65535, "
                              "as in 127.0.0.1:8073.\n";
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return refusal;
  const std::string address = text.substr(0, colon);
  in_addr parsed{};
  long port = 0;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 ||
      !read_integer(text.c_str() + colon + 1, 1, 65535, port))
    return refusal;
  r.settings.web_address = address;
  r.settings.web_port = static_cast<int>(port);
  return "";
}

// The shared capture (-c above 1, or -w) needs a rate the radio takes as it is.
std::string check_shared_rate(const option_texts&, parse_result& r) {
  const server_settings& s = r.settings;
  if (shared_capture(s) && (s.sample_rate < SHARED_MIN_RATE || s.sample_rate > SHARED_MAX_RATE)) {
    return "Invalid sample rate " + std::to_string(s.sample_rate) + " Hz for -c " +
           (s.clients > 1 ? std::to_string(s.clients) : std::string("1 with -w")) +
           ": the clients share one capture, which must be 2 to 20 MS/s.\n";
  }
  return "";
}

// A rate the server would refuse a client is no configuration to serve with.
std::string check_sample_rate(const option_texts&, parse_result& r) {
  const server_settings& s = r.settings;
  const uint32_t rate = static_cast<uint32_t>(s.sample_rate);  // never negative here
  const rate_plan plan = plan_rate(rate, s.convert_rates);
  return plan.accepted ? "" : describe_rate(rate, plan).refusal;
}

// In this order: the first refusal is the one reported.
constexpr option_reader READERS[] = {
    read_listen_options, read_tuning_options, read_device_option, check_frequency_range,
    check_sample_rate,   read_clients_option, read_web_option,    check_shared_rate,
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

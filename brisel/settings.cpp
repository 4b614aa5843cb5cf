#include "settings.h"

#include <getopt.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "demodulators.h"

namespace brisel {

namespace {

constexpr int OUTPUT_OVERSAMPLING_WARN = 4;
constexpr int OUTPUT_OVERSAMPLING_MAX = 16;  // entries of the buffer_multiple table
// Below this the input oversampling exceeds 256 and no longer fits the FIR weights.
constexpr int64_t MIN_SAMPLE_RATE = 3907;
constexpr uint64_t MAX_CAPTURE_RATE = 20000000;

const char USAGE_TEXT[] =
    "brisel, a simple narrow band FM demodulator for the HackRF\n\n"
    "Use:\tbrisel -f freq [-options] [filename]\n"
    "\t-f frequency_to_tune_to [Hz]\n"
    "\t (use multiple -f for scanning, requires squelch)\n"
    "\t (ranges supported, -f 118M:137M:25k)\n"
    "\t[-s sample_rate (default: 24k)]\n"
    "\t[-g tuner_vga_gain (0-62) (default: 24)]\n"
    "\t[-p tuner_lna_gain (0,8,16,24,32,40) (default: 24)]\n"
    "\t[-a tuner_amp (default: off)]\n"
    "\t[-d device_index or serial_number (default: 0; 'list' shows the radios)]\n"
    "\t (-d tcp:host:port reads from a server of the dongle protocol)\n"
    "\t[-l squelch_level (default: 0/off)]\n"
    "\t[-o oversampling (default: 1, 4 recommended)]\n"
    "\t[-E sets lower edge tuning (default: center)]\n"
    "\t[-N enables NBFM mode (default: on)]\n"
    "\t[-W enables WBFM mode (default: off)]\n"
    "\t (-N -s 170k -o 4 -A fast -r 32k -l 0 -D)\n"
    "\t[-B enables the broadcast FM receiver (default: off)]\n"
    "\t (-s 170k -o 4 -r 48k -l 0, exact angle, real filters; -r 8k to 96k)\n"
    "\t[-S decodes stereo with -B (default: mono)]\n"
    "\t[-e 50|75 de-emphasis time constant in us with -B (default: 50)]\n"
    "\t[-P demodulates every channel at once from one capture (default: scan)]\n"
    "\t (up to 1280 channels; -l optional: without it every channel is open)\n"
    "\t[-O pattern writes one file per channel with -P, %f the frequency in Hz]\n"
    "\t (-O air-%f.raw; without -O the open channels are mixed into one output)\n"
    "\t[-h, --help shows this text; -V, --version the version]\n"
    "\tfilename (a '-' dumps samples to stdout)\n"
    "\t (omitting the filename also uses stdout)\n\n"
    "Experimental options:\n"
    "\t[-r output_rate (default: same as -s)]\n"
    "\t[-t squelch_delay (default: 20)]\n"
    "\t (+values will mute/scan, -values will exit)\n"
    "\t[-w settle_time after a hop, in ms (default: 0; 300 with -d tcp:)]\n"
    "\t[-M enables AM mode (default: off)]\n"
    "\t[-L enables LSB mode (default: off)]\n"
    "\t[-U enables USB mode (default: off)]\n"
    "\t[-R enables raw mode (default: off, 2x16 bit output)]\n"
    "\t[-F enables high quality FIR (default: off/square)]\n"
    "\t[-D enables de-emphasis (default: off)]\n"
    "\t[-C enables DC blocking of output (default: off)]\n"
    "\t[-A std/fast/lut choose atan math (default: std)]\n\n"
    "Produces signed 16 bit ints, use Sox or aplay to hear them.\n"
    "\tbrisel ... - | play -t raw -r 24k -es -b 16 -c 1 -V1 -\n"
    "\t             | aplay -r 24k -f S16_LE -t raw -c 1\n"
    "\t  -s 22.5k - | multimon -t raw /dev/stdin\n\n";

using common::number_kind;
using common::number_option;
using common::number_status;

// The radio's band as its messages show it, and the part of it that a
// channel entry (32 bits) holds, where a suggested suffix must land.
constexpr common::band RADIO_BAND{RADIO_MIN_FREQUENCY, RADIO_MAX_FREQUENCY};
constexpr common::band CHANNEL_BAND{RADIO_MIN_FREQUENCY, UINT32_MAX};

parse_result failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
parse_result failure(const char* format, ...) {
  // Measured first, so a long echoed value never cuts the line or its newline.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  parse_result r;
  r.status = parse_status::error;
  r.message.resize(length > 0 ? static_cast<size_t>(length) : 0);
  std::vsnprintf(r.message.data(), r.message.size() + 1, format, again);
  va_end(again);
  return r;
}

parse_result usage() {
  parse_result r;
  r.status = parse_status::usage;
  return r;
}

}  // namespace

void reset_receiver_state(receiver_settings& s) {
  // The record is plain data and about 7 MB: clear it in place, never through
  // a temporary that would live on the stack.
  std::memset(&s, 0, sizeof s);
  s.demodulator = demodulate_fm;
  s.sample_rate = DEFAULT_SAMPLE_RATE;
  s.squelch_delay = DEFAULT_SQUELCH_DELAY;
  s.output_oversampling = 1;
  s.output_rate = -1;
  s.broadcast.tau_us = 50;
}

range_status add_channel_range(receiver_settings& s, const char* text) {
  const char* first = std::strchr(text, ':');
  const char* second = first ? std::strchr(first + 1, ':') : nullptr;
  if (!second) return range_status::malformed;
  const std::string_view pieces[] = {std::string_view(text, first),
                                     std::string_view(first + 1, second), second + 1};
  int64_t values[3] = {};
  bool beyond = false;
  for (int i = 0; i < 3; ++i) {
    const common::number_reading r =
        common::read_number(pieces[i], number_kind::scaled, INT64_MIN, INT64_MAX);
    if (r.status == number_status::not_a_number) return range_status::not_a_number;
    beyond = beyond || r.status == number_status::out_of_range;
    values[i] = r.value;
  }
  if (beyond) return range_status::out_of_range;
  const int64_t start = values[0], stop = values[1], step = values[2];
  if (start < 0 || start > UINT32_MAX || stop < 0 || stop > UINT32_MAX)
    return range_status::out_of_range;
  // 64-bit running value: it never wraps, so the range ends at the last value
  // not above stop. A zero or negative step never passes stop and fills the
  // list, which then ends the run as too many channels; a falling value is held
  // at 0 so that every entry is still a frequency.
  for (int64_t value = start; value <= stop && s.channel_count < CHANNEL_ENTRIES;) {
    s.channels[s.channel_count++] = static_cast<uint32_t>(value);
    if (step > stop - value) break;
    value = std::max<int64_t>(value + step, 0);
  }
  return range_status::ok;
}

bool in_radio_range(int64_t hz) {
  return hz >= RADIO_MIN_FREQUENCY && hz <= RADIO_MAX_FREQUENCY;
}

std::string out_of_band_message(int64_t hz, const char* text) {
  return common::with_suggestion(common::outside_band_text(hz, RADIO_BAND),
                                 common::suggest_frequency(text, CHANNEL_BAND));
}

void print_usage() {
  std::fputs(USAGE_TEXT, stderr);
  std::exit(1);
}

namespace {

// A value the run cannot use, kept until every option is read: a later option
// that sets the same value again replaces it (options act in command-line
// order), and the checks that the command line makes of a complete set of
// options (a frequency, the channel count, the squelch level for scanning)
// speak first.
struct refusal {
  int order = 0;  // 0 = none; otherwise the option's place on the command line
  std::string message;
  bool usage = false;  // answered with the usage text instead of a message
};

enum refused_value {
  FREQUENCY,
  SAMPLE_RATE,
  SQUELCH_LEVEL,
  OVERSAMPLING,
  SQUELCH_DELAY,
  OUTPUT_RATE,
  EMPHASIS,
  ATAN_MATH,
  VGA_GAIN,
  LNA_GAIN,
  AMPLIFIER,
  SETTLE_TIME,
  REFUSED_COUNT
};

// What the option handlers share while the command line is read.
struct option_context {
  receiver_settings& s;
  radio_settings& radio;
  std::FILE* messages;
  refusal refused[REFUSED_COUNT];
  int options_read = 0;
  bool emphasis_given = false;  // -e, which only -B uses
  bool parallel = false;        // -P
  bool pattern_given = false;   // -O
  output_pattern pattern;
};

// The message is one line, ending in '\n'.
void refuse(option_context& c, refused_value what, std::string message) {
  refusal& r = c.refused[what];
  if (what == FREQUENCY && r.order != 0) return;  // every -f adds: the first bad one is told
  r.order = c.options_read;
  r.message = std::move(message);
}

void accept(option_context& c, refused_value what) {
  c.refused[what] = refusal{};
}

// An option's handler gets the option letter and its value (nullptr for an
// option without one); a result ends the parsing at once.
using option_result = std::optional<parse_result>;
using option_handler = option_result (*)(option_context&, int letter, const char* value);

// Any number at all: the radio's band and the channel entry are checked after.
const number_option FREQUENCY_OPTION{'f',       "frequency", number_kind::scaled,
                                     INT64_MIN, INT64_MAX,   0,
                                     nullptr,   nullptr,     &CHANNEL_BAND};

// Channels: -f, a frequency or a start:stop:step range. A frequency the radio
// cannot tune is almost always a missing or mistyped suffix (-f 145.5 is 145
// Hz): the message names the frequency read and, where one exists, the user's
// number with the suffix that puts it in range.
option_result read_frequency(option_context& c, int, const char* value) {
  receiver_settings& s = c.s;
  if (s.channel_count >= CHANNEL_ENTRIES) return {};
  if (std::strchr(value, ':')) {
    const int32_t before = s.channel_count;
    range_status added = add_channel_range(s, value);
    const std::string named = "Invalid frequency range '" + common::echoed(value) + "' for -f: ";
    if (added == range_status::malformed) {
      refuse(c, FREQUENCY, "");
      if (c.refused[FREQUENCY].order == c.options_read) c.refused[FREQUENCY].usage = true;
    }
    if (added == range_status::not_a_number)
      refuse(
          c, FREQUENCY,
          named + "start:stop:step, each a number optionally followed by k, M or G, is needed.\n");
    if (added == range_status::out_of_range)
      refuse(c, FREQUENCY, named + "its bounds must be 0 to 4294967295 Hz.\n");
    // The start is told: channels only rise from it (a falling range fills the
    // list and ends as too many channels), and the stop fits 32 bits, below the
    // radio's top.
    if (s.channel_count > before && !in_radio_range(s.channels[before])) {
      const std::string start(value, std::strchr(value, ':'));
      refuse(c, FREQUENCY, out_of_band_message(s.channels[before], start.c_str()));
    }
    return {};
  }
  // A refused frequency still counts as a channel given, as it would without
  // the check; the run ends before any channel is tuned.
  int64_t hz = 0;
  uint32_t frequency = 0;
  if (std::string refused = common::read_option(FREQUENCY_OPTION, value, hz); !refused.empty())
    refuse(c, FREQUENCY, std::move(refused));
  else if (!in_radio_range(hz))
    refuse(c, FREQUENCY, out_of_band_message(hz, value));
  else if (hz > UINT32_MAX)
    refuse(c, FREQUENCY,
           "Invalid frequency '" + common::echoed(value) +
               "' for -f: brisel tunes up to 4294967295 Hz.\n");
  else
    frequency = static_cast<uint32_t>(hz);
  s.channels[s.channel_count++] = frequency;
  return {};
}

// Rates and levels that are one 32-bit field each, read with or without a
// suffix; fractions are truncated toward zero. A refused value may leave a
// stand-in that keeps the later checks from asking for what was given.
struct field_option {
  number_option number;
  int32_t receiver_settings::*field;
  refused_value slot;
  std::optional<int32_t> on_refusal;
};

const field_option FIELD_OPTIONS[] = {
    // 0 is no rate, as if none were given.
    {{'r', "output rate", number_kind::scaled, 0, INT32_MAX},
     &receiver_settings::output_rate,
     OUTPUT_RATE,
     {}},
    // Not 0 when refused: a level was given, so scanning does not ask for one.
    {{'l', "squelch level", number_kind::decimal, INT32_MIN, INT32_MAX},
     &receiver_settings::squelch_level,
     SQUELCH_LEVEL,
     1},
    // 0 when refused: outside 1..16 as well.
    {{'o', "oversampling", number_kind::decimal, INT32_MIN, INT32_MAX},
     &receiver_settings::output_oversampling,
     OVERSAMPLING,
     0},
};

// The option's value, or the refusal kept for it; true when read.
bool read_into(option_context& c, const number_option& n, refused_value slot, const char* value,
               int64_t& out) {
  std::string refused = common::read_option(n, value, out);
  if (refused.empty()) {
    accept(c, slot);
    return true;
  }
  refuse(c, slot, std::move(refused));
  return false;
}

option_result read_number(option_context& c, int letter, const char* value) {
  for (const field_option& f : FIELD_OPTIONS) {
    if (f.number.letter != letter) continue;
    int64_t v = 0;
    if (read_into(c, f.number, f.slot, value, v)) {
      c.s.*f.field = static_cast<int32_t>(v);
    } else if (f.on_refusal) {
      c.s.*f.field = *f.on_refusal;
    }
  }
  return {};
}

option_result read_sample_rate(option_context& c, int, const char* value) {
  const number_option rate{'s', "sample rate", number_kind::scaled, 0, UINT32_MAX};
  int64_t v = 0;
  if (read_into(c, rate, SAMPLE_RATE, value, v)) c.s.sample_rate = static_cast<uint32_t>(v);
  return {};
}

// The warning lets the run go on; a text that is no number is refused instead.
option_result read_oversampling(option_context& c, int letter, const char* value) {
  read_number(c, letter, value);
  const int32_t o = c.s.output_oversampling;
  if (c.refused[OVERSAMPLING].order == 0 && (o < 1 || o > OUTPUT_OVERSAMPLING_WARN))
    std::fprintf(c.messages, "Oversample must be between 1 and %i\n", OUTPUT_OVERSAMPLING_WARN);
  return {};
}

option_result read_squelch_delay(option_context& c, int, const char* value) {
  // The magnitude is stored, so -2147483648 does not fit.
  const number_option delay_option{'t', "squelch delay", number_kind::decimal, -INT32_MAX,
                                   INT32_MAX};
  int64_t delay = 0;
  if (!read_into(c, delay_option, SQUELCH_DELAY, value, delay)) return {};
  // The truncated value decides: -0.5 is a delay of 0 that does not exit.
  if (delay < 0) c.s.exit_on_squelch = 1;
  c.s.squelch_delay = static_cast<int32_t>(delay < 0 ? -delay : delay);
  return {};
}

// Radio settings: the gains and the amplifier, whole numbers handed to the
// radio as given.
struct radio_option {
  number_option number;
  int radio_settings::*field;
  refused_value slot;
  bool radio_settings::*given;
};

const radio_option RADIO_OPTIONS[] = {
    {{'g', "VGA gain", number_kind::whole, INT_MIN, INT_MAX},
     &radio_settings::vga_gain,
     VGA_GAIN,
     &radio_settings::vga_given},
    {{'p', "LNA gain", number_kind::whole, INT_MIN, INT_MAX},
     &radio_settings::lna_gain,
     LNA_GAIN,
     &radio_settings::lna_given},
    {{'a', "amplifier setting", number_kind::whole, INT_MIN, INT_MAX},
     &radio_settings::amp_enable,
     AMPLIFIER,
     &radio_settings::amp_given},
};

option_result read_radio_setting(option_context& c, int letter, const char* value) {
  for (const radio_option& r : RADIO_OPTIONS) {
    if (r.number.letter != letter) continue;
    int64_t v = 0;
    if (read_into(c, r.number, r.slot, value, v)) c.radio.*r.field = static_cast<int>(v);
    c.radio.*r.given = true;
  }
  return {};
}

// -w: how long after a hop the squelch waits before it judges the new channel,
// in whole milliseconds; a minute is far beyond any server's delay.
option_result read_settle_time(option_context& c, int, const char* value) {
  const number_option settle_option{'w', "settle time", number_kind::decimal, 0, 60000};
  int64_t ms = 0;
  if (read_into(c, settle_option, SETTLE_TIME, value, ms))
    c.radio.settle_ms = static_cast<int32_t>(ms);
  return {};
}

// Switches that only ever set their flag.
struct flag_option {
  char letter;
  int32_t receiver_settings::*field;
};

const flag_option FLAG_OPTIONS[] = {
    {'E', &receiver_settings::lower_edge},
    {'F', &receiver_settings::use_fir},
    {'D', &receiver_settings::deemphasis},
    {'C', &receiver_settings::dc_blocking},
};

option_result set_flag(option_context& c, int letter, const char*) {
  for (const flag_option& f : FLAG_OPTIONS)
    if (f.letter == letter) c.s.*f.field = 1;
  return {};
}

// Modes: the demodulator, the wide-band preset and the angle method.
struct mode_option {
  char letter;
  demodulator_fn demodulator;
};

const mode_option MODE_OPTIONS[] = {
    {'N', demodulate_fm},  {'M', demodulate_am},  {'L', demodulate_lsb},
    {'U', demodulate_usb}, {'R', demodulate_raw},
};

option_result set_demodulator(option_context& c, int letter, const char*) {
  for (const mode_option& m : MODE_OPTIONS)
    if (m.letter == letter) c.s.demodulator = m.demodulator;
  return {};
}

option_result set_wide_band(option_context& c, int, const char*) {
  receiver_settings& s = c.s;
  s.sample_rate = 170000;
  s.demodulator = demodulate_fm;
  s.output_rate = 32000;
  s.atan_math = ATAN_FAST;
  s.output_oversampling = 4;
  s.deemphasis = 1;
  s.squelch_level = 0;
  c.radio.wide_band = true;
  accept(c, SAMPLE_RATE);
  accept(c, OUTPUT_RATE);
  accept(c, OVERSAMPLING);
  accept(c, SQUELCH_LEVEL);
  return {};
}

// The broadcast receiver: a preset like -W, on the capture rate of -W, with its
// own chain; -S and -e are its settings.
option_result set_broadcast(option_context& c, int, const char*) {
  receiver_settings& s = c.s;
  s.sample_rate = 170000;
  s.output_oversampling = 4;
  s.output_rate = BROADCAST_OUTPUT_RATE;
  s.squelch_level = 0;
  s.demodulator = demodulate_broadcast;
  accept(c, SAMPLE_RATE);
  accept(c, OUTPUT_RATE);
  accept(c, OVERSAMPLING);
  accept(c, SQUELCH_LEVEL);
  return {};
}

option_result set_stereo(option_context& c, int, const char*) {
  c.s.broadcast.stereo = 1;
  return {};
}

option_result read_emphasis(option_context& c, int, const char* value) {
  c.emphasis_given = true;
  // Whole-string comparisons, as for -A; the two time constants in use.
  if (std::strcmp(value, "50") == 0 || std::strcmp(value, "75") == 0) {
    c.s.broadcast.tau_us = std::atoi(value);
    accept(c, EMPHASIS);
  } else {
    refuse(c, EMPHASIS,
           "De-emphasis must be 50 or 75 (microseconds): " + common::echoed(value) + "\n");
  }
  return {};
}

option_result set_atan_math(option_context& c, int, const char* value) {
  // Whole-string comparisons; any other name is refused.
  if (std::strcmp(value, "std") == 0) {
    c.s.atan_math = ATAN_STD;
  } else if (std::strcmp(value, "fast") == 0) {
    c.s.atan_math = ATAN_FAST;
  } else if (std::strcmp(value, "lut") == 0) {
    c.s.atan_math = ATAN_LUT;
  } else {
    refuse(c, ATAN_MATH,
           "Invalid angle method '" + common::echoed(value) +
               "' for -A: std, fast or lut is needed.\n");
    return {};
  }
  accept(c, ATAN_MATH);
  return {};
}

// -d: "list" is answered at once, like help; an index or a serial number (its
// tail) names the radio to open, checked against the radios found once the
// library is up; "tcp:HOST:PORT" names a server, whose address the network
// source reads when it opens; anything else is refused at once, like an empty
// name.
option_result choose_radio(option_context& c, int, const char* value) {
  if (std::strcmp(value, "list") == 0) {
    parse_result r;
    r.status = parse_status::list_devices;
    return r;
  }
  if (std::strncmp(value, "tcp:", 4) == 0) {
    c.radio.device = value;
    return {};
  }
  if (std::string refused = common::device_refusal(value); !refused.empty())
    return failure("%s", refused.c_str());
  c.radio.device = value;
  return {};
}

option_result set_parallel(option_context& c, int, const char*) {
  c.parallel = true;
  return {};
}

// -O: a pattern that cannot name distinct files is refused at once.
option_result read_output_pattern(option_context& c, int, const char* value) {
  std::string error;
  if (!parse_output_pattern(value, c.pattern, error)) return failure("%s", error.c_str());
  c.pattern_given = true;
  return {};
}

option_result answer_usage(option_context&, int, const char*) {
  return usage();
}

// Questions about the program itself: answered at once, whatever follows.
option_result answer_help(option_context&, int, const char*) {
  parse_result r;
  r.status = parse_status::answer;
  r.message = USAGE_TEXT;
  return r;
}

option_result answer_version(option_context&, int, const char*) {
  parse_result r;
  r.status = parse_status::answer;
  r.message = "brisel " PROGRAM_VERSION "\n";
  return r;
}

// Every option of the command line, in families. The getopt option strings
// are built from this table, so a new option is one row and its handler.
struct option_entry {
  char letter;
  const char* long_name;  // nullptr: a letter only
  bool takes_value;
  option_handler handle;
};

const option_entry OPTIONS[] = {
    // channels and rates
    {'f', nullptr, true, read_frequency},
    {'s', nullptr, true, read_sample_rate},
    {'r', nullptr, true, read_number},
    {'o', nullptr, true, read_oversampling},
    // squelch
    {'l', nullptr, true, read_number},
    {'t', nullptr, true, read_squelch_delay},
    {'w', nullptr, true, read_settle_time},
    // radio
    {'g', nullptr, true, read_radio_setting},
    {'p', nullptr, true, read_radio_setting},
    {'a', nullptr, true, read_radio_setting},
    {'d', nullptr, true, choose_radio},
    {'b', nullptr, true, answer_usage},
    // switches
    {'E', nullptr, false, set_flag},
    {'F', nullptr, false, set_flag},
    {'D', nullptr, false, set_flag},
    {'C', nullptr, false, set_flag},
    // modes
    {'N', nullptr, false, set_demodulator},
    {'M', nullptr, false, set_demodulator},
    {'L', nullptr, false, set_demodulator},
    {'U', nullptr, false, set_demodulator},
    {'R', nullptr, false, set_demodulator},
    {'W', nullptr, false, set_wide_band},
    {'B', nullptr, false, set_broadcast},
    {'S', nullptr, false, set_stereo},
    {'e', nullptr, true, read_emphasis},
    {'A', nullptr, true, set_atan_math},
    // every channel at once
    {'P', nullptr, false, set_parallel},
    {'O', nullptr, true, read_output_pattern},
    // the program itself
    {'h', "help", false, answer_help},
    {'V', "version", false, answer_version},
};

// The letters for getopt and, for the rows that have one, the long names.
struct option_strings {
  std::string letters;
  std::vector<option> long_options;
};

option_strings option_strings_for_table() {
  option_strings o;
  for (const option_entry& e : OPTIONS) {
    o.letters += e.letter;
    if (e.takes_value) o.letters += ':';
    if (e.long_name)
      o.long_options.push_back(
          {e.long_name, e.takes_value ? required_argument : no_argument, nullptr, e.letter});
  }
  o.long_options.push_back({nullptr, 0, nullptr, 0});
  return o;
}

const option_entry* find_option(int letter) {
  for (const option_entry& o : OPTIONS)
    if (o.letter == letter) return &o;
  return nullptr;
}

// The checks of a complete command line, with the product of the rate and the
// output oversampling as it would be in 32 bits.
option_result check_command_line(option_context& c) {
  receiver_settings& s = c.s;
  if (s.channel_count == 0 && c.refused[FREQUENCY].order == 0)
    return failure("Please specify a frequency.\n");
  if (c.parallel) {
    // Every channel is judged on its own: no squelch level is needed, and
    // the plan refuses a list no capture holds (before the radio is touched).
    if (s.channel_count > MAX_PARALLEL_CHANNELS)
      return failure("Too many channels, maximum %i with -P.\n", MAX_PARALLEL_CHANNELS);
    if (s.channel_count > 1) s.exit_on_squelch = 0;
    return {};
  }
  if (c.pattern_given) return failure("One file per channel (-O) needs -P.\n");
  if (s.channel_count >= MAX_CHANNELS)
    return failure("Too many channels, maximum %i.\n", MAX_CHANNELS);
  if (s.channel_count > 1) {
    if (s.squelch_level == 0)
      return failure(
          "Please specify a squelch level.  Required for scanning multiple frequencies.\n");
    s.exit_on_squelch = 0;  // a scanner never ends on squelch
  }
  return {};
}

// What the broadcast receiver's filters are built for; -S and -e belong to it.
option_result check_broadcast(option_context& c, uint32_t multiplex_rate) {
  const receiver_settings& s = c.s;
  if (s.demodulator != demodulate_broadcast) {
    if (s.broadcast.stereo) return failure("Stereo (-S) needs the broadcast receiver (-B).\n");
    if (c.emphasis_given) return failure("De-emphasis (-e) needs the broadcast receiver (-B).\n");
    return {};
  }
  if (multiplex_rate < BROADCAST_MIN_MULTIPLEX_RATE ||
      multiplex_rate > BROADCAST_MAX_MULTIPLEX_RATE)
    return failure("The broadcast receiver needs a sample rate from %i to %i Hz.\n",
                   BROADCAST_MIN_MULTIPLEX_RATE, BROADCAST_MAX_MULTIPLEX_RATE);
  if (s.output_rate < BROADCAST_MIN_OUTPUT_RATE || s.output_rate > BROADCAST_MAX_OUTPUT_RATE)
    return failure("The broadcast receiver needs an output rate from %i to %i Hz.\n",
                   BROADCAST_MIN_OUTPUT_RATE, BROADCAST_MAX_OUTPUT_RATE);
  return {};
}

// The values the run cannot work with, the first refused one on the command
// line first. rate is the sample rate times the output oversampling in 64 bits.
option_result check_values(option_context& c, uint64_t rate) {
  const receiver_settings& s = c.s;
  const refusal* first = nullptr;
  for (const refusal& r : c.refused) {
    if (r.order != 0 && (first == nullptr || r.order < first->order)) first = &r;
  }
  if (first != nullptr) return first->usage ? usage() : failure("%s", first->message.c_str());
  // The channel entry holds the wide-band offset as well (32 bits).
  if (c.radio.wide_band && s.channels[0] > UINT32_MAX - WIDE_BAND_OFFSET)
    return failure("Frequency out of range: %u Hz plus the wide-band offset of %u Hz\n",
                   s.channels[0], WIDE_BAND_OFFSET);
  if (s.output_oversampling < 1 || s.output_oversampling > OUTPUT_OVERSAMPLING_MAX)
    return failure("Output oversampling must be between 1 and %i.\n", OUTPUT_OVERSAMPLING_MAX);
  if (rate > UINT32_MAX)
    return failure("Sample rate times output oversampling must not exceed %u Hz.\n", UINT32_MAX);
  // The radio captures at 2 to 20 MS/s; the capture rate is this product once
  // it exceeds 1 MHz, and at most 2 MHz below.
  if (rate > MAX_CAPTURE_RATE)
    return failure(
        "Sample rate times output oversampling must not exceed %u Hz: the radio takes 2 to 20 "
        "MS/s.\n",
        static_cast<unsigned>(MAX_CAPTURE_RATE));
  if (rate < MIN_SAMPLE_RATE)
    return failure("Sample rate times output oversampling must be at least %i Hz.\n",
                   static_cast<int>(MIN_SAMPLE_RATE));
  // The rate reducer averages whole runs of demodulated samples: it cannot
  // produce more samples than it receives.
  const uint32_t demodulation_rate = s.sample_rate / static_cast<uint32_t>(s.output_oversampling);
  if (s.output_rate > 0 && static_cast<uint32_t>(s.output_rate) > demodulation_rate)
    return failure("Output rate must not exceed the sample rate of %u Hz.\n", demodulation_rate);
  return check_broadcast(c, demodulation_rate);
}

}  // namespace

parse_result parse_command_line(receiver_settings& s, radio_settings& radio, int argc, char** argv,
                                std::FILE* messages) {
  option_context c{s, radio, messages, {}, 0, false, false, false, {}};
  const option_strings options = option_strings_for_table();
  int opt;
  while ((opt = getopt_long(argc, argv, options.letters.c_str(), options.long_options.data(),
                            nullptr)) != -1) {
    ++c.options_read;
    const option_entry* entry = find_option(opt);
    if (entry == nullptr) return usage();  // getopt has said what it did not know
    if (option_result stop = entry->handle(c, opt, optarg)) return *stop;
  }

  const uint64_t rate =
      static_cast<uint64_t>(s.sample_rate) * static_cast<uint32_t>(s.output_oversampling);
  s.sample_rate = static_cast<uint32_t>(rate);
  if (option_result stop = check_command_line(c)) return *stop;
  if (option_result stop = check_values(c, rate)) return *stop;

  parse_result r;
  r.output_name = optind < argc ? argv[optind] : "-";
  if (c.pattern_given && optind < argc)
    return failure("-O names one file per channel: give no output file ('%s') with it.\n",
                   common::echoed(argv[optind]).c_str());
  r.parallel = c.parallel;
  r.per_channel_files = c.pattern_given;
  r.pattern = std::move(c.pattern);
  return r;
}

}  // namespace brisel

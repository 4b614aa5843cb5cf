#include "settings.h"

#include <getopt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "am.h"
#include "fm.h"
#include "stages.h"

namespace brisel {

namespace {

constexpr int OUTPUT_OVERSAMPLING_WARN = 4;
constexpr int OUTPUT_OVERSAMPLING_MAX = 16;  // entries of the buffer_multiple table
// Below this the input oversampling exceeds 256 and no longer fits the FIR weights.
constexpr int64_t MIN_SAMPLE_RATE = 3907;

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
    "\t[-l squelch_level (default: 0/off)]\n"
    "\t[-o oversampling (default: 1, 4 recommended)]\n"
    "\t[-E sets lower edge tuning (default: center)]\n"
    "\t[-N enables NBFM mode (default: on)]\n"
    "\t[-W enables WBFM mode (default: off)]\n"
    "\t (-N -s 170k -o 4 -A fast -r 32k -l 0 -D)\n"
    "\tfilename (a '-' dumps samples to stdout)\n"
    "\t (omitting the filename also uses stdout)\n\n"
    "Experimental options:\n"
    "\t[-r output_rate (default: same as -s)]\n"
    "\t[-t squelch_delay (default: 20)]\n"
    "\t (+values will mute/scan, -values will exit)\n"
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

// Truncation toward zero, refusing what does not fit (NaN and infinities too):
// a double outside the target range has no defined integer value.
bool to_int64(double v, int64_t& out) {
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

bool to_int32(double v, int32_t& out) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A frequency or rate that must fit an unsigned 32-bit field as it is.
bool to_uint32(double v, uint32_t& out) {
  int64_t wide = 0;
  if (!to_int64(v, wide) || wide < 0 || wide > UINT32_MAX) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

parse_result failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
parse_result failure(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  parse_result r;
  r.status = parse_status::error;
  r.message = line;
  return r;
}

parse_result usage() {
  parse_result r;
  r.status = parse_status::usage;
  return r;
}

}  // namespace

void reset_receiver_state(receiver_state& s) {
  // The record is plain data and about 7 MB: clear it in place, never through
  // a temporary that would live on the stack.
  std::memset(&s, 0, sizeof s);
  s.demodulator = demodulate_fm;
  s.sample_rate = DEFAULT_SAMPLE_RATE;
  s.squelch_delay = DEFAULT_SQUELCH_DELAY;
  s.output_oversampling = 1;
  s.output_rate = -1;
}

// "1k" reads 1000, but a suffixed text whose scaled value is exactly 1 is read
// again without its suffix, so "0.001k" gives 0.001. The multiplication is done
// in double precision before any truncation: "1.001M" is 1000999.9999999999.
double parse_scaled(const char* text) {
  size_t length = std::strlen(text);
  if (length > 0) {
    double scale = 0.0;
    switch (text[length - 1]) {
      case 'G':
        scale = 1e9;
        break;
      case 'M':
        scale = 1e6;
        break;
      case 'k':
        scale = 1e3;
        break;
      default:
        break;
    }
    if (scale != 0.0) {
      std::string number(text, length - 1);
      double value = std::atof(number.c_str()) * scale;
      if (value != 1.0) return value;
    }
  }
  return std::atof(text);
}

range_status add_channel_range(receiver_state& s, const char* text) {
  const char* first = std::strchr(text, ':');
  const char* second = first ? std::strchr(first + 1, ':') : nullptr;
  if (!second) return range_status::malformed;
  std::string start_text(text, first);
  std::string stop_text(first + 1, second);
  int64_t start = 0, stop = 0, step = 0;
  if (!to_int64(parse_scaled(start_text.c_str()), start) ||
      !to_int64(parse_scaled(stop_text.c_str()), stop) || !to_int64(parse_scaled(second + 1), step))
    return range_status::out_of_range;
  if (start < 0 || start > UINT32_MAX || stop < 0 || stop > UINT32_MAX)
    return range_status::out_of_range;
  // 64-bit running value: it never wraps, so the range ends at the last value
  // not above stop. A zero or negative step never passes stop and fills the
  // list, which then ends the run as too many channels; a falling value is held
  // at 0 so that every entry is still a frequency.
  for (int64_t value = start; value <= stop && s.channel_count < MAX_CHANNELS;) {
    s.channels[s.channel_count++] = static_cast<uint32_t>(value);
    if (step > stop - value) break;
    value = std::max<int64_t>(value + step, 0);
  }
  return range_status::ok;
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
  REFUSED_COUNT
};

}  // namespace

parse_result parse_command_line(receiver_state& s, radio_settings& radio, int argc, char** argv,
                                std::FILE* messages) {
  refusal refused[REFUSED_COUNT];
  int options_read = 0;
  // The message is the label followed by the option's text.
  auto refuse = [&](refused_value what, const char* label, const char* text) {
    refusal& r = refused[what];
    if (what == FREQUENCY && r.order != 0) return;  // every -f adds: the first bad one is told
    r.order = options_read;
    r.message = std::string(label) + text + "\n";
  };
  auto accept = [&](refused_value what) { refused[what] = refusal{}; };

  int opt;
  while ((opt = getopt(argc, argv, "d:f:g:s:b:l:o:t:r:p:a:EFA:NWMULRDC")) != -1) {
    ++options_read;
    switch (opt) {
      case 'f': {
        if (s.channel_count >= MAX_CHANNELS) break;
        if (std::strchr(optarg, ':')) {
          range_status added = add_channel_range(s, optarg);
          if (added == range_status::malformed) {
            refuse(FREQUENCY, "", optarg);
            if (refused[FREQUENCY].order == options_read) refused[FREQUENCY].usage = true;
          }
          if (added == range_status::out_of_range) {
            refuse(FREQUENCY, "Invalid frequency range: ", optarg);
          }
          break;
        }
        uint32_t frequency = 0;
        // A refused frequency still counts as a channel given, as it would
        // without the check; the run ends before any channel is tuned.
        if (!to_uint32(parse_scaled(optarg), frequency))
          refuse(FREQUENCY, "Frequency out of range: ", optarg);
        s.channels[s.channel_count++] = frequency;
        break;
      }
      case 's':
        if (to_uint32(parse_scaled(optarg), s.sample_rate)) {
          accept(SAMPLE_RATE);
        } else {
          refuse(SAMPLE_RATE, "Sample rate out of range: ", optarg);
        }
        break;
      case 'g':
        radio.vga_gain = std::atoi(optarg);
        break;
      case 'p':
        radio.lna_gain = std::atoi(optarg);
        break;
      case 'a':
        radio.amp_enable = std::atoi(optarg);
        break;
      case 'l': {
        const double level = std::atof(optarg);
        if (to_int32(level, s.squelch_level)) {
          accept(SQUELCH_LEVEL);
        } else {
          // Not 0: a level was given, so scanning does not ask for one.
          s.squelch_level = 1;
          refuse(SQUELCH_LEVEL, "Squelch level out of range: ", optarg);
        }
        break;
      }
      case 'o':
        if (to_int32(std::atof(optarg), s.output_oversampling)) {
          accept(OVERSAMPLING);
        } else {
          s.output_oversampling = 0;  // outside 1..4 as well
          refuse(OVERSAMPLING, "Oversampling out of range: ", optarg);
        }
        if (s.output_oversampling < 1 || s.output_oversampling > OUTPUT_OVERSAMPLING_WARN)
          std::fprintf(messages, "Oversample must be between 1 and %i\n", OUTPUT_OVERSAMPLING_WARN);
        break;
      case 't': {
        const double value = std::atof(optarg);
        int32_t delay = 0;
        // The truncated value decides: -0.5 is a delay of 0 that does not exit.
        if (value <= -1) s.exit_on_squelch = 1;
        // The magnitude is stored, so -2147483648 does not fit either.
        if (!to_int32(value, delay) || delay == INT32_MIN) {
          refuse(SQUELCH_DELAY, "Squelch delay out of range: ", optarg);
          break;
        }
        accept(SQUELCH_DELAY);
        s.squelch_delay = delay < 0 ? -delay : delay;
        break;
      }
      case 'r':
        if (to_int32(parse_scaled(optarg), s.output_rate)) {
          accept(OUTPUT_RATE);
        } else {
          refuse(OUTPUT_RATE, "Output rate out of range: ", optarg);
        }
        break;
      case 'E':
        s.lower_edge = 1;
        break;
      case 'F':
        s.use_fir = 1;
        break;
      case 'A':
        if (std::strcmp(optarg, "std") == 0) {
          s.atan_math = ATAN_STD;
        } else if (std::strcmp(optarg, "fast") == 0) {
          s.atan_math = ATAN_FAST;
        } else if (std::strcmp(optarg, "lut") == 0) {
          if (!build_atan_table()) return failure("Failed to allocate the arctangent table.\n");
          s.atan_math = ATAN_LUT;
        }
        break;
      case 'N':
        s.demodulator = demodulate_fm;
        break;
      case 'W':
        s.sample_rate = 170000;
        s.demodulator = demodulate_fm;
        s.output_rate = 32000;
        s.atan_math = ATAN_FAST;
        s.output_oversampling = 4;
        s.deemphasis = 1;
        s.squelch_level = 0;
        radio.wide_band = true;
        accept(SAMPLE_RATE);
        accept(OUTPUT_RATE);
        accept(OVERSAMPLING);
        accept(SQUELCH_LEVEL);
        break;
      case 'M':
        s.demodulator = demodulate_am;
        break;
      case 'L':
        s.demodulator = demodulate_lsb;
        break;
      case 'U':
        s.demodulator = demodulate_usb;
        break;
      case 'R':
        s.demodulator = demodulate_raw;
        break;
      case 'D':
        s.deemphasis = 1;
        break;
      case 'C':
        s.dc_blocking = 1;
        break;
      default:
        return usage();  // -d, -b and letters getopt does not know
    }
  }

  // The checks of a complete command line come first, with the product of the
  // rate and the output oversampling as it would be in 32 bits ...
  const uint64_t rate =
      static_cast<uint64_t>(s.sample_rate) * static_cast<uint32_t>(s.output_oversampling);
  s.sample_rate = static_cast<uint32_t>(rate);
  if (s.channel_count == 0 && refused[FREQUENCY].order == 0)
    return failure("Please specify a frequency.\n");
  if (s.channel_count >= MAX_CHANNELS)
    return failure("Too many channels, maximum %i.\n", MAX_CHANNELS);
  if (s.channel_count > 1) {
    if (s.squelch_level == 0)
      return failure(
          "Please specify a squelch level.  Required for scanning multiple frequencies.\n");
    s.exit_on_squelch = 0;  // a scanner never ends on squelch
  }

  // ... then the values the run cannot work with, the first on the command
  // line first.
  const refusal* first = nullptr;
  for (const refusal& r : refused) {
    if (r.order != 0 && (first == nullptr || r.order < first->order)) first = &r;
  }
  if (first != nullptr) return first->usage ? usage() : failure("%s", first->message.c_str());
  // The channel entry holds the wide-band offset as well (32 bits).
  if (radio.wide_band && s.channels[0] > UINT32_MAX - WIDE_BAND_OFFSET)
    return failure("Frequency out of range: %u Hz plus the wide-band offset of %u Hz\n",
                   s.channels[0], WIDE_BAND_OFFSET);
  if (s.output_oversampling < 1 || s.output_oversampling > OUTPUT_OVERSAMPLING_MAX)
    return failure("Output oversampling must be between 1 and %i.\n", OUTPUT_OVERSAMPLING_MAX);
  if (rate > UINT32_MAX)
    return failure("Sample rate times output oversampling must not exceed %u Hz.\n", UINT32_MAX);
  if (rate < MIN_SAMPLE_RATE)
    return failure("Sample rate times output oversampling must be at least %i Hz.\n",
                   static_cast<int>(MIN_SAMPLE_RATE));
  // The rate reducer averages whole runs of demodulated samples: it cannot
  // produce more samples than it receives.
  const uint32_t demodulation_rate = s.sample_rate / static_cast<uint32_t>(s.output_oversampling);
  if (s.output_rate > 0 && static_cast<uint32_t>(s.output_rate) > demodulation_rate)
    return failure("Output rate must not exceed the sample rate of %u Hz.\n", demodulation_rate);

  parse_result r;
  r.output_name = optind < argc ? argv[optind] : "-";
  return r;
}

}  // namespace brisel

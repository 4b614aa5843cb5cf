// The options that answer questions about the program, and the refusals that
// catch the usual mistakes of a new user before the radio is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helper.h"
#include "settings.h"

using namespace brisel;

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

// Help and version are answered at once: no frequency is needed, and what
// follows on the line is not read.
TEST(Answers, HelpAndVersion) {
  struct row {
    std::vector<std::string> words;  // input:
    bool help;                       // verify: the usage text, else the version
  };
  const row rows[] = {
      {{"-h"}, true},
      {{"--help"}, true},
      {{"--he"}, true},  // getopt_long takes an unambiguous abbreviation
      {{"-f", "100M", "-h", "-x"}, true},
      {{"-s", "5G", "-h"}, true},
      {{"-V"}, false},
      {{"--version"}, false},
      {{"-Vh"}, false},
      {{"out.raw", "--version"}, false},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    EXPECT_EQ(p.result.status, parse_status::answer) << joined(r.words);
    if (r.help) {
      EXPECT_EQ(p.result.message.rfind("brisel, a simple narrow band FM demodulator", 0), 0u);
      EXPECT_NE(p.result.message.find("\t[-h, --help"), std::string::npos);
    } else {
      EXPECT_EQ(p.result.message, "brisel " PROGRAM_VERSION "\n") << joined(r.words);
    }
  }
}

// Unknown options keep their answer: getopt's line, then the usage text.
TEST(Answers, UnknownOptionsStillGetTheUsage) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"-x", "-h"},
                                                {"--helpme"},
                                                {"--", "-h"},
                                                {"-f", "100M", "--verbose"}}) {
    parsed_line p = parse_words(words);
    // "--" ends the options: "-h" is then the output name of a line without -f.
    const parse_status expected = words[0] == "--" ? parse_status::error : parse_status::usage;
    EXPECT_EQ(p.result.status, expected) << joined(words);
  }
}

// Frequencies the radio cannot tune, given alone or as a range's start, are
// refused with what was read; a later good -f does not excuse an earlier bad
// one, and the first bad one is told.
TEST(FrequencyRange, RefusedWithTheFrequencyRead) {
  struct row {
    std::vector<std::string> words;  // input:
    const char* message;             // verify: "" = the line runs
  };
  const row rows[] = {
      {{"-f", "145.5"},
       "Frequency 145 Hz is outside the radio's range (1 MHz to 7.25 GHz); "
       "did you mean 145.5M?\n"},
      // A unit spelled out is no number, but the suffix is still suggested.
      {{"-f", "145.5MHz"},
       "Invalid frequency '145.5MHz' for -f: a number, optionally followed by k, M or G, is "
       "needed; did you mean 145.5M?\n"},
      {{"-f", " 88"},
       "Invalid frequency ' 88' for -f: a number, optionally followed by k, M or G, is "
       "needed; did you mean 88M?\n"},
      // The suggestion fits a channel entry: 7250M is beyond 32 bits.
      {{"-f", "7250"},
       "Frequency 7250 Hz is outside the radio's range (1 MHz to 7.25 GHz); "
       "did you mean 7250k?\n"},
      {{"-f", "4.3"},
       "Frequency 4 Hz is outside the radio's range (1 MHz to 7.25 GHz); "
       "did you mean 4.3M?\n"},
      {{"-f", "999999"},
       "Frequency 999999 Hz is outside the radio's range (1 MHz to 7.25 GHz); "
       "did you mean 999999k?\n"},
      {{"-f", "1M"}, ""},
      {{"-f", "1000000"}, ""},
      {{"-f", "4294967295"}, ""},
      {{"-f", "8G"}, "Frequency 8000000000 Hz is outside the radio's range (1 MHz to 7.25 GHz).\n"},
      {{"-f", "0.5M", "-f", "100M", "-l", "5"},
       "Frequency 500000 Hz is outside the radio's range "
       "(1 MHz to 7.25 GHz).\n"},
      {{"-f", "100M", "-f", "88", "-f", "89", "-l", "5"},
       "Frequency 88 Hz is outside the radio's range (1 MHz to 7.25 GHz); did you mean 88M?\n"},
      {{"-f", "118:137:1", "-l", "5"},
       "Frequency 118 Hz is outside the radio's range "
       "(1 MHz to 7.25 GHz); did you mean 118M?\n"},
      {{"-f", "0.5M:1.5M:100k", "-l", "5"},
       "Frequency 500000 Hz is outside the radio's range "
       "(1 MHz to 7.25 GHz).\n"},
      {{"-f", "1M:1.5M:100k", "-l", "5"}, ""},
      // A complete command line is still judged first.
      {{"-f", "145", "-f", "146"},
       "Please specify a squelch level.  Required for scanning "
       "multiple frequencies.\n"},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    if (r.message[0] == '\0') {
      EXPECT_EQ(p.result.status, parse_status::run) << joined(r.words) << p.result.message;
    } else {
      EXPECT_EQ(p.result.status, parse_status::error) << joined(r.words);
      EXPECT_EQ(p.result.message, r.message) << joined(r.words);
    }
  }
}

// Numbers that do not fit are refused with the option's name, never wrapped
// or cut; a message that repeats a long value shortens it visibly and keeps
// its newline.
TEST(Values, RefusedWholeAndNamed) {
  struct row {
    std::vector<std::string> words;  // input:
    std::string message;             // verify: "" = the line runs
  };
  const std::string long_value(5000, '7');
  const std::string above =
      "Sample rate times output oversampling must not exceed 20000000 Hz: the radio takes 2 "
      "to 20 MS/s.\n";
  const row rows[] = {
      {{"-g", "4294967320", "-f", "100M"},
       "Invalid VGA gain '4294967320' for -g: it is out of range.\n"},
      {{"-p", "-4294967296", "-f", "100M"},
       "Invalid LNA gain '-4294967296' for -p: it is out of range.\n"},
      {{"-a", "99999999999999999999", "-f", "100M"},
       "Invalid amplifier setting '99999999999999999999' for -a: it is out of range.\n"},
      // Whole numbers: what atoi made 0 or cut short is refused.
      {{"-g", "x", "-f", "100M"}, "Invalid VGA gain 'x' for -g: a whole number is needed.\n"},
      {{"-p", "x", "-f", "100M"}, "Invalid LNA gain 'x' for -p: a whole number is needed.\n"},
      {{"-g", "2.5", "-f", "100M"}, "Invalid VGA gain '2.5' for -g: a whole number is needed.\n"},
      {{"-g", "1e1", "-f", "100M"}, "Invalid VGA gain '1e1' for -g: a whole number is needed.\n"},
      {{"-a", " 3x", "-f", "100M"},
       "Invalid amplifier setting ' 3x' for -a: a whole number is needed.\n"},
      {{"-a", "on", "-f", "100M"},
       "Invalid amplifier setting 'on' for -a: a whole number is needed.\n"},
      {{"-g", "1e99", "-g", "40", "-f", "100M"}, ""},  // a later -g replaces it
      {{"-g", "4294967320", "-g", "30", "-f", "100M"}, ""},
      {{"-s", "20M", "-f", "100M"}, ""},
      {{"-s", "20000001", "-f", "100M"}, above},
      {{"-s", "5M", "-o", "5", "-f", "100M"}, above},
      {{"-s", "2G", "-o", "2", "-f", "100M"}, above},
      {{"-s", long_value, "-f", "100M"},
       "Invalid sample rate '" + std::string(200, '7') + "...' for -s: it is out of range.\n"},
      {{"-f", "1" + long_value + ":2:1"},
       "Invalid frequency range '1" + std::string(199, '7') +
           "...' for -f: its bounds must be 0 to 4294967295 Hz.\n"},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    const std::string line = joined(r.words).substr(0, 80);
    if (r.message.empty()) {
      EXPECT_EQ(p.result.status, parse_status::run) << line << p.result.message;
    } else {
      EXPECT_EQ(p.result.status, parse_status::error) << line;
      EXPECT_EQ(p.result.message, r.message) << line;
    }
  }
  parsed_line p = parse_words({"-g", "-7", "-p", "+16", "-a", "3", "-f", "100M"});
  EXPECT_EQ(p.radio.vga_gain, -7);
  EXPECT_EQ(p.radio.lna_gain, 16);
  EXPECT_EQ(p.radio.amp_enable, 3);
}

}  // namespace

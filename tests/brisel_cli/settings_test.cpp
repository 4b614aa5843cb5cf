// The command line: channel ranges, the options in their order, and the
// checks that refuse a run before the radio is touched. (The numbers
// themselves are read by the shared reader, tested with it.)
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demodulators.h"
#include "parse_helper.h"

using namespace brisel;

namespace {

// Both bounds belong to the range, so a count is the whole steps between them plus one: (137M -
// 118M) / 25k = 760, which gives 761 channels.
TEST(ChannelRange, RangesIn64Bits) {
  struct row {
    const char* text;     // input:
    range_status status;  // verify:
    int count;
    // These are compared only when count is above 0; in the other rows the zeros just fill the
    // fields.
    uint32_t first, last;
  };
  // In the row at 4294967295 the next value would be 0 in 32 bits, below stop again, so the loop
  // would go on. With 5:10:-3 the values run 5, 2, then -1, which is stored as 0, as is everything
  // after it. The last row takes 128003000, 128004001 and 128005002; the next would be 128006003,
  // past the stop of 128006000.
  const row rows[] = {
      {"118M:137M:25k", range_status::ok, 761, 118000000, 137000000},
      // The running value would wrap in 32 bits after 2100M and fill the list.
      {"2000M:2147M:100M", range_status::ok, 2, 2000000000, 2100000000},
      {"2.4G:2.5G:25M", range_status::ok, 5, 2400000000u, 2500000000u},
      {"100M:100M:1k", range_status::ok, 1, 100000000, 100000000},
      {"4294967295:4294967295:1", range_status::ok, 1, 4294967295u, 4294967295u},
      {"1:1:0", range_status::ok, CHANNEL_ENTRIES, 1, 1},  // a zero step fills the list
      {"137M:118M:25k", range_status::ok, 0, 0, 0},        // start above stop adds nothing
      {"100M:101M", range_status::malformed, 0, 0, 0},
      {"100M:", range_status::malformed, 0, 0, 0},
      {"100M:5G:1M", range_status::out_of_range, 0, 0, 0},
      {"-1M:1M:1k", range_status::out_of_range, 0, 0, 0},
      // A falling step never passes stop either: the list fills, held at 0.
      {"1M:2M:-1k", range_status::ok, CHANNEL_ENTRIES, 1000000, 0},
      {"5:10:-3", range_status::ok, CHANNEL_ENTRIES, 5, 0},
      {"1M:2M:nan", range_status::not_a_number, 0, 0, 0},
      {"118M:137M:25,5k", range_status::not_a_number, 0, 0, 0},
      {"118M::25k", range_status::not_a_number, 0, 0, 0},
      {"118 M:137M:25k", range_status::not_a_number, 0, 0, 0},
      {"1M:2M:1e30", range_status::out_of_range, 0, 0, 0},
      // decimal-exact bounds and step
      {"128.003M:128.006M:1.001k", range_status::ok, 3, 128003000, 128005002},
  };
  auto s = std::make_unique<receiver_settings>();
  for (const row& r : rows) {
    // add_channel_range appends to the channels already there, so without a reset each row would
    // start behind those of the row before it.
    reset_receiver_state(*s);
    EXPECT_EQ(add_channel_range(*s, r.text), r.status) << r.text;
    // ASSERT, because the count is used as an index below: a wrong one would make the comparison
    // read an entry this row never filled.
    ASSERT_EQ(s->channel_count, r.count) << r.text;
    // An empty result has no first or last channel, and r.count - 1 would be index -1.
    if (r.count > 0) {
      EXPECT_EQ(s->channels[0], r.first) << r.text;
      EXPECT_EQ(s->channels[r.count - 1], r.last) << r.text;
    }
  }
}

// With two entries left, 1M and 2M go in and the values from 3M to 10M are dropped. The status is
// still ok, so a caller learns of a full list from channel_count and not from the return value.
TEST(ChannelRange, StopsWhenTheListIsFullAndKeepsItsText) {
  auto s = std::make_unique<receiver_settings>();
  reset_receiver_state(*s);
  s->channel_count = CHANNEL_ENTRIES - 2;
  const std::string text = "1M:10M:1M";
  // The call gets this string's own buffer, so a parser that cut the text at its colons in place
  // would be caught by the comparison with text at the end.
  std::string copy = text;
  EXPECT_EQ(add_channel_range(*s, copy.c_str()), range_status::ok);
  EXPECT_EQ(s->channel_count, CHANNEL_ENTRIES);
  EXPECT_EQ(s->channels[CHANNEL_ENTRIES - 1], 2000000u);
  EXPECT_EQ(copy, text);
}

TEST(Defaults, BeforeTheCommandLine) {
  auto s = std::make_unique<receiver_settings>();
  // Filling the object with a nonzero pattern first makes a field that the reset forgets show up;
  // fresh heap memory may happen to be zero and hide it.
  std::memset(s.get(), 0x5A, sizeof *s);
  reset_receiver_state(*s);
  EXPECT_EQ(s->demodulator, &demodulate_fm);
  EXPECT_EQ(s->sample_rate, 24000u);
  EXPECT_EQ(s->squelch_delay, 20);
  EXPECT_EQ(s->output_oversampling, 1);
  // -1 stands for no output rate asked for. It has to differ from 0, because "-r 0" is accepted
  // and stores 0.
  EXPECT_EQ(s->output_rate, -1);
  EXPECT_EQ(s->channel_count, 0);
  // The last entry is checked to see that the reset clears the list to its end and does not merely
  // set the count to 0.
  EXPECT_EQ(s->channels[CHANNEL_ENTRIES - 1], 0u);
  // These defaults come with the object itself; reset_receiver_state never sees it.
  radio_settings radio;
  EXPECT_EQ(radio.vga_gain, 24);
  EXPECT_EQ(radio.lna_gain, 24);
  EXPECT_EQ(radio.amp_enable, 0);
  EXPECT_FALSE(radio.wide_band);
  EXPECT_EQ(radio.board_id, 0xFF);
  EXPECT_EQ(sizeof radio.version, 256u);
}

// The options act in command-line order; sample_rate is the value after the
// multiplication by the output oversampling.
TEST(Options, OrderAndPresets) {
  // The expected values cover the whole outcome of a line, so a row also shows which settings its
  // options must leave alone.
  struct row {
    std::vector<std::string> words;  // input:
    uint32_t sample_rate;            // verify:
    int32_t output_oversampling, output_rate, squelch_level, squelch_delay, exit_on_squelch,
        atan_math;
    demodulator_fn demodulator;
    int32_t deemphasis;
    bool wide_band;
  };
  const demodulator_fn fm = demodulate_fm;
  // -W overwrites what came before it and is itself overwritten by what follows: "-W -s 200k"
  // gives 200000 * 4 = 800000, while "-s 200k -W" falls back to 170000 * 4 = 680000, and "-l 70
  // -W" ends with level 0. -M after -W changes only the demodulator; the wide-band flag and the
  // de-emphasis stay. A negative -t sets exit_on_squelch and stores the delay without its sign,
  // and a later positive -t replaces the delay but keeps the flag: "-t -5 -t 5" gives 5 and 1.
  const row rows[] = {
      {{"-f", "100M"}, 24000, 1, -1, 0, 20, 0, ATAN_STD, fm, 0, false},
      {{"-W", "-s", "200k", "-f", "100M"}, 800000, 4, 32000, 0, 20, 0, ATAN_FAST, fm, 1, true},
      {{"-s", "200k", "-W", "-f", "100M"}, 680000, 4, 32000, 0, 20, 0, ATAN_FAST, fm, 1, true},
      {{"-W", "-N", "-f", "100M"}, 680000, 4, 32000, 0, 20, 0, ATAN_FAST, fm, 1, true},
      {{"-l", "70", "-W", "-o", "2", "-f", "100M"},
       340000,
       2,
       32000,
       0,
       20,
       0,
       ATAN_FAST,
       fm,
       1,
       true},
      {{"-W", "-M", "-f", "100M"}, 680000, 4, 32000, 0, 20, 0, ATAN_FAST, demodulate_am, 1, true},
      {{"-t", "-5", "-t", "5", "-f", "100M"}, 24000, 1, -1, 0, 5, 1, ATAN_STD, fm, 0, false},
      {{"-t", "-2.9", "-f", "100M"}, 24000, 1, -1, 0, 2, 1, ATAN_STD, fm, 0, false},
      // truncated toward zero first: a delay of 0, not a negative one
      {{"-t", "-0.5", "-f", "100M"}, 24000, 1, -1, 0, 0, 0, ATAN_STD, fm, 0, false},
      {{"-A", "lut", "-f", "100M"}, 24000, 1, -1, 0, 20, 0, ATAN_LUT, fm, 0, false},
      // a refused name that a later -A replaces
      {{"-A", "LUT", "-A", "fast", "-f", "100M"}, 24000, 1, -1, 0, 20, 0, ATAN_FAST, fm, 0, false},
      {{"-o", "8", "-f", "100M"}, 192000, 8, -1, 0, 20, 0, ATAN_STD, fm, 0, false},
      {{"-o", "16", "-f", "100M"}, 384000, 16, -1, 0, 20, 0, ATAN_STD, fm, 0, false},
      {{"-s", "3907", "-f", "100M"}, 3907, 1, -1, 0, 20, 0, ATAN_STD, fm, 0, false},
      {{"-s", "1k", "-o", "4", "-f", "100M"}, 4000, 4, -1, 0, 20, 0, ATAN_STD, fm, 0, false},
      // decimal-exact: 0.001k is 1 Hz
      {{"-r", "0.001k", "-l", "-3.7", "-f", "1M"}, 24000, 1, 1, -3, 20, 0, ATAN_STD, fm, 0, false},
      {{"-r", "0", "-t", "+4", "-f", "1M"}, 24000, 1, 0, 0, 4, 0, ATAN_STD, fm, 0, false},
      {{"-r", "12k", "-R", "-f", "1M"},
       24000,
       1,
       12000,
       0,
       20,
       0,
       ATAN_STD,
       demodulate_raw,
       0,
       false},
      {{"-U", "-f", "1M"}, 24000, 1, -1, 0, 20, 0, ATAN_STD, demodulate_usb, 0, false},
      {{"-L", "-f", "1M"}, 24000, 1, -1, 0, 20, 0, ATAN_STD, demodulate_lsb, 0, false},
      // Scanning never ends on squelch, whatever -t said.
      {{"-f", "100M", "-f", "101M", "-l", "50", "-t", "-3"},
       24000,
       1,
       -1,
       50,
       3,
       0,
       ATAN_STD,
       fm,
       0,
       false},
  };
  for (const row& r : rows) {
    std::string line;
    for (const auto& w : r.words) line += w + " ";
    parsed_line p = parse_words(r.words);
    // The words are part of the message because the rows have no names: the line itself is what
    // identifies the one that failed.
    ASSERT_EQ(p.result.status, parse_status::run) << line << p.result.message;
    const receiver_settings& s = *p.state;
    EXPECT_EQ(s.sample_rate, r.sample_rate) << line;
    EXPECT_EQ(s.output_oversampling, r.output_oversampling) << line;
    EXPECT_EQ(s.output_rate, r.output_rate) << line;
    EXPECT_EQ(s.squelch_level, r.squelch_level) << line;
    EXPECT_EQ(s.squelch_delay, r.squelch_delay) << line;
    EXPECT_EQ(s.exit_on_squelch, r.exit_on_squelch) << line;
    EXPECT_EQ(s.atan_math, r.atan_math) << line;
    EXPECT_EQ(s.demodulator, r.demodulator) << line;
    EXPECT_EQ(s.deemphasis, r.deemphasis) << line;
    // The wide-band flag lives in the radio's settings, not in the receiver's, so the preset has
    // to write to both objects.
    EXPECT_EQ(p.radio.wide_band, r.wide_band) << line;
    // An oversampling of 8 or 16 draws a warning and is still used as given; only values outside 1
    // to 16 end the run. Comparing with the empty string also proves that the other rows print
    // nothing.
    bool warned = r.output_oversampling > 4;
    EXPECT_EQ(p.warnings, warned ? "Oversample must be between 1 and 4\n" : "") << line;
  }
}

// Single frequencies and ranges share one list and keep the order of the command line. The level
// given with -l is needed here because a line with more than one channel is refused without it.
TEST(Options, FlagsGainsAndFrequencies) {
  parsed_line p =
      parse_words({"-E", "-F",       "-D", "-C",     "-g", "30",   "-p", "16",
                   "-a", "257",      "-f", "1.001M", "-f", "2.4G", "-f", "118M:118.05M:25k",
                   "-f", "128.003M", "-l", "1"});
  ASSERT_EQ(p.result.status, parse_status::run) << p.result.message;
  const receiver_settings& s = *p.state;
  EXPECT_EQ(s.lower_edge, 1);
  EXPECT_EQ(s.use_fir, 1);
  EXPECT_EQ(s.deemphasis, 1);
  EXPECT_EQ(s.dc_blocking, 1);
  EXPECT_EQ(p.radio.vga_gain, 30);
  EXPECT_EQ(p.radio.lna_gain, 16);
  // The parser keeps the number whole. Stored in 8 bits, 257 would have become 1, and the value
  // the user typed would be lost.
  EXPECT_EQ(p.radio.amp_enable, 257);
  // Two single channels, three from the range (118000000, 118025000 and 118050000) and one more
  // single channel make 6. The loop below indexes that many entries, hence ASSERT.
  ASSERT_EQ(s.channel_count, 6);
  // decimal-exact: 1.001M is 1001000 Hz, not the 1000999.9999999999 of a double
  const uint32_t channels[] = {1001000, 2400000000u, 118000000, 118025000, 118050000, 128003000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.channels[i], channels[i]) << i;
}

TEST(Options, OutputNameAndArgumentOrder) {
  struct row {
    std::vector<std::string> words;  // input:
    const char* output_name;         // verify:
    uint32_t sample_rate;
  };
  // Without a name the output is "-", the same as when "-" is given. Of two names the first is
  // used and the second is passed over without an error. The third row works because getopt moves
  // words that are not options behind the options.
  const row rows[] = {
      {{"-f", "100M"}, "-", 24000},
      {{"-f", "100M", "-"}, "-", 24000},
      {{"out.raw", "-f", "100M", "-s", "48k"}, "out.raw", 48000},  // options after the name
      {{"-f", "100M", "first.raw", "second.raw"}, "first.raw", 24000},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    ASSERT_EQ(p.result.status, parse_status::run) << r.output_name;
    EXPECT_EQ(p.result.output_name, r.output_name);
    EXPECT_EQ(p.state->sample_rate, r.sample_rate) << r.output_name;
  }
}

TEST(Options, PosixlyCorrectStopsAtTheFileName) {
  // This must be set before parse_words, which restarts getopt; the variable is read at that
  // restart, not at each option.
  setenv("POSIXLY_CORRECT", "1", 1);
  parsed_line p = parse_words({"-f", "100M", "out.raw", "-s", "48k"});
  // Removed before the first ASSERT, so that a failure here cannot leave the variable set and
  // change how the later tests of this process read their options.
  unsetenv("POSIXLY_CORRECT");
  ASSERT_EQ(p.result.status, parse_status::run);
  EXPECT_EQ(p.result.output_name, "out.raw");
  // "-s 48k" stands behind the file name and is not read as an option, so the default rate stays.
  EXPECT_EQ(p.state->sample_rate, 24000u);
}

// A refused value that a later option sets again is no longer refused.
TEST(Options, LaterOptionReplacesARefusedValue) {
  struct row {
    std::vector<std::string> words;  // input:
    uint32_t sample_rate;            // verify:
    int32_t squelch_level, squelch_delay, output_rate, output_oversampling;
  };
  // A refusal belongs to its option and goes away when that option gets a usable value, or when -W
  // sets the same field, as the last row shows for four of them at once. The sample rate still
  // includes the oversampling: "-o 1e10 -o 2" gives 24000 * 2 = 48000. 4294951295 is the highest
  // channel that -W accepts, since adding 16000 gives exactly 4294967295.
  const row rows[] = {
      {{"-s", "5G", "-s", "48k", "-f", "100M"}, 48000, 0, 20, -1, 1},
      {{"-l", "1e10", "-l", "5", "-f", "100M"}, 24000, 5, 20, -1, 1},
      {{"-t", "nan", "-t", "7", "-f", "100M"}, 24000, 0, 7, -1, 1},
      {{"-s", "22,05k", "-s", "22.05k", "-f", "100M"}, 22050, 0, 20, -1, 1},
      {{"-l", "abc", "-l", "5", "-f", "100M"}, 24000, 5, 20, -1, 1},
      {{"-r", "3G", "-r", "8k", "-f", "100M"}, 24000, 0, 20, 8000, 1},
      {{"-o", "1e10", "-o", "2", "-f", "100M"}, 48000, 0, 20, -1, 2},
      {{"-W", "-f", "4294951295"}, 680000, 0, 20, 32000, 4},
      // the wide-band preset sets the rates, the oversampling and the level
      {{"-s", "5G", "-r", "3G", "-o", "1e10", "-l", "1e10", "-W", "-f", "100M"},
       680000,
       0,
       20,
       32000,
       4},
  };
  for (const row& r : rows) {
    std::string line;
    for (const auto& w : r.words) line += w + " ";
    parsed_line p = parse_words(r.words);
    ASSERT_EQ(p.result.status, parse_status::run) << line << p.result.message;
    EXPECT_EQ(p.state->sample_rate, r.sample_rate) << line;
    EXPECT_EQ(p.state->squelch_level, r.squelch_level) << line;
    EXPECT_EQ(p.state->squelch_delay, r.squelch_delay) << line;
    EXPECT_EQ(p.state->output_rate, r.output_rate) << line;
    EXPECT_EQ(p.state->output_oversampling, r.output_oversampling) << line;
  }
}

// The rows fix the order of the checks as well as their texts: first a missing frequency or
// squelch level, then the refused values in command-line order, and last the limits on rates and
// oversampling. So "-s 0 -t 1e10" reports the delay, because 0 is a readable rate that only fails
// the later limit.
TEST(Options, RefusedBeforeTheRadio) {
  struct row {
    std::vector<std::string> words;  // input:
    parse_status status;             // verify:
    std::string message;
  };
  const parse_status error = parse_status::error, usage = parse_status::usage;
  const char* const scan =
      "Please specify a squelch level.  Required for scanning multiple "
      "frequencies.\n";
  // The limit is tested from both sides: 3906 is refused here and 3907 runs in OrderAndPresets. It
  // applies to the product, so "-s 1k -o 4" passes with 4000.
  const char* const too_low = "Sample rate times output oversampling must be at least 3907 Hz.\n";
  const char* const oversampling = "Output oversampling must be between 1 and 16.\n";
  // The comparison uses the rate before oversampling: "-o 4 -r 25k" is refused although 24000 * 4
  // = 96000 is well above 25000. "-W -s 24k" meets the same limit through the preset's own output
  // rate of 32000.
  const char* const rate_above = "Output rate must not exceed the sample rate of 24000 Hz.\n";
  // It ends without a full stop because some messages go on with "; did you mean ...?" and others
  // end there.
  const std::string scaled = "a number, optionally followed by k, M or G, is needed";
  // The message repeats the range as typed, not the one bound that failed, so the rows pass the
  // same text they put on the command line.
  auto bounds = [](const std::string& range) {
    return "Invalid frequency range '" + range +
           "' for -f: its bounds must be 0 to 4294967295 Hz.\n";
  };
  // "137M:118M:25k" is a valid range that adds no channel, so the line counts as having no
  // frequency. "-s 2G -o 3" makes 6000000000, too large for the 32-bit sample rate. "-t
  // -2147483648" is refused because the delay is stored without its sign, and 2147483648 does not
  // fit an int32_t. "-l 1e10" with two channels reports the bad level, not a missing one: a
  // refused -l still counts as given.
  const row rows[] = {
      {{}, error, "Please specify a frequency.\n"},
      {{"out.raw"}, error, "Please specify a frequency.\n"},
      {{"-f", "137M:118M:25k"}, error, "Please specify a frequency.\n"},
      {{"-f", "1:1:0"}, error, "Too many channels, maximum 1000.\n"},
      {{"-f", "100M", "-f", "101M"}, error, scan},
      {{"-l", "5", "-W", "-f", "100M", "-f", "101M"}, error, scan},  // -W clears the level
      {{"-f", "100M", "-d", ""},
       error,
       "Invalid device '' for -d: an index, a serial number or list is needed.\n"},
      {{"-f", "100M", "-b", "4"}, usage, ""},
      {{"-f", "100M", "-x"}, usage, ""},
      {{"-f"}, usage, ""},  // missing argument
      {{"-f", "100M:101M"}, usage, ""},
      // after the checks of the whole line, like every refused value
      {{"-f", "100M:101M", "-f", "100M", "-f", "101M"}, error, scan},
      {{"-f", "100M:101M", "-f", "5G"}, usage, ""},
      {{"-f", "5G"}, error, "Invalid frequency '5G' for -f: brisel tunes up to 4294967295 Hz.\n"},
      {{"-f", "-1"}, error, "Frequency -1 Hz is outside the radio's range (1 MHz to 7.25 GHz).\n"},
      {{"-f", "100M:5G:1M"}, error, bounds("100M:5G:1M")},
      {{"-s", "5G", "-f", "100M"}, error, "Invalid sample rate '5G' for -s: it is out of range.\n"},
      {{"-s", "0", "-f", "100M"}, error, too_low},
      {{"-s", "x", "-f", "100M"}, error, "Invalid sample rate 'x' for -s: " + scaled + ".\n"},
      {{"-s", "3906", "-f", "100M"}, error, too_low},
      {{"-s", "1M", "-o", "0", "-f", "100M"}, error, oversampling},
      {{"-o", "17", "-f", "100M"}, error, oversampling},
      {{"-o", "-1", "-f", "100M"}, error, oversampling},
      {{"-s", "2G", "-o", "3", "-f", "100M"},
       error,
       "Sample rate times output oversampling must not exceed 4294967295 Hz.\n"},
      {{"-o", "1e10", "-f", "100M"},
       error,
       "Invalid oversampling '1e10' for -o: it is out of range.\n"},
      {{"-l", "3e9", "-f", "100M"},
       error,
       "Invalid squelch level '3e9' for -l: it is out of range.\n"},
      {{"-t", "-2147483648", "-f", "100M"},
       error,
       "Invalid squelch delay '-2147483648' for -t: it is out of range.\n"},
      {{"-t", "nan", "-f", "100M"},
       error,
       "Invalid squelch delay 'nan' for -t: a number is needed.\n"},
      {{"-r", "3G", "-f", "100M"}, error, "Invalid output rate '3G' for -r: it is out of range.\n"},
      {{"-f", "1M:2M:-1k"}, error, "Too many channels, maximum 1000.\n"},
      {{"-f", "5G:6G:1M"}, error, bounds("5G:6G:1M")},
      // The whole text is the number: the usual slips of a new user.
      {{"-f", "145,5M"},
       error,
       "Invalid frequency '145,5M' for -f: " + scaled + "; did you mean 145.5M?\n"},
      {{"-s", "22,05k", "-f", "100M"},
       error,
       "Invalid sample rate '22,05k' for -s: " + scaled + "; did you mean 22.05k?\n"},
      {{"-f", "118M:137M:25,5k"},
       error,
       "Invalid frequency range '118M:137M:25,5k' for -f: start:stop:step, each a number "
       "optionally followed by k, M or G, is needed.\n"},
      {{"-f", "0x5F5E100"}, error, "Invalid frequency '0x5F5E100' for -f: " + scaled + ".\n"},
      {{"-f", "inf"}, error, "Invalid frequency 'inf' for -f: " + scaled + ".\n"},
      {{"-f", ""}, error, "Invalid frequency '' for -f: " + scaled + ".\n"},
      {{"-f", "1e30"}, error, "Invalid frequency '1e30' for -f: it is out of range.\n"},
      {{"-r", "-5", "-f", "100M"}, error, "Invalid output rate '-5' for -r: it is out of range.\n"},
      {{"-r", "32 k", "-f", "100M"}, error, "Invalid output rate '32 k' for -r: " + scaled + ".\n"},
      {{"-l", "abc", "-f", "100M"},
       error,
       "Invalid squelch level 'abc' for -l: a number is needed.\n"},
      {{"-l", "5k", "-f", "100M"},
       error,
       "Invalid squelch level '5k' for -l: a number is needed.\n"},
      {{"-t", "abc", "-f", "100M"},
       error,
       "Invalid squelch delay 'abc' for -t: a number is needed.\n"},
      {{"-o", "4x", "-f", "100M"},
       error,
       "Invalid oversampling '4x' for -o: a number is needed.\n"},
      {{"-A", "bogus", "-f", "100M"},
       error,
       "Invalid angle method 'bogus' for -A: std, fast or lut is needed.\n"},
      {{"-A", "LUT", "-f", "100M"},
       error,
       "Invalid angle method 'LUT' for -A: std, fast or lut is needed.\n"},
      {{"-A", "", "-f", "100M"},
       error,
       "Invalid angle method '' for -A: std, fast or lut is needed.\n"},
      {{"-A", "fast", "-A", "fastest", "-f", "100M"},
       error,
       "Invalid angle method 'fastest' for -A: std, fast or lut is needed.\n"},
      // The reducer cannot make more samples than it receives.
      {{"-r", "24001", "-f", "100M"}, error, rate_above},
      {{"-o", "4", "-r", "25k", "-f", "100M"}, error, rate_above},
      {{"-W", "-s", "24k", "-f", "100M"}, error, rate_above},
      // A complete command line is judged first: the messages for a missing
      // frequency or squelch level come before the values that cannot run.
      {{"-s", "0"}, error, "Please specify a frequency.\n"},
      {{"-o", "0", "-l", "1e10", "-s", "5G"}, error, "Please specify a frequency.\n"},
      {{"-f", "5G", "-f", "100M"}, error, scan},
      {{"-o", "17", "-f", "100M", "-f", "101M"}, error, scan},
      {{"-l", "1e10", "-f", "100M", "-f", "101M"},
       error,
       "Invalid squelch level '1e10' for -l: it is out of range.\n"},
      // then the first refused value on the command line
      {{"-r", "1e10", "-f", "6G", "-l", "nan", "-f", "7G", "-l", "5"},
       error,
       "Invalid output rate '1e10' for -r: it is out of range.\n"},
      {{"-s", "0", "-t", "1e10", "-f", "100M"},
       error,
       "Invalid squelch delay '1e10' for -t: it is out of range.\n"},
      // 4294967295 - 16000 is the last channel that takes the offset in 32 bits
      {{"-W", "-f", "4294951296"},
       error,
       "Frequency out of range: 4294951296 Hz plus the wide-band offset of 16000 Hz\n"},
  };
  for (const row& r : rows) {
    std::string line;
    for (const auto& w : r.words) line += w + " ";
    parsed_line p = parse_words(r.words);
    // Both checks are EXPECT, so one wrong row does not hide the others. Rows that end in usage
    // expect an empty message, because the status alone tells the caller to show the usage text.
    EXPECT_EQ(p.result.status, r.status) << line;
    EXPECT_EQ(p.result.message, r.message) << line;
  }
}

// -P and -O: every channel at once needs no squelch level and takes up to
// 1280 channels; -O needs -P and names every file itself.
TEST(Options, EveryChannelAtOnce) {
  struct row {
    std::vector<std::string> words;  // input:
    parse_status status;             // verify:
    std::string message;
    // Read only for the rows that run; a refused line makes no promise about its channel list.
    int channels;
  };
  const parse_status run = parse_status::run, error = parse_status::error;
  // The first row would need a squelch level without -P. 118M to 149.975M in steps of 25k is
  // 31975000 / 25000 + 1 = 1280 channels, exactly the limit, and the single 150M in the next row
  // is one too many. That -P may follow the list means the limit can be judged only after the
  // whole line is read.
  const row rows[] = {
      {{"-P", "-f", "118M", "-f", "118.025M"}, run, "", 2},
      {{"-f", "118M:149.975M:25k", "-P"}, run, "", 1280},  // -P after the list
      {{"-P", "-f", "118M:149.975M:25k", "-f", "150M"},
       error,
       "Too many channels, maximum 1280 with -P.\n",
       0},
      {{"-P", "-f", "1:1:0"}, error, "Too many channels, maximum 1280 with -P.\n", 0},
      {{"-f", "118M:142.975M:25k", "-l", "5"}, error, "Too many channels, maximum 1000.\n", 0},
      {{"-f", "118M", "-O", "a-%f.raw"}, error, "One file per channel (-O) needs -P.\n", 0},
      {{"-P", "-f", "118M", "-O", "a-%f.raw", "-"},
       error,
       "-O names one file per channel: give no output file ('-') with it.\n",
       0},
      {{"-P", "-f", "118M", "-O", "a-%f.raw", "b.raw"},
       error,
       "-O names one file per channel: give no output file ('b.raw') with it.\n",
       0},
      {{"-P", "-f", "118M", "-O", "a-%d.raw"},
       error,
       "The -O pattern 'a-%d.raw' has %d: only %f (the channel's frequency in Hz) and %% (a "
       "percent sign) are replaced.\n",
       0},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    // The label uses the first and third words, so a new row needs at least three of them.
    EXPECT_EQ(p.result.status, r.status) << r.words[0] << r.words[2];
    EXPECT_EQ(p.result.message, r.message);
    if (r.status != run) continue;
    EXPECT_TRUE(p.result.parallel);
    EXPECT_EQ(p.state->channel_count, r.channels);
  }
  // A pattern with both replacements, and a negative -t together with a single channel, which
  // scanning would not allow to end the run.
  parsed_line p = parse_words({"-P", "-t", "-5", "-f", "118M", "-O", "x-%f-%%.raw"});
  ASSERT_EQ(p.result.status, run) << p.result.message;
  EXPECT_TRUE(p.result.per_channel_files);
  // %f becomes the frequency in plain digits and %% a single percent sign, so "x-%f-%%.raw" turns
  // into "x-118000000-%.raw".
  EXPECT_EQ(output_name(p.result.pattern, 118000000), "x-118000000-%.raw");
  // A scan clears this flag whatever -t said, as the last row of OrderAndPresets shows; with one
  // channel under -P it has to survive.
  EXPECT_EQ(p.state->exit_on_squelch, 1) << "one channel may end the run on squelch";
}

}  // namespace

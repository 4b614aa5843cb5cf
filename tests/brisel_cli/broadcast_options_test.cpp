// The broadcast receiver's options: -B as a preset, -S and -e as its settings,
// the rates its filters are built for, and its tuning report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel.h"
#include "demodulators.h"
#include "parse_helper.h"
#include "tuning.h"

using namespace brisel;

namespace {

// Every word gets a space after it, the last one too, so a message streamed behind it in a failure
// label stays apart from the command line.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += w + " ";
  return line;
}

}  // namespace

// The preset works at 170000 Hz with an output oversampling of 4, hence 680000. A later -s
// replaces only the rate, so 200k gives 200000 * 4 = 800000.
TEST(BroadcastOptions, PresetAndSettings) {
  struct row {
    std::vector<std::string> words;  // input:
    uint32_t sample_rate;            // verify: after the multiplication by -o
    int32_t output_rate;
    int32_t stereo;
    int32_t tau_us;
    bool broadcast;
  };
  const row rows[] = {
      {{"-B", "-f", "100M"}, 680000, 48000, 0, 50, true},
      {{"-B", "-S", "-f", "100M"}, 680000, 48000, 1, 50, true},
      {{"-S", "-B", "-e", "75", "-f", "100M"}, 680000, 48000, 1, 75, true},
      {{"-B", "-r", "44.1k", "-f", "100M"}, 680000, 44100, 0, 50, true},
      // a preset: what it sets replaces what came before it
      {{"-r", "44.1k", "-B", "-f", "100M"}, 680000, 48000, 0, 50, true},
      {{"-W", "-B", "-f", "100M"}, 680000, 48000, 0, 50, true},
      {{"-B", "-e", "75", "-e", "50", "-f", "100M"}, 680000, 48000, 0, 50, true},
      // another mode after it leaves the broadcast receiver
      {{"-B", "-W", "-f", "100M"}, 680000, 32000, 0, 50, false},
      {{"-B", "-s", "200k", "-f", "100M"}, 800000, 48000, 0, 50, true},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    // ASSERT leaves the whole test, so one refused line also hides the rows after it, while the
    // EXPECTs below let the remaining checks run.
    ASSERT_EQ(p.result.status, parse_status::run) << joined(r.words) << p.result.message;
    const receiver_settings& s = *p.state;
    EXPECT_EQ(s.sample_rate, r.sample_rate) << joined(r.words);
    EXPECT_EQ(s.output_rate, r.output_rate) << joined(r.words);
    EXPECT_EQ(s.broadcast.stereo, r.stereo) << joined(r.words);
    EXPECT_EQ(s.broadcast.tau_us, r.tau_us) << joined(r.words);
    // After "-B -W" tau_us still reads 50, so the function pointer, not the broadcast settings,
    // tells which receiver was chosen.
    EXPECT_EQ(s.demodulator == demodulate_broadcast, r.broadcast) << joined(r.words);
    EXPECT_EQ(s.squelch_level, 0) << joined(r.words);
  }
}

TEST(BroadcastOptions, RefusedBeforeTheRadio) {
  struct row {
    std::vector<std::string> words;  // input:
    std::string message;             // verify:
  };
  // "-e 50" without -B is refused although 50 is also the default, so what counts is that the
  // option was given, not that it changed a value. The sample rate limits apply before the
  // oversampling: the preset's 170000 passes, while its product of 680000 would be far above
  // 256000.
  const row rows[] = {
      {{"-S", "-f", "100M"}, "Stereo (-S) needs the broadcast receiver (-B).\n"},
      {{"-W", "-S", "-f", "100M"}, "Stereo (-S) needs the broadcast receiver (-B).\n"},
      {{"-e", "75", "-f", "100M"}, "De-emphasis (-e) needs the broadcast receiver (-B).\n"},
      {{"-e", "50", "-f", "100M"}, "De-emphasis (-e) needs the broadcast receiver (-B).\n"},
      {{"-B", "-e", "60", "-f", "100M"}, "De-emphasis must be 50 or 75 (microseconds): 60\n"},
      {{"-B", "-e", "75us", "-f", "100M"}, "De-emphasis must be 50 or 75 (microseconds): 75us\n"},
      {{"-B", "-r", "7999", "-f", "100M"},
       "The broadcast receiver needs an output rate from 8000 to 96000 Hz.\n"},
      {{"-B", "-r", "96001", "-f", "100M"},
       "The broadcast receiver needs an output rate from 8000 to 96000 Hz.\n"},
      {{"-B", "-r", "0", "-f", "100M"},
       "The broadcast receiver needs an output rate from 8000 to 96000 Hz.\n"},
      {{"-B", "-s", "100k", "-f", "100M"},
       "The broadcast receiver needs a sample rate from 120000 to 256000 Hz.\n"},
      {{"-B", "-s", "300k", "-f", "100M"},
       "The broadcast receiver needs a sample rate from 120000 to 256000 Hz.\n"},
      // the checks of a complete command line come first
      {{"-B", "-e", "60"}, "Please specify a frequency.\n"},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    EXPECT_EQ(p.result.status, parse_status::error) << joined(r.words);
    EXPECT_EQ(p.result.message, r.message) << joined(r.words);
  }
  // A refused -e followed by a good one is fine.
  parsed_line p = parse_words({"-B", "-e", "60", "-e", "75", "-f", "100M"});
  // The later value clears the refusal of the earlier one, so only the value left at the end of
  // the line is judged.
  EXPECT_EQ(p.result.status, parse_status::run) << p.result.message;
}

// The capture runs at twice 680000, which is 1360000 Hz, and a quarter of that is 340000, so a
// channel at 100000000 is captured at 100340000. An offset left behind by -W would show up in this
// sum.
TEST(BroadcastOptions, TuningCentresTheChannelAndReportsTheRates) {
  struct row {
    std::vector<std::string> words;  // input:
    uint64_t capture_frequency;      // verify:
    std::string output_line;
  };
  const row rows[] = {
      // the channel at the capture's quarter: no wide-band offset, even after -W
      {{"-B", "-f", "100M"}, 100340000, "Output at 48000 Hz.\n"},
      {{"-W", "-B", "-S", "-f", "100M"}, 100340000, "Output at 48000 Hz.\n"},
      {{"-B", "-r", "32k", "-f", "100M"}, 100340000, "Output at 32000 Hz.\n"},
  };
  for (const row& r : rows) {
    parsed_line p = parse_words(r.words);
    ASSERT_EQ(p.result.status, parse_status::run) << joined(r.words) << p.result.message;
    receiver_settings& s = *p.state;
    ASSERT_TRUE(prepare_tuning(s, p.radio)) << joined(r.words);
    const tuning_plan plan = plan_channel(s, 0);
    EXPECT_EQ(plan.capture_rate, 1360000u);
    EXPECT_EQ(plan.capture_frequency, r.capture_frequency) << joined(r.words);
    // The duration follows from the capture rate: 96.38 ms at 1360000 Hz is about 131000 samples.
    // A change of the buffer size or of the input oversampling therefore changes this text too.
    EXPECT_EQ(tuning_report(s, plan, reported_buffer_bytes_for(s.output_oversampling), false),
              "Oversampling input by: 2x.\nOversampling output by: 4x.\nBuffer size: 96.38ms\n"
              "Tuned to " +
                  std::to_string(r.capture_frequency) + " Hz.\nSampling at 1360000 Hz.\n" +
                  r.output_line)
        << joined(r.words);
    channel_state channel;
    ASSERT_TRUE(design_channel(channel, s, nullptr, RAW_BLOCK_SIZE)) << joined(r.words);
    // The pointer is checked with ASSERT because the next two lines read through it.
    ASSERT_TRUE(channel.broadcast) << joined(r.words);
    // This is the rate with the output oversampling taken out again: 680000 / 4 = 170000.
    EXPECT_EQ(channel.broadcast->multiplex_rate, 170000);
    // Only the presence of a filter is checked, not its length, since the rows ask for different
    // output rates.
    EXPECT_GT(channel.broadcast->converter.taps, 0);
  }
}

// The tuning plan: capture rate and frequency, level scale and the report of
// the initial plan, for the defaults and the options that change them.
#include "tuning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_helper.h"

using namespace brisel;

namespace {

std::string report(int32_t io, int32_t oo, const char* buffer_ms, const char* tuned,
                   const char* capture, const char* output) {
  return "Oversampling input by: " + std::to_string(io) +
         "x.\nOversampling output by: " + std::to_string(oo) + "x.\nBuffer size: " + buffer_ms +
         "ms\nTuned to " + tuned + " Hz.\nSampling at " + capture + " Hz.\nOutput at " + output +
         " Hz.\n";
}

TEST(Tuning, PlanAndReport) {
  struct row {
    std::vector<std::string> words;  // input:
    int32_t input_oversampling;      // verify:
    uint32_t capture_rate;
    uint64_t capture_frequency;
    int32_t level_scale;
    std::string report;
  };
  // The channel sits a quarter of the capture rate below the tuned frequency.
  const row rows[] = {
      // 1000000 / 24000 + 1 = 42; 262144 x 500 / 1008000 = 130.03 ms
      {{"-f", "100M"},
       42,
       1008000,
       100252000,
       1,
       report(42, 1, "130.03", "100252000", "1008000", "24000")},
      // lower edge: a further 24000 / 2
      {{"-E", "-f", "100M"},
       42,
       1008000,
       100264000,
       1,
       report(42, 1, "130.03", "100264000", "1008000", "24000")},
      // AM scales by 32768 / (42 x 128) = 6
      {{"-M", "-f", "100M"},
       42,
       1008000,
       100252000,
       6,
       report(42, 1, "130.03", "100252000", "1008000", "24000")},
      // 72000 Hz: 1000000 / 72000 + 1 = 14; the buffer is 3 x 262144
      {{"-o", "3", "-f", "100M"},
       14,
       1008000,
       100252000,
       1,
       report(14, 3, "390.10", "100252000", "1008000", "24000")},
      // 96000 Hz: 11 x 96000 = 1056000; 262144 x 500 / 1056000 = 124.12 ms
      {{"-o", "4", "-f", "100M"},
       11,
       1056000,
       100264000,
       1,
       report(11, 4, "124.12", "100264000", "1056000", "24000")},
      // 680000 Hz: 2 x 680000; the channel is moved up by 16 kHz
      {{"-W", "-f", "100M"},
       2,
       1360000,
       100000000 + 16000 + 340000,
       1,
       report(2, 4, "96.38", "100356000", "1360000", "32000")},
      // the lowest rate accepted: 256 x 3907, level scale 32768 / 32768
      {{"-M", "-s", "3907", "-f", "100M"},
       256,
       1000192,
       100250048,
       1,
       report(256, 1, "131.05", "100250048", "1000192", "3907")},
      // 1 MHz gives 2 MHz: the capture rate exceeds 1 MHz; AM scales by 32768 / (2 x 128)
      {{"-M", "-s", "1M", "-f", "100M"},
       2,
       2000000,
       100500000,
       128,
       report(2, 1, "65.54", "100500000", "2000000", "1000000")},
      {{"-r", "8k", "-f", "100M"},
       42,
       1008000,
       100252000,
       1,
       report(42, 1, "130.03", "100252000", "1008000", "8000")},
      // the highest rate the radio takes: captured as it is
      {{"-s", "20M", "-f", "100M"},
       1,
       20000000,
       105000000,
       1,
       report(1, 1, "6.55", "105000000", "20000000", "20000000")},
      // the capture frequency does not wrap at 2^32
      {{"-f", "4294967295"},
       42,
       1008000,
       4294967295ull + 252000,
       1,
       report(42, 1, "130.03", "4295219295", "1008000", "24000")},
  };
  for (const row& r : rows) {
    std::string line;
    for (const auto& w : r.words) line += w + " ";
    parsed_line p = parse_words(r.words);
    ASSERT_EQ(p.result.status, parse_status::run) << line << p.result.message;
    receiver_state& s = *p.state;
    prepare_tuning(s, p.radio);
    tuning_plan plan = plan_channel(s, 0);
    EXPECT_EQ(s.channel_index, 0) << line;
    EXPECT_EQ(s.input_oversampling, r.input_oversampling) << line;
    EXPECT_EQ(plan.capture_rate, r.capture_rate) << line;
    EXPECT_EQ(plan.capture_frequency, r.capture_frequency) << line;
    EXPECT_EQ(s.level_scale, r.level_scale) << line;
    EXPECT_EQ(tuning_report(s, plan, reported_buffer_bytes_for(s.output_oversampling), false),
              r.report)
        << line;
  }
}

TEST(Tuning, FailedRetuneReplacesTheTunedLine) {
  parsed_line p = parse_words({"-f", "100M"});
  receiver_state& s = *p.state;
  tuning_plan plan = plan_channel(s, 0);
  EXPECT_EQ(tuning_report(s, plan, reported_buffer_bytes_for(1), true),
            "Oversampling input by: 42x.\nOversampling output by: 1x.\nBuffer size: 130.03ms\n"
            "WARNING: Failed to set center freq.\nSampling at 1008000 Hz.\nOutput at 24000 Hz.\n");
}

TEST(Tuning, EachChannelOfAScan) {
  parsed_line p = parse_words({"-l", "10", "-f", "100M", "-f", "101M", "-f", "102M"});
  receiver_state& s = *p.state;
  prepare_tuning(s, p.radio);
  for (int32_t index = 0; index < 3; ++index) {
    tuning_plan plan = plan_channel(s, index);
    EXPECT_EQ(s.channel_index, index);
    EXPECT_EQ(plan.capture_frequency, 100252000u + 1000000u * index);
  }
}

TEST(Tuning, WideBandDeemphasisDivisor) {
  parsed_line p = parse_words({"-W", "-f", "100M"});
  prepare_tuning(*p.state, p.radio);
  // 1 / (1 - exp(-1 / (32000 x 75e-6))) = 2.94, rounded
  EXPECT_EQ(p.state->deemphasis_divisor, 3);
}

TEST(Tuning, BufferMultipleIsTheOddPartOfTheOversampling) {
  EXPECT_EQ(buffer_multiple[0], 1);
  for (int i = 1; i <= 16; ++i) {
    int odd = i;
    while (odd % 2 == 0) odd /= 2;
    EXPECT_EQ(buffer_multiple[i], odd) << i;
  }
}

}  // namespace

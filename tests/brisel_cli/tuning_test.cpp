// The tuning plan: capture rate and frequency, level scale and the report of
// the initial plan, for the defaults and the options that change them.
#include "tuning.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    receiver_settings& s = *p.state;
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
  receiver_settings& s = *p.state;
  tuning_plan plan = plan_channel(s, 0);
  EXPECT_EQ(tuning_report(s, plan, reported_buffer_bytes_for(1), true),
            "Oversampling input by: 42x.\nOversampling output by: 1x.\nBuffer size: 130.03ms\n"
            "WARNING: Failed to set center freq.\nSampling at 1008000 Hz.\nOutput at 24000 Hz.\n");
}

TEST(Tuning, EachChannelOfAScan) {
  parsed_line p = parse_words({"-l", "10", "-f", "100M", "-f", "101M", "-f", "102M"});
  receiver_settings& s = *p.state;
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

namespace {

// The scan as the user sees it: each step is a hop (frequency, time) or a
// check for a rest (frequency 0), with the lines it prints.
TEST(HopReport, FewLinesPerSecondAndTheRestSummarised) {
  struct step {
    uint32_t frequency;  // input: 0 = a rest check
    int64_t ms;
    bool run_ended;
    const char* lines;  // verify:
  };
  struct scan {
    const char* name;
    std::vector<step> steps;
  };
  const scan scans[] = {
      {"slow hops are all told",
       {{118000000, 0, false, "Channel 118000000 Hz.\n"},
        {118025000, 600, false, "Channel 118025000 Hz.\n"},
        {118050000, 1200, false, "Channel 118050000 Hz.\n"},
        {0, 5000, true, ""}}},
      {"the fifth hop in a second waits for the summary",
       {{1000000, 0, false, "Channel 1000000 Hz.\n"},
        {2000000, 10, false, "Channel 2000000 Hz.\n"},
        {3000000, 20, false, "Channel 3000000 Hz.\n"},
        {4000000, 30, false, "Channel 4000000 Hz.\n"},
        {5000000, 40, false, ""},
        {6000000, 540, false, ""},
        {0, 700, false, ""},  // still hopping 160 ms ago
        {7000000, 1000, false,
         "Scanned 2 more channels in 0.5 s, the last at 6000000 Hz.\nChannel 7000000 Hz.\n"}}},
      {"a scan that rests on a channel tells where",
       {{1000000, 0, false, "Channel 1000000 Hz.\n"},
        {2000000, 1, false, "Channel 2000000 Hz.\n"},
        {3000000, 2, false, "Channel 3000000 Hz.\n"},
        {4000000, 3, false, "Channel 4000000 Hz.\n"},
        {5000000, 4, false, ""},
        {0, 303, false, ""},
        {0, 304, false, "Scanned 1 more channel in 0.0 s, the last at 5000000 Hz.\n"},
        {0, 900, false, ""}}},  // told once
      {"the end of the run tells the rest at once",
       {{1000000, 0, false, "Channel 1000000 Hz.\n"},
        {2000000, 1, false, "Channel 2000000 Hz.\n"},
        {3000000, 2, false, "Channel 3000000 Hz.\n"},
        {4000000, 3, false, "Channel 4000000 Hz.\n"},
        {5000000, 4, false, ""},
        {6000000, 104, false, ""},
        {0, 105, true, "Scanned 2 more channels in 0.1 s, the last at 6000000 Hz.\n"}}},
      {"a frequency above 2^31 prints unsigned",
       {{4294967295u, 0, false, "Channel 4294967295 Hz.\n"}}},
  };
  for (const scan& sc : scans) {
    hop_report r;
    int n = 0;
    for (const step& st : sc.steps) {
      const std::string lines = st.frequency == 0 ? report_rest(r, st.ms, st.run_ended)
                                                  : report_hop(r, st.frequency, st.ms);
      EXPECT_EQ(lines, st.lines) << sc.name << ", step " << n++;
    }
  }
}

// Hops as fast as the pipeline can make them, for ten seconds: never more than
// the allowed lines plus one summary in any second, and every hop counted.
TEST(HopReport, FastHopsStayWithinTheRate) {
  hop_report r;
  std::vector<int> lines_per_second(11, 0);
  long channel_lines = 0, summarised = 0;
  for (int64_t ms = 0; ms < 10000; ms += 7) {
    std::string lines = report_hop(r, 100000000, ms);
    for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 1))
      ++lines_per_second[ms / 1000];
    for (size_t at = lines.find("Channel"); at != std::string::npos;
         at = lines.find("Channel", at + 1))
      ++channel_lines;
    unsigned more = 0;
    if (std::sscanf(lines.c_str(), "Scanned %u more", &more) == 1) summarised += more;
  }
  unsigned more = 0;
  if (std::sscanf(report_rest(r, 10000, true).c_str(), "Scanned %u more", &more) == 1)
    summarised += more;
  for (int second = 0; second < 10; ++second)
    EXPECT_LE(lines_per_second[second], HOP_LINES_PER_SECOND + 1) << second;
  EXPECT_EQ(channel_lines + summarised, (10000 + 6) / 7);
}

}  // namespace

namespace {

// -P's squelch lines share the scanner's limit: openings and closings, four
// a second, the rest summarised in their own words.
TEST(SquelchReport, OpensAndClosesWithinTheScannersLimit) {
  hop_report r;
  EXPECT_EQ(report_squelch(r, 118100000, true, 0), "Channel 118100000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118100000, false, 10), "Channel 118100000 Hz closed.\n");
  EXPECT_EQ(report_squelch(r, 118125000, true, 20), "Channel 118125000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118150000, true, 30), "Channel 118150000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118150000, false, 40), "");
  EXPECT_EQ(report_squelch(r, 118175000, true, 540), "");
  EXPECT_EQ(report_rest(r, 600, false), "");
  EXPECT_EQ(report_squelch(r, 118200000, false, 1000),
            "Squelch changed 2 more times in 0.5 s, the last at 118175000 Hz.\n"
            "Channel 118200000 Hz closed.\n");
  EXPECT_EQ(report_squelch(r, 118200000, true, 1001), "Channel 118200000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118200000, true, 1002), "Channel 118200000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118200000, true, 1003), "Channel 118200000 Hz.\n");
  EXPECT_EQ(report_squelch(r, 118225000, false, 1004), "");
  EXPECT_EQ(report_rest(r, 1005, true),
            "Squelch changed 1 more time in 0.0 s, the last at 118225000 Hz.\n");
}

}  // namespace

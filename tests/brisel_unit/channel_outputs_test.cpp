// Where the channels go: the -O pattern's names and refusals, and the
// saturating sum of the open channels into one stream.
#include "channel_outputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace brisel;

namespace {

TEST(OutputPattern, Names) {
  struct row {
    const char* pattern;  // input:
    uint32_t frequency;
    const char* name;  // verify:
  };
  const row rows[] = {
      {"air-%f.raw", 118000000, "air-118000000.raw"},
      {"%f", 1000000, "1000000"},
      {"%f/%f-%f.raw", 125987500, "125987500/125987500-125987500.raw"},
      {"100%%-%f", 118025000, "100%-118025000"},
      {"%%%f%%", 7, "%7%"},
      {"/tmp/ch %f .s16", 4294967295u, "/tmp/ch 4294967295 .s16"},
  };
  for (const row& r : rows) {
    output_pattern p;
    std::string error;
    ASSERT_TRUE(parse_output_pattern(r.pattern, p, error)) << r.pattern << ": " << error;
    EXPECT_EQ(output_name(p, r.frequency), r.name) << r.pattern;
  }
}

TEST(OutputPattern, DistinctFrequenciesDistinctNames) {
  output_pattern p;
  std::string error;
  ASSERT_TRUE(parse_output_pattern("%f%f", p, error));
  // Same length of digits and same text around: the first digit that differs
  // shows at the first %f.
  EXPECT_NE(output_name(p, 11), output_name(p, 1111));
  EXPECT_NE(output_name(p, 12), output_name(p, 21));
}

TEST(OutputPattern, Refused) {
  struct row {
    const char* pattern;  // input:
    const char* error;    // verify:
  };
  const row rows[] = {
      {"air.raw",
       "The -O pattern 'air.raw' has no %f: each channel needs its own file, named by its "
       "frequency (air-%f.raw).\n"},
      {"",
       "The -O pattern '' has no %f: each channel needs its own file, named by its frequency "
       "(air-%f.raw).\n"},
      // %% makes a percent sign, so no %f is left.
      {"air-%%f.raw",
       "The -O pattern 'air-%%f.raw' has no %f: each channel needs its own file, named by its "
       "frequency (air-%f.raw).\n"},
      {"air-%d.raw",
       "The -O pattern 'air-%d.raw' has %d: only %f (the channel's frequency in Hz) and %% (a "
       "percent sign) are replaced.\n"},
      {"%f-%F",
       "The -O pattern '%f-%F' has %F: only %f (the channel's frequency in Hz) and %% (a percent "
       "sign) are replaced.\n"},
      {"air-%f%", "The -O pattern 'air-%f%' ends in a lone %: write %% for a percent sign.\n"},
  };
  for (const row& r : rows) {
    output_pattern p;
    std::string error;
    EXPECT_FALSE(parse_output_pattern(r.pattern, p, error)) << r.pattern;
    EXPECT_EQ(error, r.error);
  }
}

TEST(SampleMix, SaturatingSum) {
  struct row {
    const char* name;                          // input:
    std::vector<std::vector<int16_t>> blocks;  // verify:
    std::vector<int16_t> sum;
  };
  const row rows[] = {
      {"no channel open: silence", {}, {0, 0, 0, 0}},
      {"one channel as it is", {{1, -2, 32767, -32768}}, {1, -2, 32767, -32768}},
      {"two", {{100, -100, 3, 0}, {20, 50, -3, 7}}, {120, -50, 0, 7}},
      {"saturates up and down",
       {{30000, -30000, 20000, -1}, {10000, -10000, 20000, -32768}},
       {32767, -32768, 32767, -32768}},
      // Clamped once at the end: a step-by-step clamp would give 32766 and
      // depend on the order.
      {"clamped after the whole sum",
       {{32767, -32768, 0, 0}, {1, -1, 0, 0}, {-1, 1, 0, 0}},
       {32767, -32768, 0, 0}},
      // Interleaved stereo sums per sample like mono.
      {"interleaved",
       {{1000, -1000, 1000, -1000}, {1000, 1000, -1000, -1000}},
       {2000, 0, 0, -2000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sample_mix m;
    reset_mix(m, r.sum.size());
    for (const auto& b : r.blocks) EXPECT_TRUE(add_to_mix(m, b));
    EXPECT_EQ(m.blocks, static_cast<int32_t>(r.blocks.size()));
    std::vector<int16_t> out(r.sum.size(), 12345);
    finish_mix(m, out);
    EXPECT_EQ(out, r.sum);
  }
}

TEST(SampleMix, ManyChannelsAndWrongLengths) {
  // 1280 channels at full scale stay exact in the sum and clamp once.
  sample_mix m;
  reset_mix(m, 2);
  const std::vector<int16_t> loud = {32767, -32768};
  const std::vector<int16_t> quiet = {-1, 1};
  for (int i = 0; i < 1280; ++i) ASSERT_TRUE(add_to_mix(m, loud));
  std::vector<int16_t> out(2);
  finish_mix(m, out);
  EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768}));
  // A block of another length is refused and leaves the sum alone.
  const std::vector<int16_t> odd = {5, 5, 5};
  EXPECT_FALSE(add_to_mix(m, odd));
  EXPECT_EQ(m.blocks, 1280);
  // Reset starts afresh.
  reset_mix(m, 2);
  ASSERT_TRUE(add_to_mix(m, quiet));
  finish_mix(m, out);
  EXPECT_EQ(out, quiet);
}

}  // namespace

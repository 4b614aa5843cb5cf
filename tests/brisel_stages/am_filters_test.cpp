// AM and sideband demodulators, and the audio post-filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "am.h"
#include "audio_filters.h"
#include "state_fixture.h"

using namespace brisel;
using brisel_test::audio_of;
using brisel_test::make_state;
using brisel_test::set_audio;
using brisel_test::set_baseband;

TEST(AmAndSidebands, OneScaledValuePerPair) {
  struct Case {
    std::string name;
    demodulator_fn demodulator;
    int32_t i, q, scale;
    int16_t expected;
  };
  const Case cases[] = {
      // input: name               demod          I      Q      scale  verify:
      {"am 3-4-5", demodulate_am, 3, 4, 6, 30},
      {"am negative", demodulate_am, -300, -400, 1, 500},
      {"usb", demodulate_usb, 100, -40, 6, 360},
      {"lsb", demodulate_lsb, 100, -40, 6, 840},
      // beyond 16 bits: saturated, never wrapped
      {"usb clips", demodulate_usb, 3000, 3000, 6, 32767},  // wrapped: -29536
      {"lsb clips low", demodulate_lsb, -3000, 3000, 6, -32768},
      {"am clips", demodulate_am, 40000, 30000, 1, 32767},  // 32-bit p wrapped: 0
      {"am at full scale", demodulate_am, 32768, 0, 1, 32767},
      {"am 64-bit power", demodulate_am, INT32_MIN, INT32_MIN, 1, 32767},
  };
  for (const Case& c : cases) {
    auto s = make_state();
    s->level_scale = c.scale;
    set_baseband(*s, {c.i, c.q, 0, 0});
    c.demodulator(*s);
    EXPECT_EQ(audio_of(*s), (std::vector<int16_t>{c.expected, 0})) << c.name;
  }
}

TEST(AmAndSidebands, EmptyBlockGivesNoAudio) {
  for (demodulator_fn d : {demodulate_am, demodulate_usb, demodulate_lsb}) {
    auto s = make_state();
    s->audio_length = 5;
    s->baseband_length = 0;
    d(*s);
    EXPECT_EQ(s->audio_length, 0);
  }
}

TEST(SumDecimate, SumsWholeGroups) {
  struct Case {
    std::string name;
    std::vector<int16_t> in;
    int32_t step;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      // input: name     samples                       step  verify:
      {"ramp/4", {1, 2, 3, 4, 5, 6, 7, 8}, 4, {10, 26}},
      {"partial", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 4, {10, 26}},  // 9, 10 dropped
      {"short", {1, 1, 1}, 4, {}},
      {"step 1", {5, -5}, 1, {5, -5}},
      {"clips high", {20000, 20000, 1, 1}, 2, {32767, 2}},  // wrapped: -25536
      {"clips low", {-20000, -20000}, 2, {-32768}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> audio = c.in;
    audio.resize(c.in.size() + 8, 0);
    const int32_t length = sum_decimate(audio.data(), static_cast<int32_t>(c.in.size()), c.step);
    audio.resize(static_cast<size_t>(length));
    EXPECT_EQ(audio, c.out) << c.name;
  }
}

TEST(ReduceRate, AveragesRunsAndCarriesThemAcrossBlocks) {
  struct Case {
    std::string name;
    uint32_t sample_rate;  // demodulation rate x output oversampling
    int32_t oversampling, output_rate;
    std::vector<std::vector<int16_t>> blocks;
    std::vector<std::vector<int16_t>> expected;
  };
  const Case cases[] = {
      // slow 3, fast 2: runs of 2 and 1 inputs, each divided by 3 / 2 = 1
      {"3 to 2", 3, 1, 2, {{1, 2, 3, 4, 5, 6}}, {{3, 3, 9, 6}}},
      {"3 to 2 split", 3, 1, 2, {{1}, {2, 3, 4}, {5, 6}}, {{}, {3, 3}, {9, 6}}},
      // the wide-band preset: 680 kHz / 4 to 32 kHz, runs of 6, 5, 5, 6 ...
      // divided by 5; a run straddles the two blocks
      {"wide",
       680000,
       4,
       32000,
       {{100, 100, 100}, {100, 100, 100, 100, 100, 100, 100, 100}},
       {{}, {120, 100}}},
      {"wide clips", 680000, 4, 32000, {std::vector<int16_t>(6, 32767)}, {{32767}}},
      // the highest rate the field holds: the phase passes 2^31 before the
      // first run of 89479 inputs is complete
      {"largest rate", 2147483647, 1, 24000, {std::vector<int16_t>(89479, 1)}, {{1}}},
      {"largest rate split",
       2147483647,
       1,
       24000,
       {std::vector<int16_t>(89478, 1), {3}},
       {{}, {1}}},
      // an output rate the reducer cannot produce leaves the block alone
      {"too fast", 3, 1, 4, {{1, 2, 3}}, {{1, 2, 3}}},
  };
  for (const Case& c : cases) {
    auto s = make_state();
    s->sample_rate = c.sample_rate;
    s->output_oversampling = c.oversampling;
    s->output_rate = c.output_rate;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      set_audio(*s, c.blocks[b]);
      reduce_rate(*s);
      EXPECT_EQ(audio_of(*s), c.expected[b]) << c.name << " block " << b;
    }
  }
}

TEST(Deemphasis, ApproachesTheInputInRoundedSteps) {
  struct Case {
    std::string name;
    int32_t divisor, start;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
  };
  const Case cases[] = {
      // input: name   divisor start   samples   verify: levels
      {"constant 300",
       3,
       0,
       std::vector<int16_t>(15, 300),
       {100, 167, 211, 241, 261, 274, 283, 289, 293, 295, 297, 298, 299, 299, 299}},
      {"negative step", 3, 0, {-30}, {-10}},
      {"divisor 1 passes", 1, 0, {5, -7, 300}, {5, -7, 300}},
      {"divisor 0 passes", 0, 0, {5, -7}, {5, -7}},
      {"level beyond 16 bits clips", 3, 100000, {32767}, {32767}},  // level 77589
  };
  for (const Case& c : cases) {
    auto s = make_state();
    s->deemphasis_divisor = c.divisor;
    deemphasis_level = c.start;
    set_audio(*s, c.in);
    apply_deemphasis(*s);
    EXPECT_EQ(audio_of(*s), c.out) << c.name;
  }
  deemphasis_level = 0;
}

TEST(BlockDc, DrivesAConstantTowardsZeroOverBlocks) {
  auto s = make_state();
  const std::vector<int16_t> block(100, 100);
  // verify: level 10, samples 90; then 19 and 81
  set_audio(*s, block);
  block_dc(*s);
  EXPECT_EQ(s->dc_level, 10);
  EXPECT_EQ(audio_of(*s), std::vector<int16_t>(100, 90));
  set_audio(*s, block);
  block_dc(*s);
  EXPECT_EQ(s->dc_level, 19);
  EXPECT_EQ(audio_of(*s), std::vector<int16_t>(100, 81));
  // (9 x 91 + 100) / 10 = 91: the level settles there, leaving 9.
  for (int b = 0; b < 100; ++b) {
    set_audio(*s, block);
    block_dc(*s);
  }
  EXPECT_EQ(s->dc_level, 91);
  EXPECT_EQ(audio_of(*s), std::vector<int16_t>(100, 9));

  // An empty block changes neither the samples nor the level.
  s->audio_length = 0;
  s->audio[0] = 123;
  block_dc(*s);
  EXPECT_EQ(s->dc_level, 91);
  EXPECT_EQ(s->audio[0], 123);
}

TEST(BlockDc, SubtractionClips) {
  auto s = make_state();
  // mean 10922, level 1092: -32768 - 1092 clips instead of wrapping to 31676.
  set_audio(*s, {32767, 32767, -32768});
  block_dc(*s);
  EXPECT_EQ(s->dc_level, 1092);
  EXPECT_EQ(audio_of(*s), (std::vector<int16_t>{31675, 31675, -32768}));
}

TEST(DeemphasisDivisor, FromTheRateThatReachesTheFilter) {
  struct Case {
    std::string name;
    int32_t output_rate;
    uint32_t sample_rate;  // after the multiplication by -o
    int32_t oversampling;
    int32_t expected;
  };
  const Case cases[] = {
      // input: name            -r     rate x -o  -o   verify:
      {"-r 24k", 24000, 24000, 1, 2},
      {"-r 32k (-W)", 32000, 680000, 4, 3},
      {"-r 48k", 48000, 48000, 1, 4},
      {"-r unset: 24 kHz", -1, 24000, 1, 2},
      {"-r unset: 680 kHz / 4", -1, 680000, 4, 13},
      {"-r 0 reduces nothing", 0, 96000, 4, 2},
      {"-r negative reduces nothing", -5000, 48000, 1, 4},
      {"low rate rounds below 1", 1, 24000, 1, 1},
      {"8 kHz", -1, 8000, 1, 1},
      {"no rate at all", -1, 24000, 0, 1},
  };
  for (const Case& c : cases) {
    auto s = make_state();
    s->output_rate = c.output_rate;
    s->sample_rate = c.sample_rate;
    s->output_oversampling = c.oversampling;
    EXPECT_EQ(deemphasis_divisor_for(*s), c.expected) << c.name;
  }
}

// AM and sideband demodulators, and the audio post-filters.
#include "dsp/audio_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/envelope.h"

using namespace dsp;

namespace {

using demodulator = int32_t (*)(const int32_t*, int32_t, int32_t, int16_t*);

std::vector<int16_t> demodulated(demodulator d, const std::vector<int32_t>& values, int32_t scale) {
  std::vector<int16_t> audio(values.size() / 2 + 1, 77);
  audio.resize(static_cast<size_t>(
      d(values.data(), static_cast<int32_t>(values.size()), scale, audio.data())));
  return audio;
}

}  // namespace

TEST(AmAndSidebands, OneScaledValuePerPair) {
  struct Case {
    std::string name;
    demodulator demodulate;
    int32_t i, q, scale;
    int16_t expected;
  };
  const Case cases[] = {
      // input: name               demod          I      Q      scale  verify:
      {"am 3-4-5", run_envelope, 3, 4, 6, 30},
      {"am negative", run_envelope, -300, -400, 1, 500},
      {"usb", run_upper_sideband, 100, -40, 6, 360},
      {"lsb", run_lower_sideband, 100, -40, 6, 840},
      // beyond 16 bits: saturated, never wrapped
      {"usb clips", run_upper_sideband, 3000, 3000, 6, 32767},  // wrapped: -29536
      {"lsb clips low", run_lower_sideband, -3000, 3000, 6, -32768},
      {"am clips", run_envelope, 40000, 30000, 1, 32767},  // 32-bit p wrapped: 0
      {"am at full scale", run_envelope, 32768, 0, 1, 32767},
      {"am 64-bit power", run_envelope, INT32_MIN, INT32_MIN, 1, 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(demodulated(c.demodulate, {c.i, c.q, 0, 0}, c.scale),
              (std::vector<int16_t>{c.expected, 0}))
        << c.name;
  }
}

TEST(AmAndSidebands, EmptyBlockGivesNoAudio) {
  for (demodulator d : {run_envelope, run_upper_sideband, run_lower_sideband}) {
    EXPECT_TRUE(demodulated(d, {}, 1).empty());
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
    rate_reducer r;
    design_rate_reducer(r, static_cast<int32_t>(c.sample_rate) / c.oversampling, c.output_rate);
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      std::vector<int16_t> audio = c.blocks[b];
      audio.resize(static_cast<size_t>(
          run_rate_reducer(r, audio.data(), static_cast<int32_t>(audio.size()))));
      EXPECT_EQ(audio, c.expected[b]) << c.name << " block " << b;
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
    step_deemphasis f;
    design_step_deemphasis(f, c.divisor);
    f.level = c.start;
    std::vector<int16_t> audio = c.in;
    run_step_deemphasis(f, audio.data(), static_cast<int32_t>(audio.size()));
    EXPECT_EQ(audio, c.out) << c.name;
  }
}

TEST(BlockDc, DrivesAConstantTowardsZeroOverBlocks) {
  dc_blocker d;
  reset_dc_blocker(d);
  auto run = [&d](std::vector<int16_t> audio) {
    run_dc_blocker(d, audio.data(), static_cast<int32_t>(audio.size()), 1);
    return audio;
  };
  const std::vector<int16_t> block(100, 100);
  // verify: level 10, samples 90; then 19 and 81
  EXPECT_EQ(run(block), std::vector<int16_t>(100, 90));
  EXPECT_EQ(d.level, 10);
  EXPECT_EQ(run(block), std::vector<int16_t>(100, 81));
  EXPECT_EQ(d.level, 19);
  // (9 x 91 + 100) / 10 = 91: the level settles there, leaving 9.
  for (int b = 0; b < 100; ++b) run(block);
  EXPECT_EQ(d.level, 91);
  EXPECT_EQ(run(block), std::vector<int16_t>(100, 9));

  // An empty block changes neither the samples nor the level.
  int16_t untouched = 123;
  run_dc_blocker(d, &untouched, 0, 1);
  EXPECT_EQ(d.level, 91);
  EXPECT_EQ(untouched, 123);
}

TEST(BlockDc, SubtractionClips) {
  dc_blocker d;
  reset_dc_blocker(d);
  // mean 10922, level 1092: -32768 - 1092 clips instead of wrapping to 31676.
  std::vector<int16_t> audio = {32767, 32767, -32768};
  run_dc_blocker(d, audio.data(), 3, 1);
  EXPECT_EQ(d.level, 1092);
  EXPECT_EQ(audio, (std::vector<int16_t>{31675, 31675, -32768}));
}

TEST(BlockDc, EachChannelOfInterleavedSamplesOnItsOwn) {
  // Left 100, right -50: each channel's blocker sees only its own samples.
  dc_blocker left, right;
  reset_dc_blocker(left);
  reset_dc_blocker(right);
  std::vector<int16_t> audio;
  for (int k = 0; k < 10; ++k) audio.insert(audio.end(), {100, -50});
  run_dc_blocker(left, audio.data(), 10, 2);
  run_dc_blocker(right, audio.data() + 1, 10, 2);
  EXPECT_EQ(left.level, 10);
  EXPECT_EQ(right.level, -5);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(audio[2 * k], 90);
    EXPECT_EQ(audio[2 * k + 1], -45);
  }
}

TEST(StepDeemphasisDivisor, SeventyFiveMicrosecondsAtTheRate) {
  struct Case {
    double rate;
    int32_t expected;
  };
  const Case cases[] = {
      // input: rate   verify:
      {24000, 2}, {32000, 3}, {48000, 4}, {170000, 13}, {8000, 1}, {0, 1}, {-5, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(step_deemphasis_divisor(c.rate), c.expected) << c.rate;
}

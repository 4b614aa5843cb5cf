// A channel's block chain: rotation and decimation into its buffers, the
// demodulators, the squelch and the post-filters as the settings enable them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channel.h"
#include "demodulators.h"
#include "dsp/deviation.h"
#include "stage_fixture.h"
#include "state_fixture.h"
#include "tuning.h"

using namespace brisel;
using brisel_test::audio_of;
using brisel_test::make_run;
using brisel_test::set_audio;
using brisel_test::set_baseband;
using brisel_test::stage_run;

namespace {

constexpr uint32_t BLOCK = 262144;  // the radio's transfer size

}  // namespace

TEST(DemodulateRaw, KeepsTheLow16BitsOfEveryValue) {
  auto r = make_run();
  r->design();
  set_baseband(r->c, {70000, -70000, 5, -5, 32768, -32769});
  demodulate_raw(r->c, r->s);
  EXPECT_EQ(audio_of(r->c), (std::vector<int16_t>{4464, -4464, 5, -5, -32768, 32767}));
}

namespace {

// One block of radio bytes 0 (unsigned 128) through the whole chain.
void run_zero_block(stage_run& r) {
  std::vector<uint8_t> block(BLOCK, 128);
  rotate_and_decimate(r.c, r.s, block.data(), BLOCK);
}

}  // namespace

TEST(Pipeline, SilentRadioGivesTheRotationResidue) {
  // Every byte 128: the complement makes the rotated pairs (0,0), (-1,0),
  // (-1,-1), (0,-1); 42 of them sum to I -21 and Q -20 or -22.
  auto r = make_run();
  r->s.input_oversampling = 42;
  r->design();
  channel_state& c = r->c;
  run_zero_block(*r);
  ASSERT_EQ(c.baseband_length, 6240);
  for (int32_t k = 0; k < 3120; ++k) {
    ASSERT_EQ(c.baseband[2 * k], -21) << k;
    ASSERT_EQ(c.baseband[2 * k + 1], k % 2 == 0 ? -20 : -22) << k;
  }
  EXPECT_EQ(dsp::mean_deviation(c.baseband.data(), c.baseband_length), 16);
  EXPECT_EQ(dsp::mean_deviation(c.baseband.data() + 1, c.baseband_length), 16);

  // FM, std: 0 against the (0, 0) of the run's start, then +-atan(42/881).
  demodulate_fm(c, r->s);
  EXPECT_EQ(c.audio[0], 0);
  for (int32_t k = 1; k < 3120; ++k) ASSERT_EQ(c.audio[k], k % 2 == 1 ? 248 : -248) << k;

  // The second block completes the carried pair and has 3121 pairs: dev_q 15.
  run_zero_block(*r);
  ASSERT_EQ(c.baseband_length, 6242);
  EXPECT_EQ(c.baseband[0], -21);
  EXPECT_EQ(c.baseband[1], -20);
  EXPECT_EQ(dsp::mean_deviation(c.baseband.data(), c.baseband_length), 16);
  EXPECT_EQ(dsp::mean_deviation(c.baseband.data() + 1, c.baseband_length), 15);
}

TEST(Pipeline, SilentRadioAgainstTheSquelchLevel) {
  struct Case {
    int32_t level;
    int32_t delay;
    bool exit;
    int first_muted;  // 1-based block, 0 = none within the blocks run
    int stop_after;   // block after which stop_requested is set, 0 = never
  };
  const Case cases[] = {
      // input: -l  -t   exit    verify: first muted  stop
      {16, 20, false, 21, 0},
      {15, 20, false, 0, 0},  // dev_i 16 > 15: never quiet
      {16, 5, true, 6, 6},    // -l 16 -t -5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    auto r = make_run();
    r->s.input_oversampling = 42;
    r->s.channel_count = 1;
    r->s.squelch_level = c.level;
    r->s.squelch_delay = c.delay;
    r->s.exit_on_squelch = c.exit;
    r->design();
    const int blocks = c.first_muted != 0 ? c.first_muted : 22;
    for (int b = 1; b <= blocks; ++b) {
      run_zero_block(*r);
      EXPECT_FALSE(demodulate_block(r->c, r->s));
      bool all_zero = true;
      for (int32_t k = 0; k < r->c.audio_length; ++k) all_zero = all_zero && r->c.audio[k] == 0;
      EXPECT_EQ(all_zero, b == c.first_muted) << "block " << b;
      EXPECT_EQ(r->c.stop_requested != 0, c.stop_after != 0 && b >= c.stop_after) << "block " << b;
    }
  }
}

TEST(ApplySquelch, Transitions) {
  // Blocks: 'q' quiet (all 0, both deviations 0), 'i' I deviation 4 and Q 0,
  // 'L' loud (deviation 10). Per block the expected outcome: '.' passed, 'm' muted,
  // 'h' hop, with '!' when stop_requested is set afterwards.
  struct Case {
    std::string name;
    int32_t level, delay, exit, channels;
    std::string blocks;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // input: name        -l -t exit ch  blocks     verify:
      {"mute after delay", 5, 2, 0, 1, "qqqq", {".", ".", "m", "m"}},
      {"loud resets", 5, 2, 0, 1, "qqLqqq", {".", ".", ".", ".", ".", "m"}},
      {"exit", 5, 2, 1, 1, "qqq", {".", ".", "m!"}},
      {"hop when scanning", 5, 2, 0, 3, "qqq", {".", ".", "h"}},
      {"delay 0", 5, 0, 0, 1, "q", {"m"}},
      {"-l 0: quiet only at 0", 0, 0, 0, 1, "qi", {"m", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make_run();
    r->s.squelch_level = c.level;
    r->s.squelch_delay = c.delay;
    r->s.exit_on_squelch = c.exit;
    r->s.channel_count = c.channels;
    r->design(1024);
    channel_state& s = r->c;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      std::vector<int32_t> values(64, 0);
      if (c.blocks[b] == 'L') {
        for (size_t k = 0; k < values.size(); ++k) values[k] = k % 4 < 2 ? 17 : -3;
      } else if (c.blocks[b] == 'i') {
        for (size_t k = 0; k < values.size(); k += 4) values[k] = 9;  // every other I
      }
      set_baseband(s, values);
      set_audio(s, std::vector<int16_t>(32, 100));
      s.audio[64] = 555;  // beyond the block's baseband_length: never touched
      const bool hop = apply_squelch(s, r->s);
      std::string outcome = hop ? "h" : (s.audio[0] == 0 ? "m" : ".");
      if (s.stop_requested) outcome += "!";
      EXPECT_EQ(outcome, c.expected[b]) << "block " << b;
      if (outcome[0] == 'm') {
        for (int32_t k = 0; k < 32; ++k) EXPECT_EQ(s.audio[k], 0);
      }
      EXPECT_EQ(s.audio[64], 555);
      EXPECT_EQ(s.audio_length, 32);
    }
  }
}

TEST(ApplySquelch, MutingAFullBlockStaysInsideTheAudioBuffer) {
  // baseband_length at its maximum: the mute clears exactly the audio buffer.
  auto r = make_run();
  r->s.input_oversampling = 1;
  r->s.squelch_delay = 0;
  r->s.channel_count = 1;
  r->design();
  channel_state& c = r->c;
  const int32_t full = static_cast<int32_t>(c.baseband.size());
  ASSERT_EQ(c.audio.size(), c.baseband.size());
  c.baseband_length = full;
  c.audio_length = full / 2;
  std::fill(c.audio.begin(), c.audio.end(), int16_t{1});
  EXPECT_FALSE(apply_squelch(c, r->s));
  EXPECT_EQ(c.audio.back(), 0);
  EXPECT_EQ(c.baseband_length, full);
  EXPECT_EQ(c.audio_length, full / 2);
}

TEST(ApplySquelch, DecidesOnTheMeasureOfBothLanes) {
  // One lane is noise, the other 0 (deviation 0), and the level is set at the
  // measure: not above it is quiet.
  for (int lane : {0, 1}) {
    for (int32_t scale : {1, 200, 5000, 1 << 20}) {
      SCOPED_TRACE("lane " + std::to_string(lane) + " scale " + std::to_string(scale));
      auto r = make_run();
      r->s.squelch_delay = 0;
      r->s.channel_count = 2;
      r->design(16384);
      const std::vector<uint8_t> noise = dsp_test::noise_bytes(6242, static_cast<uint32_t>(scale));
      std::vector<int32_t> values(6242, 0);  // 3121 pairs
      for (size_t k = 0; k < 3121; ++k) values[2 * k + lane] = (noise[k] - 100) * scale;
      set_baseband(r->c, values);
      const int32_t dev = dsp::mean_deviation(values.data() + lane, 6242);
      ASSERT_GT(dev, 0);
      r->s.squelch_level = dev;
      EXPECT_TRUE(apply_squelch(r->c, r->s));  // not above: quiet, hop
      r->s.squelch_level = dev - 1;
      EXPECT_FALSE(apply_squelch(r->c, r->s));
    }
  }
}

TEST(RotateAndDecimate, LargestBlockFillsTheBasebandExactly) {
  // Oversampling 1 and a full 1 MiB block: 524288 pairs, one carried pair's
  // room to spare. A length beyond what the channel was built for is read as
  // that much.
  for (uint32_t length : {uint32_t{RAW_BLOCK_SIZE}, uint32_t{0x80000000u}}) {
    auto r = make_run();
    r->s.input_oversampling = 1;
    r->design();
    std::vector<uint8_t> block(RAW_BLOCK_SIZE, 129);
    rotate_and_decimate(r->c, r->s, block.data(), length);
    EXPECT_EQ(r->c.baseband_length, RAW_BLOCK_SIZE);
    EXPECT_EQ(r->c.baseband[0], 1);
    EXPECT_EQ(r->c.baseband[RAW_BLOCK_SIZE - 1], -2);  // pair 3 of a group: (1, -2)
  }
}

TEST(Channel, BuffersAreSizedByTheBlocksAndTheRate) {
  // The defaults (24 kHz, 42x): the 1 MiB slot's worth of pairs over 42, not
  // the whole slot; a run of many channels holds many of these.
  auto r = make_run();
  r->s.input_oversampling = 42;
  r->design();
  EXPECT_EQ(r->c.baseband.size(), 2u * (RAW_BLOCK_SIZE / 2 / 42 + 1));
  EXPECT_LT(sizeof(channel_state) + r->c.baseband.size() * 6, 200000u);
  EXPECT_FALSE(r->c.broadcast);
}

TEST(DemodulateBlock, PostFiltersRunInOrderWhenEnabled) {
  // AM, scale 1, 64 pairs of (3, 4): 64 samples of 5. Each stage on top:
  // -o 4 sums groups of 4 (20), -r halves the rate averaging runs of 2 (20),
  // -D with divisor 1 passes, -C from level 0 takes mean/10 = 2 off.
  struct Case {
    int32_t oversampling, output_rate, deemphasis, dc;
    int32_t length;
    int16_t value;
  };
  const Case cases[] = {
      // input: -o -r  -D -C    verify: length value
      {1, -1, 0, 0, 64, 5}, {4, -1, 0, 0, 16, 20}, {4, 1, 0, 0, 8, 20}, {4, 1, 1, 0, 8, 20},
      {4, 1, 1, 1, 8, 18},  {1, 0, 0, 1, 64, 5},  // -r 0 leaves the rate alone; mean 5 -> level 0
  };
  for (const Case& c : cases) {
    auto r = make_run();
    receiver_settings& s = r->s;
    s.demodulator = demodulate_am;
    s.level_scale = 1;
    s.channel_count = 1;
    s.output_oversampling = c.oversampling;
    s.sample_rate = 2 * static_cast<uint32_t>(c.oversampling);  // slow = 2
    s.output_rate = c.output_rate;
    s.deemphasis = c.deemphasis;
    s.deemphasis_divisor = 1;
    s.dc_blocking = c.dc;
    r->design(1024);
    std::vector<int32_t> values;
    for (int k = 0; k < 64; ++k) values.insert(values.end(), {3, 4});
    set_baseband(r->c, values);
    EXPECT_FALSE(demodulate_block(r->c, s));
    EXPECT_EQ(audio_of(r->c), std::vector<int16_t>(c.length, c.value))
        << "-o " << c.oversampling << " -r " << c.output_rate << " -D " << c.deemphasis << " -C "
        << c.dc;
  }
}

TEST(DemodulateBlock, RawBypassesSquelchAndFilters) {
  auto r = make_run();
  receiver_settings& s = r->s;
  s.demodulator = demodulate_raw;
  s.channel_count = 3;
  s.squelch_delay = 0;
  s.exit_on_squelch = 1;
  s.output_oversampling = 4;
  s.dc_blocking = 1;
  r->design(1024);
  set_baseband(r->c, std::vector<int32_t>(16, 9));  // quiet
  EXPECT_FALSE(demodulate_block(r->c, s));
  EXPECT_EQ(audio_of(r->c), std::vector<int16_t>(16, 9));
  EXPECT_EQ(r->c.stop_requested, 0);
  EXPECT_EQ(r->c.quiet_blocks, 0);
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
    auto r = make_run();
    r->s.output_rate = c.output_rate;
    r->s.sample_rate = c.sample_rate;
    r->s.output_oversampling = c.oversampling;
    EXPECT_EQ(deemphasis_divisor_for(r->s), c.expected) << c.name;
  }
}

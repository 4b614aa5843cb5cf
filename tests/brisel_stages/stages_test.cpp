// Byte conversion, rotation, the decimators, the squelch and the block chain.
#include "stages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "am.h"
#include "fm.h"
#include "state_fixture.h"

using namespace brisel;
using brisel_test::centred_bytes;
using brisel_test::make_state;
using brisel_test::noise_bytes;
using brisel_test::set_audio;
using brisel_test::set_baseband;

namespace {

constexpr uint32_t BLOCK = 262144;  // the radio's transfer size

// The decimators one pair at a time, straight from their definition, as the
// reference for the block implementations.
struct reference_decimator {
  int32_t acc_i = 0, acc_q = 0, acc_count = 0;
  std::vector<int32_t> run(const receiver_state& s, const uint8_t* bytes, uint32_t length) {
    std::vector<int32_t> out;
    for (uint32_t k = 0; k < (length + 1) / 2; ++k) {
      int32_t ci = bytes[2 * k] - 128;
      int32_t cq = bytes[2 * k + 1] - 128;
      if (s.use_fir) {
        const int32_t w = s.fir_weights[acc_count];
        ci = ci * w * s.input_oversampling / s.fir_weight_sum;
        cq = cq * w * s.input_oversampling / s.fir_weight_sum;
      }
      acc_i += ci;
      acc_q += cq;
      if (++acc_count >= s.input_oversampling) {
        out.push_back(acc_i);
        out.push_back(acc_q);
        acc_i = acc_q = acc_count = 0;
      }
    }
    return out;
  }
};

void decimate(receiver_state& s, const uint8_t* bytes, uint32_t length) {
  if (s.use_fir) {
    decimate_fir(s, bytes, length);
  } else {
    decimate_box(s, bytes, length);
  }
}

}  // namespace

TEST(CopyBlockUnsigned, FlipsTheTopBitOfEveryByte) {
  struct Case {
    uint8_t radio;  // signed byte as delivered
    uint8_t expected;
  };
  const Case cases[] = {
      // input: signed    verify: signed + 128
      {0x80 /* -128 */, 0},
      {0xFF /* -1 */, 127},
      {0x00, 128},
      {0x7F /* 127 */, 255},
  };
  for (const Case& c : cases) {
    uint8_t out = 0x55;
    copy_block_unsigned(&out, &c.radio, 1);
    EXPECT_EQ(out, c.expected) << "radio byte " << int(c.radio);
  }
  // A length that is not a multiple of the internal chunk, and nothing written
  // beyond it.
  std::vector<uint8_t> src(203);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> dst(210, 0xAA);
  copy_block_unsigned(dst.data(), src.data(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    ASSERT_EQ(dst[i], static_cast<uint8_t>(static_cast<int8_t>(src[i]) + 128)) << i;
  }
  for (size_t i = src.size(); i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xAA) << i;
}

TEST(RotateQuarter, ConstantGivesTheFourQuarterTurns) {
  // Centred (I, Q) = (10, 3) multiplied by 1, j, -1, -j, where the negation
  // is the byte complement (v becomes -v - 1).
  std::vector<int> values;
  for (int k = 0; k < 12; ++k) values.insert(values.end(), {10, 3});
  std::vector<uint8_t> bytes = centred_bytes(values);
  rotate_quarter(bytes.data(), static_cast<uint32_t>(bytes.size()));
  const int expected[4][2] = {{10, 3}, {-4, 10}, {-11, -4}, {3, -11}};
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(bytes[2 * k] - 128, expected[k % 4][0]) << "pair " << k;
    EXPECT_EQ(bytes[2 * k + 1] - 128, expected[k % 4][1]) << "pair " << k;
  }
}

TEST(RotateQuarter, PartialLastGroupIsRotatedWhole) {
  // 10 bytes = 5 pairs: the second group of 4 pairs is rotated whole, its
  // bytes beyond the length included.
  std::vector<int> values;
  for (int k = 0; k < 8; ++k) values.insert(values.end(), {10, 3});
  std::vector<uint8_t> bytes = centred_bytes(values);
  rotate_quarter(bytes.data(), 10);
  EXPECT_EQ(bytes[8] - 128, 10);   // pair 4 = pair 0 of its group
  EXPECT_EQ(bytes[10] - 128, -4);  // pair 5, beyond the length, rotated too
  EXPECT_EQ(bytes[15] - 128, -11);
}

TEST(Decimators, CarryPartialSumsAcrossBlocks) {
  // 131072 pairs per block at 42: 3120 pairs and 32 carried; the next block
  // completes the carried pair after 10 pairs and yields 3121, carrying 22.
  struct Case {
    bool fir;
    int32_t pair_i;  // output of 42 pairs of centred (+1, -1)
    int32_t pair_q;
  };
  const Case cases[] = {
      // input: fir   verify: each output pair
      {false, 42, -42},  // plain sum
      {true, 22, -22},   // every weighted term truncates: 0 0 ... 1 1 ... 2 ...
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fir ? "fir" : "box");
    auto s = make_state();
    s->input_oversampling = 42;
    s->use_fir = c.fir;
    build_fir_weights(*s);
    std::vector<int> values;
    for (uint32_t k = 0; k < BLOCK / 2; ++k) values.insert(values.end(), {1, -1});
    const std::vector<uint8_t> bytes = centred_bytes(values);

    decimate(*s, bytes.data(), BLOCK);
    EXPECT_EQ(s->baseband_length, 6240);
    EXPECT_EQ(s->acc_count, 32);
    for (int32_t i = 0; i < s->baseband_length; i += 2) {
      ASSERT_EQ(s->baseband[i], c.pair_i) << i;
      ASSERT_EQ(s->baseband[i + 1], c.pair_q) << i;
    }

    decimate(*s, bytes.data(), BLOCK);
    EXPECT_EQ(s->baseband_length, 6242);
    EXPECT_EQ(s->acc_count, 22);
    EXPECT_EQ(s->baseband[0], c.pair_i);  // the pair that straddles the blocks
    EXPECT_EQ(s->baseband[1], c.pair_q);
  }
}

TEST(Decimators, MatchThePairByPairDefinition) {
  // Random bytes, blocks of awkward lengths (odd ones read one byte past the
  // length, as the pair count rounds up), every oversampling class the block
  // code treats apart.
  const uint32_t lengths[] = {262144, 2, 1, 85, 84, 1000, 8191, 4096};
  for (bool fir : {false, true}) {
    for (int32_t n : {1, 2, 3, 11, 42, 256}) {
      SCOPED_TRACE((fir ? "fir n=" : "box n=") + std::to_string(n));
      auto s = make_state();
      s->input_oversampling = n;
      s->use_fir = fir;
      build_fir_weights(*s);
      reference_decimator ref;
      const std::vector<uint8_t> bytes = noise_bytes(262144 + 2, 99 + n);
      for (uint32_t length : lengths) {
        const std::vector<int32_t> expected = ref.run(*s, bytes.data(), length);
        decimate(*s, bytes.data(), length);
        ASSERT_EQ(brisel_test::baseband_of(*s), expected) << "length " << length;
        ASSERT_EQ(s->acc_i, ref.acc_i);
        ASSERT_EQ(s->acc_q, ref.acc_q);
        ASSERT_EQ(s->acc_count, ref.acc_count);
      }
    }
  }
}

TEST(DecimateFir, TwoPairsWeighOnlyTheSecond) {
  // n = 2: weights 0, 1 (sum 1), so each output is twice the second pair.
  auto s = make_state();
  s->input_oversampling = 2;
  s->use_fir = 1;
  build_fir_weights(*s);
  const std::vector<uint8_t> bytes = centred_bytes({5, 7, -3, 4, 9, 9, 2, -6});
  decimate_fir(*s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(brisel_test::baseband_of(*s), (std::vector<int32_t>{-6, 8, 4, -12}));
}

TEST(BuildFirWeights, TriangularWeights) {
  struct Case {
    int32_t n;
    std::vector<int32_t> weights;
    int32_t sum;
  };
  std::vector<int32_t> w42;
  for (int i = 0; i < 21; ++i) w42.push_back(i);
  for (int i = 21; i < 42; ++i) w42.push_back(42 - i);
  const Case cases[] = {
      // input: n   verify: weights     sum
      {1, {1}, 1},
      {2, {0, 1}, 1},
      {3, {0, 2, 1}, 3},
      {42, w42, 441},
  };
  for (const Case& c : cases) {
    auto s = make_state();
    s->input_oversampling = c.n;
    build_fir_weights(*s);
    EXPECT_EQ(std::vector<int32_t>(s->fir_weights, s->fir_weights + c.n), c.weights) << c.n;
    EXPECT_EQ(s->fir_weight_sum, c.sum) << c.n;
  }
}

TEST(MeanDeviation, MeanIsTakenOverTwiceTheLength) {
  struct Case {
    std::string name;
    std::vector<int32_t> values;  // interleaved; the odd entries are ignored
    int32_t expected;
  };
  const Case cases[] = {
      // input:                          verify:
      {"empty", {}, 0},
      {"mean 12/8 = 1", {4, 99, 8, 99}, 5},  // |4-1| + |8-1| = 10, over 2 terms
      {"constant -21", std::vector<int32_t>(6240, -21), 16},
      {"negative mean truncates", {-3, 0, -3, 0}, 3},  // mean -6/8 = 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mean_deviation(c.values.data(), static_cast<int32_t>(c.values.size())), c.expected)
        << c.name;
  }
}

TEST(DemodulateRaw, KeepsTheLow16BitsOfEveryValue) {
  auto s = make_state();
  set_baseband(*s, {70000, -70000, 5, -5, 32768, -32769});
  demodulate_raw(*s);
  EXPECT_EQ(brisel_test::audio_of(*s), (std::vector<int16_t>{4464, -4464, 5, -5, -32768, 32767}));
}

namespace {

// One block of radio bytes 0 (unsigned 128) through the whole chain.
void run_zero_block(receiver_state& s) {
  std::memset(s.raw_block, 128, BLOCK);
  s.raw_length = BLOCK;
  rotate_and_decimate(s);
}

}  // namespace

TEST(Pipeline, SilentRadioGivesTheRotationResidue) {
  // Every byte 128: the complement makes the rotated pairs (0,0), (-1,0),
  // (-1,-1), (0,-1); 42 of them sum to I -21 and Q -20 or -22.
  auto s = make_state();
  s->input_oversampling = 42;
  run_zero_block(*s);
  ASSERT_EQ(s->baseband_length, 6240);
  for (int32_t k = 0; k < 3120; ++k) {
    ASSERT_EQ(s->baseband[2 * k], -21) << k;
    ASSERT_EQ(s->baseband[2 * k + 1], k % 2 == 0 ? -20 : -22) << k;
  }
  EXPECT_EQ(mean_deviation(s->baseband, s->baseband_length), 16);
  EXPECT_EQ(mean_deviation(s->baseband + 1, s->baseband_length), 16);

  // FM, std: 0 against the (0, 0) of the run's start, then +-atan(42/881).
  demodulate_fm(*s);
  EXPECT_EQ(s->audio[0], 0);
  for (int32_t k = 1; k < 3120; ++k) ASSERT_EQ(s->audio[k], k % 2 == 1 ? 248 : -248) << k;

  // The second block completes the carried pair and has 3121 pairs: dev_q 15.
  run_zero_block(*s);
  ASSERT_EQ(s->baseband_length, 6242);
  EXPECT_EQ(s->baseband[0], -21);
  EXPECT_EQ(s->baseband[1], -20);
  EXPECT_EQ(mean_deviation(s->baseband, s->baseband_length), 16);
  EXPECT_EQ(mean_deviation(s->baseband + 1, s->baseband_length), 15);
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
    auto s = make_state();
    s->input_oversampling = 42;
    s->channel_count = 1;
    s->squelch_level = c.level;
    s->squelch_delay = c.delay;
    s->exit_on_squelch = c.exit;
    const int blocks = c.first_muted != 0 ? c.first_muted : 22;
    for (int b = 1; b <= blocks; ++b) {
      run_zero_block(*s);
      EXPECT_FALSE(demodulate_block(*s));
      bool all_zero = true;
      for (int32_t k = 0; k < s->audio_length; ++k) all_zero = all_zero && s->audio[k] == 0;
      EXPECT_EQ(all_zero, b == c.first_muted) << "block " << b;
      EXPECT_EQ(s->stop_requested != 0, c.stop_after != 0 && b >= c.stop_after) << "block " << b;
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
    auto s = make_state();
    s->squelch_level = c.level;
    s->squelch_delay = c.delay;
    s->exit_on_squelch = c.exit;
    s->channel_count = c.channels;
    for (size_t b = 0; b < c.blocks.size(); ++b) {
      std::vector<int32_t> values(64, 0);
      if (c.blocks[b] == 'L') {
        for (size_t k = 0; k < values.size(); ++k) values[k] = k % 4 < 2 ? 17 : -3;
      } else if (c.blocks[b] == 'i') {
        for (size_t k = 0; k < values.size(); k += 4) values[k] = 9;  // every other I
      }
      set_baseband(*s, values);
      set_audio(*s, std::vector<int16_t>(32, 100));
      s->audio[64] = 555;  // beyond the block's baseband_length: never touched
      const bool hop = apply_squelch(*s);
      std::string outcome = hop ? "h" : (s->audio[0] == 0 ? "m" : ".");
      if (s->stop_requested) outcome += "!";
      EXPECT_EQ(outcome, c.expected[b]) << "block " << b;
      if (outcome[0] == 'm') {
        for (int32_t k = 0; k < 32; ++k) EXPECT_EQ(s->audio[k], 0);
      }
      EXPECT_EQ(s->audio[64], 555);
      EXPECT_EQ(s->audio_length, 32);
    }
  }
}

TEST(ApplySquelch, MutingAFullBlockStaysInsideTheAudioArray) {
  // baseband_length at its maximum: the mute clears exactly the audio array;
  // the fields after it are intact.
  auto s = make_state();
  s->baseband_length = BASEBAND_SIZE;
  std::memset(s->baseband, 0, sizeof s->baseband);
  s->audio_length = AUDIO_SIZE / 2;
  s->squelch_delay = 0;
  s->channel_count = 1;
  for (int32_t k = 0; k < AUDIO_SIZE; ++k) s->audio[k] = 1;
  EXPECT_FALSE(apply_squelch(*s));
  EXPECT_EQ(s->audio[AUDIO_SIZE - 1], 0);
  EXPECT_EQ(s->baseband_length, BASEBAND_SIZE);
  EXPECT_EQ(s->audio_length, AUDIO_SIZE / 2);
}

TEST(ApplySquelch, FastMeasureMatchesMeanDeviation) {
  // The squelch measures I and Q in one pass (for values the decimators can
  // produce) and must decide exactly as mean_deviation does. One lane is
  // noise, the other 0 (deviation 0), and the level is set at the measure.
  for (int lane : {0, 1}) {
    for (int32_t scale : {1, 200, 5000, 1 << 20}) {
      SCOPED_TRACE("lane " + std::to_string(lane) + " scale " + std::to_string(scale));
      auto s = make_state();
      const std::vector<uint8_t> noise = noise_bytes(6242, scale);
      std::vector<int32_t> values(6242, 0);  // 3121 pairs
      for (size_t k = 0; k < 3121; ++k) values[2 * k + lane] = (noise[k] - 100) * scale;
      set_baseband(*s, values);
      const int32_t dev = mean_deviation(s->baseband + lane, s->baseband_length);
      ASSERT_GT(dev, 0);
      ASSERT_EQ(mean_deviation(s->baseband + (1 - lane), s->baseband_length), 0);
      s->squelch_delay = 0;
      s->channel_count = 2;
      s->squelch_level = dev;
      EXPECT_TRUE(apply_squelch(*s));  // not above: quiet, hop
      s->squelch_level = dev - 1;
      EXPECT_FALSE(apply_squelch(*s));
    }
  }
}

TEST(RotateAndDecimate, LargestBlockFillsTheBasebandExactly) {
  // Oversampling 1 and a full 1 MiB block: 524288 pairs = every baseband
  // value, and the audio that follows the array in the record is untouched.
  // A length beyond the block is read as the block.
  for (uint32_t length : {uint32_t{RAW_BLOCK_SIZE}, uint32_t{0x80000000u}}) {
    auto s = make_state();
    s->input_oversampling = 1;
    std::memset(s->raw_block, 129, RAW_BLOCK_SIZE);
    s->raw_length = length;
    s->audio[0] = 1234;
    rotate_and_decimate(*s);
    EXPECT_EQ(s->baseband_length, BASEBAND_SIZE);
    EXPECT_EQ(s->baseband[0], 1);
    EXPECT_EQ(s->baseband[BASEBAND_SIZE - 1], -2);  // pair 3 of a group: (1, -2)
    EXPECT_EQ(s->audio[0], 1234);
  }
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
    auto s = make_state();
    s->demodulator = demodulate_am;
    s->level_scale = 1;
    s->channel_count = 1;
    s->output_oversampling = c.oversampling;
    s->sample_rate = 2 * static_cast<uint32_t>(c.oversampling);  // slow = 2
    s->output_rate = c.output_rate;
    s->deemphasis = c.deemphasis;
    s->deemphasis_divisor = 1;
    s->dc_blocking = c.dc;
    std::vector<int32_t> values;
    for (int k = 0; k < 64; ++k) values.insert(values.end(), {3, 4});
    set_baseband(*s, values);
    EXPECT_FALSE(demodulate_block(*s));
    EXPECT_EQ(brisel_test::audio_of(*s), std::vector<int16_t>(c.length, c.value))
        << "-o " << c.oversampling << " -r " << c.output_rate << " -D " << c.deemphasis << " -C "
        << c.dc;
  }
}

TEST(DemodulateBlock, RawBypassesSquelchAndFilters) {
  auto s = make_state();
  s->demodulator = demodulate_raw;
  s->channel_count = 3;
  s->squelch_delay = 0;
  s->exit_on_squelch = 1;
  s->output_oversampling = 4;
  s->dc_blocking = 1;
  set_baseband(*s, std::vector<int32_t>(16, 9));  // quiet
  EXPECT_FALSE(demodulate_block(*s));
  EXPECT_EQ(brisel_test::audio_of(*s), std::vector<int16_t>(16, 9));
  EXPECT_EQ(s->stop_requested, 0);
  EXPECT_EQ(s->quiet_blocks, 0);
}

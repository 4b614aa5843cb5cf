// The box and triangle decimators against their pair-by-pair definition, and
// the squelch's deviation measure.
#include "dsp/sum_decimator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/deviation.h"
#include "stage_fixture.h"

using namespace dsp;
using dsp_test::centred_bytes;
using dsp_test::noise_bytes;

namespace {

constexpr uint32_t BLOCK = 262144;  // the radio's transfer size

// The decimators one pair at a time, straight from their definition, as the
// reference for the block implementations.
struct reference_decimator {
  int32_t acc_i = 0, acc_q = 0, acc_count = 0;
  std::vector<int32_t> run(const sum_decimator& s, const uint8_t* bytes, uint32_t length) {
    std::vector<int32_t> out;
    for (uint32_t k = 0; k < (length + 1) / 2; ++k) {
      int32_t ci = bytes[2 * k] - 128;
      int32_t cq = bytes[2 * k + 1] - 128;
      if (s.triangle) {
        const int32_t w = s.weights[acc_count];
        ci = ci * w * s.factor / s.weight_sum;
        cq = cq * w * s.factor / s.weight_sum;
      }
      acc_i += ci;
      acc_q += cq;
      if (++acc_count >= s.factor) {
        out.push_back(acc_i);
        out.push_back(acc_q);
        acc_i = acc_q = acc_count = 0;
      }
    }
    return out;
  }
};

std::vector<int32_t> decimate(sum_decimator& d, const uint8_t* bytes, uint32_t length) {
  std::vector<int32_t> out(2 * static_cast<size_t>(sum_decimator_capacity(d.factor, length)));
  out.resize(static_cast<size_t>(run_sum_decimator(d, bytes, length, out.data())));
  return out;
}

}  // namespace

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
    sum_decimator d;
    design_sum_decimator(d, 42, c.fir);
    std::vector<int> values;
    for (uint32_t k = 0; k < BLOCK / 2; ++k) values.insert(values.end(), {1, -1});
    const std::vector<uint8_t> bytes = centred_bytes(values);

    std::vector<int32_t> out = decimate(d, bytes.data(), BLOCK);
    EXPECT_EQ(out.size(), 6240u);
    EXPECT_EQ(d.acc_count, 32);
    for (size_t i = 0; i < out.size(); i += 2) {
      ASSERT_EQ(out[i], c.pair_i) << i;
      ASSERT_EQ(out[i + 1], c.pair_q) << i;
    }

    out = decimate(d, bytes.data(), BLOCK);
    EXPECT_EQ(out.size(), 6242u);
    EXPECT_EQ(d.acc_count, 22);
    EXPECT_EQ(out[0], c.pair_i);  // the pair that straddles the blocks
    EXPECT_EQ(out[1], c.pair_q);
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
      sum_decimator d;
      design_sum_decimator(d, n, fir);
      reference_decimator ref;
      const std::vector<uint8_t> bytes = noise_bytes(262144 + 2, 99 + n);
      for (uint32_t length : lengths) {
        const std::vector<int32_t> expected = ref.run(d, bytes.data(), length);
        ASSERT_EQ(decimate(d, bytes.data(), length), expected) << "length " << length;
        ASSERT_EQ(d.acc_i, ref.acc_i);
        ASSERT_EQ(d.acc_q, ref.acc_q);
        ASSERT_EQ(d.acc_count, ref.acc_count);
      }
    }
  }
}

TEST(TriangleDecimator, TwoPairsWeighOnlyTheSecond) {
  // n = 2: weights 0, 1 (sum 1), so each output is twice the second pair.
  sum_decimator d;
  design_sum_decimator(d, 2, true);
  const std::vector<uint8_t> bytes = centred_bytes({5, 7, -3, 4, 9, 9, 2, -6});
  EXPECT_EQ(decimate(d, bytes.data(), static_cast<uint32_t>(bytes.size())),
            (std::vector<int32_t>{-6, 8, 4, -12}));
}

TEST(TriangleDecimator, TriangularWeights) {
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
    sum_decimator d;
    design_sum_decimator(d, c.n, true);
    EXPECT_EQ(std::vector<int32_t>(d.weights, d.weights + c.n), c.weights) << c.n;
    EXPECT_EQ(d.weight_sum, c.sum) << c.n;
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

TEST(MeanDeviation, FastMeasureMatchesMeanDeviation) {
  // The squelch measures I and Q in one pass for values the decimators can
  // produce, and must give exactly what mean_deviation gives; beyond them it
  // takes mean_deviation itself.
  for (int32_t scale : {1, 200, 5000, 1 << 20}) {
    const std::vector<uint8_t> noise = noise_bytes(2 * 3121, scale);
    std::vector<int32_t> values(noise.size());
    for (size_t k = 0; k < values.size(); ++k) values[k] = (noise[k] - 100) * scale;
    for (int32_t length : {6242, 6240, 4, 2, 1, 0}) {
      int32_t dev_i = -1, dev_q = -1;
      measure_deviation(values.data(), length, dev_i, dev_q);
      const int32_t expected_i = length >= 2 ? mean_deviation(values.data(), length) : 0;
      const int32_t expected_q = length >= 2 ? mean_deviation(values.data() + 1, length) : 0;
      EXPECT_EQ(dev_i, expected_i) << scale << " " << length;
      EXPECT_EQ(dev_q, expected_q) << scale << " " << length;
    }
  }
}

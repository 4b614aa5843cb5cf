// The FM discriminator and its three angle methods (16384 = pi).
#include "dsp/fm_discriminator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "stage_fixture.h"

using namespace dsp;

namespace {

// One table for the whole test program, as a run shares one among its channels.
const angle_table& table() {
  static const angle_table t = [] {
    angle_table built;
    design_angle_table(built);
    return built;
  }();
  return t;
}

// A discriminator of the method, on the shared table.
fm_discriminator discriminator(int method) {
  fm_discriminator d;
  design_fm_discriminator(d, method, &table());
  return d;
}

// One block through the discriminator: its audio.
std::vector<int16_t> run(fm_discriminator& d, const std::vector<int32_t>& values) {
  std::vector<int16_t> audio(values.size() / 2 + 1, 77);
  const int32_t n =
      run_fm_discriminator(d, values.data(), static_cast<int32_t>(values.size()), audio.data());
  audio.resize(static_cast<size_t>(n));
  return audio;
}

struct pair_value {
  int32_t i, q;
};

int64_t step_x(pair_value a, pair_value b) {
  return int64_t{a.i} * b.i + int64_t{a.q} * b.q;
}
int64_t step_y(pair_value a, pair_value b) {
  return int64_t{a.q} * b.i - int64_t{a.i} * b.q;
}

class AngleMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(table().entries); }
};

}  // namespace

TEST_F(AngleMethods, StepsBetweenTwoPairs) {
  struct Case {
    std::string name;
    pair_value previous, current;
    int std_angle, fast_angle, lut_angle;
  };
  const Case cases[] = {
      // input: name             previous     current        verify: std  fast  lut
      {"same pair", {100, 0}, {100, 0}, 0, 0, 0},
      {"same large pair", {1000, 0}, {1000, 0}, 0, 0, 0},  // 32-bit fast gave 4294
      {"eighth turn", {100, 0}, {100, 100}, 4096, 4096, 4096},
      {"quarter turn", {100, 0}, {0, 100}, 8192, 8192, 8192},
      {"quarter turn back", {100, 0}, {0, -100}, -8192, -8192, -8192},
      {"large quarter turn", {1000, 0}, {0, 1000}, 8192, 8192, 8192},  // 32-bit: 3898
      {"half turn", {100, 0}, {-100, 0}, 16384, 16384, 16384},
      {"three eighths back", {100, 0}, {-100, -100}, -12288, -12288, -12288},
      // quotient 0: the sign of x decides between 0 and a half turn
      {"small step", {300, 0}, {300, 1}, 17, 28, 0},
      {"near half turn below", {300, 0}, {-300, -1}, -16366, -16356, -16384},
      {"near half turn above", {300, 0}, {-300, 1}, 16366, 16356, 16384},
      // |y / x| >= 512: the table gives a quarter turn
      {"steep", {1000, 0}, {1, 1000}, 8186, 8183, 8192},
  };
  for (const Case& c : cases) {
    const int64_t x = step_x(c.current, c.previous);
    const int64_t y = step_y(c.current, c.previous);
    EXPECT_EQ(phase_atan2(y, x), c.std_angle) << c.name;
    EXPECT_EQ(phase_fast(y, x), c.fast_angle) << c.name;
    EXPECT_EQ(phase_table(&table(), c.current.i, c.current.q, c.previous.i, c.previous.q),
              c.lut_angle)
        << c.name;
  }
}

TEST_F(AngleMethods, FastAngleOfSixtyFourBitSteps) {
  // Steps far beyond 32 bits still give the true octant.
  const int64_t big = int64_t{1} << 42;
  struct Case {
    int64_t y, x;
    int expected;
  };
  const Case cases[] = {
      // input: y   x       verify:
      {0, 0, 0},        {0, big, 0},
      {big, 0, 8192},   {-big, -big, -12288},
      {0, -big, 16384}, {INT64_MAX, INT64_MAX, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phase_fast(c.y, c.x), c.expected) << c.y << ", " << c.x;
  }
}

TEST_F(AngleMethods, TableEntries) {
  // atan(i / 256) / 3.14159 x 16384, truncated.
  angle_table t;
  ASSERT_TRUE(design_angle_table(t));
  EXPECT_EQ(t.entries[0], 0);
  EXPECT_EQ(t.entries[1], 20);
  EXPECT_EQ(t.entries[256], 4096);
  EXPECT_EQ(t.entries[ATAN_TABLE_SIZE - 1], 8181);
  const int32_t* first = t.entries.get();
  EXPECT_TRUE(design_angle_table(t));  // a designed table is kept
  EXPECT_EQ(t.entries.get(), first);
  // Without a table the library arctangent stands in: 17, not the table's 0.
  EXPECT_EQ(phase_table(nullptr, 300, 1, 300, 0), 17);
}

TEST_F(AngleMethods, FirstValueOfEveryBlockUsesTheLibraryArctangent) {
  // After (300, 0): (300, 1) then (300, 2); the second step is the same small
  // step again, which the three methods answer differently.
  struct Case {
    int method;
    int16_t second;
  };
  const Case cases[] = {
      // input: method   verify: second value (the first is always 17)
      {ANGLE_STD, 17},
      {ANGLE_FAST, 28},
      {ANGLE_TABLE, 0},
  };
  for (const Case& c : cases) {
    fm_discriminator d = discriminator(c.method);
    d.last_i = 300;
    d.last_q = 0;
    EXPECT_EQ(run(d, {300, 1, 300, 2}), (std::vector<int16_t>{17, c.second})) << c.method;
    EXPECT_EQ(d.last_i, 300);
    EXPECT_EQ(d.last_q, 2);
  }
}

TEST(DemodulateFm, RunStartsFromZeroAndEmptyBlocksKeepTheLastPair) {
  fm_discriminator d = discriminator(ANGLE_STD);
  // atan2 of (0, 0) against the start of the run is 0; then a quarter turn.
  EXPECT_EQ(run(d, {0, 50, -50, 0}), (std::vector<int16_t>{0, 8192}));

  int16_t untouched = 77;
  EXPECT_EQ(run_fm_discriminator(d, nullptr, 0, &untouched), 0);
  EXPECT_EQ(untouched, 77);
  EXPECT_EQ(d.last_i, -50);
  EXPECT_EQ(d.last_q, 0);

  // The next block continues from (-50, 0): a half turn back to (50, 0).
  EXPECT_EQ(run(d, {50, 0}), (std::vector<int16_t>{16384}));

  // A reset goes back to the run's start.
  reset_fm_discriminator(d);
  EXPECT_EQ(run(d, {0, 50}), (std::vector<int16_t>{0}));
}

TEST(DemodulateFm, ExtremeValuesGiveTrueAngles) {
  // Products up to 2^63: no wrap with any method.
  const int32_t m = INT32_MIN;
  const int32_t g = 1 << 30;
  for (int method : {ANGLE_STD, ANGLE_FAST, ANGLE_TABLE}) {
    fm_discriminator d = discriminator(method);
    d.last_i = m;
    d.last_q = m;
    // (m, m) twice, then (g, 0) is 3/4 turn from (m, m) (std: 12288.04),
    // then quarter turns.
    EXPECT_EQ(run(d, {m, m, m, m, g, 0, 0, g, -g, 0}),
              (std::vector<int16_t>{0, 0, 12288, 8192, 8192}))
        << method;
  }
}

namespace {

// The fast angle in 64-bit integers, straight from its definition.
int reference_fast(int64_t y, int64_t x) {
  if (x == 0 && y == 0) return 0;
  const int64_t ya = std::llabs(y);
  const int angle = x >= 0 ? static_cast<int>(4096 + ((ya - x) * 4096) / (ya + x))
                           : static_cast<int>(12288 - ((ya + x) * 4096) / (ya - x));
  return y < 0 ? -angle : angle;
}

}  // namespace

TEST(DemodulateFm, FastBlockMatchesTheIntegerDefinition) {
  // Random values of every size the decimators produce, up to the bound of the
  // vectorised path, a block length that is no multiple of its chunk, and a
  // block with one value beyond the bound (the general path).
  struct Case {
    std::string name;
    int32_t scale;
    bool one_large;
  };
  const Case cases[] = {
      {"bytes", 1, false},
      {"box sums", 256, false},
      {"near the bound", 4095, false},
      {"one beyond", 256, true},
  };
  for (const Case& c : cases) {
    fm_discriminator d = discriminator(ANGLE_FAST);
    const std::vector<uint8_t> noise = dsp_test::noise_bytes(2 * 1003, c.scale);
    std::vector<int32_t> values;
    for (uint8_t b : noise) values.push_back((b - 128) * c.scale + (b & 7));
    // A zero pair, steps from and to (0, 0), and steps whose x or y is a
    // negative zero in floating point ((5, 0) after (-3, 0): y = -0, a half
    // turn, not minus one).
    const int32_t start[] = {0, 0, -3, 0, 5, 0, 0, -5, 0, 0};
    std::copy(std::begin(start), std::end(start), values.begin());
    if (c.one_large) values[501] = 1 << 24;
    const std::vector<int16_t> audio = run(d, values);
    ASSERT_EQ(audio.size(), 1003u);
    for (int32_t k = 1; k < 1003; ++k) {
      const pair_value a{values[2 * k], values[2 * k + 1]};
      const pair_value b{values[2 * k - 2], values[2 * k - 1]};
      ASSERT_EQ(audio[k], static_cast<int16_t>(reference_fast(step_y(a, b), step_x(a, b))))
          << c.name << " pair " << k;
    }
  }
}

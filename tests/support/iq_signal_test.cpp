// The signal maths the rate tests judge by: the resampler must reproduce a
// band-limited signal at the new rate, or the tests would blame the server
// for the tooling's errors.
#include "iq_signal.h"

#include <gtest/gtest.h>

#include <numbers>

namespace testsupport {
namespace {

std::vector<iq> tone(double freq, double rate, size_t n, double amplitude) {
  std::vector<iq> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = std::polar(amplitude, 2 * std::numbers::pi * freq / rate * static_cast<double>(i));
  return x;
}

TEST(Resample, ToneArrivesAtTheNewRateUnchanged) {
  struct resample_case {
    double rate;
    int up, down;
    double freq;  // within 85 % of the narrower Nyquist limit
  };
  const resample_case cases[] = {
      {250e3, 8, 1, 50e3}, {250e3, 8, 1, -100e3},  {1024e3, 2, 1, 400e3},
      {2e6, 1, 8, 90e3},   {250e3, 125, 16, 60e3},
  };
  for (const resample_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " x " << c.up << "/" << c.down << " " << c.freq);
    const size_t n = 20000;
    const std::vector<iq> y = resample(tone(c.freq, c.rate, n, 50.0), c.up, c.down);
    ASSERT_EQ(y.size(), n * static_cast<size_t>(c.up) / static_cast<size_t>(c.down));
    const std::vector<iq> want = tone(c.freq, c.rate * c.up / c.down, y.size(), 50.0);
    // Away from the ends, where the input stops, the error is 60 dB down or better.
    double error = 0, power = 0;
    for (size_t i = y.size() / 4; i < 3 * y.size() / 4; ++i) {
      error += std::norm(y[i] - want[i]);
      power += std::norm(want[i]);
    }
    EXPECT_LT(10 * std::log10(error / power), -60.0);
  }
}

TEST(ToneLevel, MeasuresTheAmplitudeOfOneComplexExponential) {
  const std::vector<iq> x = tone(30e3, 250e3, 50000, 12.5);
  EXPECT_NEAR(tone_level(x, 250e3, 30e3), 12.5, 0.01);
  EXPECT_LT(tone_level(x, 250e3, -30e3), 1e-4);  // not its mirror image
}

TEST(Align, FindsTheLagOfAShiftedCopy) {
  // Noise: unlike a tone, it matches itself at one lag only.
  std::vector<iq> x(5000);
  uint32_t seed = 7;
  for (iq& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = {static_cast<double>(seed >> 24) - 128, static_cast<double>((seed >> 16) & 0xFF) - 128};
  }
  const std::vector<iq> later(x.begin() + 7, x.end());
  EXPECT_NEAR(normalised_correlation(x, x), 1.0, 1e-12);
  const alignment a = align(x, later, 20);
  EXPECT_EQ(a.lag, 7u);
  EXPECT_NEAR(a.correlation, 1.0, 1e-12);
}

}  // namespace
}  // namespace testsupport

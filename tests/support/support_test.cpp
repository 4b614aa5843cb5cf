// The audio measurements that the end-to-end tests rely on, checked on signals
// whose answer is known.
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

std::vector<double> sine(double freq, double rate, size_t n, double amp) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amp * std::sin(2 * M_PI * freq * double(i) / rate);
  return x;
}

TEST(AudioMeasures, FindTheToneItsAmplitudeAndItsNoise) {
  struct Case {
    const char* name;
    double freq, rate, noise_rms;  // input
    double sinad_low, sinad_high;  // verify
  };
  const Case cases[] = {
      {"clean 1 kHz at 32 kHz", 1000, 32000, 0, 80, 300},
      {"1 kHz at 32 kHz, 30 dB", 1000, 32000, 1000 / std::sqrt(2.0) / 31.62, 28.5, 31.5},
      {"697 Hz at 22050 Hz, 20 dB", 697, 22050, 1000 / std::sqrt(2.0) / 10, 18.5, 21.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = sine(c.freq, c.rate, 32768, 1000);
    std::mt19937 gen(1);
    std::normal_distribution<double> noise(0, c.noise_rms > 0 ? c.noise_rms : 1e-9);
    for (auto& v : x) v += noise(gen);
    EXPECT_NEAR(testsupport::dominant_frequency(x, c.rate), c.freq, c.rate / 32768);
    EXPECT_NEAR(testsupport::tone_amplitude(x, c.rate, c.freq), 1000, 20);
    double s = testsupport::sinad_db(x, c.rate, c.freq);
    EXPECT_GE(s, c.sinad_low);
    EXPECT_LE(s, c.sinad_high);
  }
}

}  // namespace

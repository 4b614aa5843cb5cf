#include "dsp/oscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using cf = std::complex<float>;

struct osc_case {
  int64_t num, den;  // cycles per sample
};

const osc_case osc_cases[] = {
    // input: shift / rate
    {1234567, 20000000}, {-3300000, 20000000}, {250, 2048000}, {1, 3}, {7, 7}, {-13, 1000000007},
};

// Shifting a tone at the oscillator's own frequency gives a constant, from any
// starting index (here far beyond where a float phase would have drifted).
TEST(Oscillator, ShiftsItsFrequencyToZeroAtAnyIndex) {
  for (const osc_case& c : osc_cases) {
    dsp::oscillator o;
    ASSERT_TRUE(dsp::design_oscillator(o, c.num, c.den));
    for (int64_t start : {int64_t{0}, int64_t{123456789012}, int64_t{-5}}) {
      std::vector<cf> x(5000);
      for (size_t i = 0; i < x.size(); ++i) {
        const long double cyc =
            static_cast<long double>(c.num) * (start + static_cast<int64_t>(i)) / c.den;
        const double frac = static_cast<double>(cyc - std::floor(cyc));
        x[i] = std::polar(1.0f, static_cast<float>(2 * std::numbers::pi * frac));
      }
      dsp::seek_oscillator(o, start);
      dsp::run_oscillator(o, x.data(), x.data(), x.size());
      EXPECT_EQ(o.index, start + 5000);
      double worst = 0;
      for (const cf& v : x) worst = std::max(worst, static_cast<double>(std::abs(v - cf(1, 0))));
      // The test's own long-double phase limits this, not the oscillator.
      EXPECT_LT(worst, 2e-5) << c.num << "/" << c.den << " from " << start;
    }
  }
}

// Two oscillators of the same frequency agree at every index, however their
// runs were cut and wherever they started.
TEST(Oscillator, PhaseFollowsTheSampleIndex) {
  for (const osc_case& c : osc_cases) {
    std::vector<cf> ones(4000, cf(1, 0));
    dsp::oscillator a, b;
    dsp::design_oscillator(a, c.num, c.den);
    dsp::design_oscillator(b, c.num, c.den);
    std::vector<cf> whole(ones.size());
    dsp::run_oscillator(a, ones.data(), whole.data(), ones.size());
    std::vector<cf> parts(ones.size());
    dsp::seek_oscillator(b, 1777);
    size_t at = 1777;
    for (size_t piece : {size_t{1}, size_t{511}, size_t{513}, size_t{1000}}) {
      dsp::run_oscillator(b, ones.data(), parts.data() + at, piece);
      at += piece;
    }
    for (size_t i = 1777; i < at; ++i) EXPECT_LT(std::abs(parts[i] - whole[i]), 1e-6f) << i;
  }
}

TEST(Oscillator, RefusesNoRate) {
  dsp::oscillator o;
  EXPECT_FALSE(dsp::design_oscillator(o, 1, 0));
  EXPECT_EQ(o.num, 0);
}

}  // namespace

/*
 * Checks the decimator against synthetic tones: level inside and outside the pass band, likeness
 * to a double-precision reference, and bit-identical output however the input is cut. Tone offsets
 * are fractions of the output rate added to the centre, so the same offsets serve every case. Each
 * run designs a fresh decimator, and the early outputs are skipped before measuring.
 */
#include "dsp/iq_decimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "reference.h"

namespace {

using cf = std::complex<float>;

struct dec_case {
  int64_t fs, centre;
  int32_t factor;
};

const dec_case dec_cases[] = {
    // input: capture, centre, factor
    {2000000, 312345, 8},
    {2400000, -500000, 10},
    {20000000, 1234567, 80},
};

// Mean power in dB from sample from onwards, so a tone of amplitude 1 reads 0. v must be longer
// than from, or the unsigned difference wraps or is zero; 1e-300 keeps the logarithm finite for
// silence.
double level_db(const std::vector<cf>& v, size_t from) {
  double e = 0;
  for (size_t i = from; i < v.size(); ++i) e += std::norm(std::complex<double>(v[i]));
  return 10 * std::log10(e / static_cast<double>(v.size() - from) + 1e-300);
}

// The same d carries its state from piece to piece, and out collects the outputs of all of them.
// piece must not be 0, or the loop never advances.
std::vector<cf> decimate(const dec_case& c, const std::vector<cf>& x, size_t piece) {
  dsp::iq_decimator d;
  EXPECT_TRUE(dsp::design_iq_decimator(d, c.fs, c.centre, c.factor));
  std::vector<cf> out;
  for (size_t pos = 0; pos < x.size(); pos += piece)
    dsp::run_iq_decimator(d, x.data() + pos, std::min(piece, x.size() - pos), out);
  return out;
}

TEST(IqDecimator, FlatPassBandDeepStopBand) {
  for (const dec_case& c : dec_cases) {
    const double rate = static_cast<double>(c.fs) / c.factor;
    const size_t length = static_cast<size_t>(c.factor) * 1500;
    for (double f : {-0.4, -0.2, 0.0, 0.3, 0.4}) {
      const auto x = dsp_test::make_capture(static_cast<double>(c.fs),
                                            {{1.0, c.centre + f * rate, 0}}, length);
      EXPECT_NEAR(level_db(decimate(c, x, x.size()), 500), 0, 0.1) << c.fs << " tone " << f;
    }
    // Without the filter, 0.8 would fold onto -0.2 and 2.0 onto the centre.
    for (double f : {0.5, -0.55, 0.8, 2.0, -3.3}) {
      const auto x = dsp_test::make_capture(static_cast<double>(c.fs),
                                            {{1.0, c.centre + f * rate, 0}}, length);
      EXPECT_LE(level_db(decimate(c, x, x.size()), 500), -70) << c.fs << " tone " << f;
    }
  }
}

// Against the double-precision down-converter, with the decimator's delay;
// and the same output for any cut of the input.
TEST(IqDecimator, EqualsIdealAndIgnoresHowInputIsCut) {
  for (const dec_case& c : dec_cases) {
    const double rate = static_cast<double>(c.fs) / c.factor;
    const auto x = dsp_test::make_capture(static_cast<double>(c.fs),
                                          {{0.3, c.centre + 0.1 * rate, 0.2},
                                           {0.2, c.centre - 0.33 * rate, 1},
                                           {0.5, c.centre + 0.9 * rate, 2}},
                                          static_cast<size_t>(c.factor) * 1200 + 7);
    const auto whole = decimate(c, x, x.size());
    dsp::iq_decimator d;
    // Designed only for its tap count, which fixes the delay. With 101 taps and factor 8, first is
    // 107 / 8 = 13: input 104 is the first multiple of 8 with 100 samples before it.
    ASSERT_TRUE(dsp::design_iq_decimator(d, c.fs, c.centre, c.factor));
    // Output k has its newest input at (first + k) x factor.
    const int64_t first = (d.taps - 1 + c.factor - 1) / c.factor;
    std::vector<dsp_test::cd> want;
    std::vector<cf> got(whole.begin() + 200, whole.begin() + 800);
    for (size_t k = 200; k < 800; ++k)
      want.push_back(
          dsp_test::reference_sample(x, static_cast<double>(c.fs), static_cast<double>(c.centre),
                                     rate, (d.taps - 1) / 2.0, first + static_cast<int64_t>(k)));
    // The correlation is a magnitude, so a constant phase offset would not show.
    const auto like = dsp_test::compare(got, want);
    EXPECT_GE(like.correlation, 0.999) << c.fs;
    EXPECT_NEAR(like.level_db, 0, 0.1) << c.fs;
    for (size_t piece : {size_t{1}, size_t{333}, size_t{8193}}) {
      const auto cut = decimate(c, x, piece);
      ASSERT_EQ(cut.size(), whole.size());
      EXPECT_EQ(0, std::memcmp(cut.data(), whole.data(), cut.size() * sizeof(cf))) << piece;
    }
  }
}

TEST(IqDecimator, RefusesWhatItCannotBuild) {
  dsp::iq_decimator d;
  EXPECT_FALSE(dsp::design_iq_decimator(d, 2000000, 0, 0));
  EXPECT_FALSE(dsp::design_iq_decimator(d, 20000000, 0, 8000, 75.0, 0, 4096));
}

}  // namespace

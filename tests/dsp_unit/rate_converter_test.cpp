// Rate conversion: the filter's response
// measured from the taps that run, and the converter's output against a plain
// convolution, whatever the split of the stream into blocks.
#include "dsp/rate_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "iq_signal.h"

namespace dsp {
namespace {

using testsupport::iq;

// |H(f)| of the converter's integer taps at f = k / size cycles per input
// sample, k = 0..size/2, from a zero-padded FFT.
std::vector<double> magnitude_response(const rate_converter& c, size_t size) {
  std::vector<iq> a(size);
  const double scale = std::ldexp(1.0, -c.shift);
  for (size_t k = 0; k < c.taps.size(); ++k) a[k] = c.taps[k] * scale;
  testsupport::fft(a);
  std::vector<double> h(size / 2 + 1);
  for (size_t k = 0; k < h.size(); ++k) h[k] = std::abs(a[k]);
  return h;
}

TEST(DecimationFilter, FlatPassBandAndSixtyDbStopBandForEveryFactor) {
  std::vector<int> factors;
  for (int n = 2; n <= 80; ++n) factors.push_back(n);
  for (int n : {81, 100, 127, 128, 200, 255, MAX_DECIMATION}) factors.push_back(n);
  double worst_ripple = 0.0, worst_stop = -1000.0;
  for (const int n : factors) {
    rate_converter c;
    reset_converter(c, n);
    const size_t length = c.taps.size();
    ASSERT_EQ(length % 2, 1u) << n;
    // Linear phase: symmetric taps. Unit gain at DC: they sum to 2^shift.
    int64_t sum = 0;
    for (size_t k = 0; k < length; ++k) {
      ASSERT_EQ(c.taps[k], c.taps[length - 1 - k]) << "factor " << n << " tap " << k;
      sum += c.taps[k];
    }
    EXPECT_EQ(sum, int64_t{1} << c.shift) << n;
    EXPECT_EQ(static_cast<int>(length - 1), 2 * n * filter_delay(n)) << n;

    // 16 bins per 1/length: the grid misses a lobe's peak by well under 0.1 dB.
    size_t size = 1;
    while (size < 16 * length) size *= 2;
    const std::vector<double> h = magnitude_response(c, size);
    const double bins_per_unit = static_cast<double>(size);
    const size_t pass_end = static_cast<size_t>(std::floor(0.4 / n * bins_per_unit));
    const size_t stop_start = static_cast<size_t>(std::ceil(0.5 / n * bins_per_unit));
    const auto [lo, hi] = std::minmax_element(h.begin(), h.begin() + pass_end + 1);
    const double ripple = testsupport::db(*hi / *lo);
    const double stop = testsupport::db(*std::max_element(h.begin() + stop_start, h.end()));
    EXPECT_LE(ripple, 0.5) << "factor " << n;
    EXPECT_LE(stop, -60.0) << "factor " << n;
    worst_ripple = std::max(worst_ripple, ripple);
    worst_stop = std::max(worst_stop, stop);
  }
  RecordProperty("worst_pass_band_ripple_db", std::to_string(worst_ripple));
  RecordProperty("worst_stop_band_db", std::to_string(worst_stop));
}

// A reproducible stream of signed bytes: two tones, one in the client's band
// and one outside it, with noise; it reaches both ends of the byte range.
std::vector<uint8_t> test_stream(size_t samples, int factor) {
  std::vector<uint8_t> bytes(2 * samples);
  uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
  };
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i);
    const iq v = std::polar(60.0, 2 * std::numbers::pi * 0.3 / factor * t) +
                 std::polar(70.0, 2 * std::numbers::pi * 0.7 / factor * t) +
                 iq(30 * noise(), 30 * noise());
    auto byte = [](double x) {
      return static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::round(x), -128.0, 127.0)));
    };
    bytes[2 * i] = byte(v.real());
    bytes[2 * i + 1] = byte(v.imag());
  }
  return bytes;
}

std::vector<uint8_t> convert_in_pieces(int factor, const std::vector<uint8_t>& in,
                                       const std::vector<size_t>& pieces) {
  rate_converter c;
  reset_converter(c, factor);
  std::vector<uint8_t> out;
  size_t at = 0, k = 0;
  while (at < in.size()) {
    const size_t n =
        pieces.empty() ? in.size() : std::min(pieces[k++ % pieces.size()], in.size() - at);
    std::vector<uint8_t> part(converted_size_bound(c, n));
    const size_t written = convert_block(c, in.data() + at, n, part.data());
    EXPECT_LE(written, part.size());
    out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(written));
    at += n;
  }
  return out;
}

// Every factor-th sample of the full convolution of the stream (zeros before
// it) with the same integer taps, rounded and saturated: what the converter
// must produce, computed the slow way.
std::vector<uint8_t> reference_output(int factor, const std::vector<uint8_t>& in) {
  rate_converter c;
  reset_converter(c, factor);
  const size_t samples = in.size() / 2;
  std::vector<uint8_t> out;
  for (size_t m = 0; m * factor < samples; ++m) {
    const size_t at = m * factor;
    for (int part = 0; part < 2; ++part) {
      int64_t acc = 0;
      for (size_t k = 0; k < c.taps.size() && k <= at; ++k)
        acc += int64_t{c.taps[k]} * static_cast<int8_t>(in[2 * (at - k) + part]);
      const int64_t one = int64_t{1} << c.shift;
      // floor((acc + one/2) / one), exactly
      const int64_t q =
          (acc + one / 2 >= 0) ? (acc + one / 2) / one : -((-(acc + one / 2) + one - 1) / one);
      out.push_back(static_cast<uint8_t>(std::clamp<int64_t>(q + 128, 0, 255)));
    }
  }
  return out;
}

TEST(RateConverter, KeepsEveryFactorthSampleOfTheFilteredStreamHoweverItIsSplit) {
  struct split_case {
    const char* name;
    int factor;
    std::vector<size_t> pieces;  // byte counts, repeated; empty: one block
  };
  const split_case cases[] = {
      // input: factor, pieces         verify: the same bytes as the reference
      {"N=8 whole", 8, {}},
      {"N=8 single bytes", 8, {1}},
      {"N=8 odd pieces", 8, {3, 5, 7, 1001}},
      {"N=8 slice - 1 sample", 8, {2 * 8192 - 2}},
      {"N=8 slice + 1 byte", 8, {2 * 8192 + 1}},
      {"N=2 odd pieces", 2, {1, 2, 16383, 333}},
      {"N=7 (not a power of two)", 7, {4097, 2}},
      {"N=80", 80, {12345}},
      {"N=256", MAX_DECIMATION, {9999}},
  };
  for (const split_case& c : cases) {
    // Three slices and a bit, so that slice boundaries fall inside pieces.
    const std::vector<uint8_t> in = test_stream(3 * 8192 + 777, c.factor);
    const std::vector<uint8_t> got = convert_in_pieces(c.factor, in, c.pieces);
    const std::vector<uint8_t> want = reference_output(c.factor, in);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    size_t first = got.size();
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i]) first = std::min(first, i);
    EXPECT_EQ(first, got.size()) << c.name << ": first difference at byte " << first;
  }
}

TEST(RateConverter, FactorOneFlipsTheTopBitOfEveryByteInAnySplit) {
  const std::vector<uint8_t> in = test_stream(1000, 1);
  std::vector<uint8_t> want(in.size());
  for (size_t i = 0; i < in.size(); ++i) want[i] = in[i] ^ 0x80;
  EXPECT_EQ(convert_in_pieces(1, in, {}), want);
  EXPECT_EQ(convert_in_pieces(1, in, {1, 3}), want);
}

TEST(RateConverter, ConstantsPassExactlyAndFullScaleSaturates) {
  struct constant_case {
    int8_t i, q;
    uint8_t out_i, out_q;
  };
  const constant_case cases[] = {
      // input: signed I, Q  verify: unsigned I, Q
      {50, -30, 178, 98},
      {-128, 127, 0, 255},
      {0, 0, 128, 128},
  };
  for (int factor : {2, 7, 8, 80}) {
    const size_t settled = static_cast<size_t>(2 * filter_delay(factor)) + 1;  // outputs
    for (const constant_case& c : cases) {
      std::vector<uint8_t> in;
      for (size_t k = 0; k < (settled + 50) * factor; ++k) {
        in.push_back(static_cast<uint8_t>(c.i));
        in.push_back(static_cast<uint8_t>(c.q));
      }
      const std::vector<uint8_t> out = convert_in_pieces(factor, in, {});
      ASSERT_GE(out.size(), 2 * (settled + 50));
      for (size_t m = settled; m < out.size() / 2; ++m) {
        ASSERT_EQ(out[2 * m], c.out_i) << "factor " << factor << " output " << m;
        ASSERT_EQ(out[2 * m + 1], c.out_q) << "factor " << factor << " output " << m;
      }
    }
  }
  // A full-scale square wave in the pass band overshoots: the output clips at
  // 0 and 255 instead of wrapping round.
  const int factor = 8;
  std::vector<uint8_t> in;
  for (int k = 0; k < 400 * factor; ++k) {
    const uint8_t v = (k / (4 * factor)) % 2 ? 0x80 : 0x7F;  // -128 / 127
    in.push_back(v);
    in.push_back(v);
  }
  const std::vector<uint8_t> out = convert_in_pieces(factor, in, {});
  const std::vector<uint8_t> want = reference_output(factor, in);
  EXPECT_EQ(out, want);
  EXPECT_NE(std::count(out.begin(), out.end(), 255), 0);
  EXPECT_NE(std::count(out.begin(), out.end(), 0), 0);
}

TEST(RateConverter, TonesInTheBandPassAndTonesOutsideDoNotFoldIn) {
  for (int factor : {2, 7, 8}) {
    // 0.3 of the client's rate passes; 0.7 would fold onto -0.3 without the filter.
    const std::vector<uint8_t> in = test_stream(200000, factor);
    const std::vector<iq> out = testsupport::iq_from_u8(convert_in_pieces(factor, in, {}));
    const std::vector<iq> settled(out.begin() + 4 * filter_delay(factor), out.end());
    const double kept = testsupport::tone_level(settled, 1.0, 0.3);
    const double folded = testsupport::tone_level(settled, 1.0, -0.3);
    EXPECT_NEAR(testsupport::db(kept / 60.0), 0.0, 0.5) << "factor " << factor;
    EXPECT_LT(testsupport::db(folded / 70.0), -60.0) << "factor " << factor;
  }
}

TEST(RateConverter, AnImpulseComesOutAfterTheFilterDelay) {
  for (int factor : {2, 8, 80}) {
    const int delay = filter_delay(factor);
    const size_t at = 10;  // output index of the impulse's input sample
    std::vector<uint8_t> in(2 * factor * (at + 3 * delay + 10), 0);
    in[2 * factor * at] = 127;
    const std::vector<uint8_t> out = convert_in_pieces(factor, in, {});
    size_t peak = 0;
    for (size_t m = 0; m < out.size() / 2; ++m)
      if (std::abs(out[2 * m] - 128) > std::abs(out[2 * peak] - 128)) peak = m;
    EXPECT_EQ(peak, at + static_cast<size_t>(delay)) << "factor " << factor;
  }
}

TEST(RateConverter, ResetForgetsEverythingBefore) {
  const std::vector<uint8_t> in = test_stream(5000, 8);
  rate_converter c;
  reset_converter(c, 2);
  std::vector<uint8_t> scratch(converted_size_bound(c, 1001));
  convert_block(c, in.data(), 1001, scratch.data());  // leaves history and a pending byte
  reset_converter(c, 8);
  std::vector<uint8_t> out(converted_size_bound(c, in.size()));
  out.resize(convert_block(c, in.data(), in.size(), out.data()));
  EXPECT_EQ(out, reference_output(8, in));
}

}  // namespace
}  // namespace dsp

#include "rate_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "dot_product.h"
#include "filter_design.h"
#include "iq_bytes.h"

namespace dsp {

namespace {

// The Kaiser design is aimed above the 60 dB asked for: its length formula is
// an estimate, and the taps are rounded to 16 bits. Measured over every factor
// from 2 to MAX_DECIMATION, the rounded taps keep at least 62 dB.
constexpr double DESIGN_ATTENUATION_DB = 64.0;
// New samples taken per pass over the delay lines: keeps the lines in the
// cache whatever the radio's block size.
constexpr size_t SLICE_SAMPLES = 8192;

// Kaiser's estimate of the order, rounded up to a multiple of 2 x factor: the
// length is odd and the delay, half the order, a whole number of output
// samples, so output m lies exactly on an input sample.
int filter_order(int factor) {
  const double transition = 0.1 / factor;  // 0.4 to 0.5 of the client's rate
  const int estimate = static_cast<int>(kaiser_order(transition, 1.0, DESIGN_ATTENUATION_DB));
  return (estimate + 2 * factor - 1) / (2 * factor) * (2 * factor);
}

}  // namespace

int filter_delay(int factor) {
  return filter_order(factor) / (2 * factor);
}

std::vector<double> design_decimation_filter(int factor) {
  const double cutoff = 0.45 / factor;  // the middle of the transition band
  const double beta = kaiser_beta(DESIGN_ATTENUATION_DB);
  const int order = filter_order(factor);
  std::vector<double> h(static_cast<size_t>(order) + 1);
  const double half = order / 2.0;
  const double i0_beta = bessel_i0(beta);
  double sum = 0.0;
  // Both ends lie on the window's edge (|m| = half) and keep their weight.
  for (int n = 0; n <= order; ++n) {
    const double m = n - half;
    h[static_cast<size_t>(n)] = ideal_lowpass(m, cutoff) * kaiser_window(m, half, beta, i0_beta);
    sum += h[static_cast<size_t>(n)];
  }
  for (double& v : h) v /= sum;
  return h;
}

void reset_converter(rate_converter& c, int factor) {
  c.factor = std::clamp(factor, 1, MAX_DECIMATION);
  c.phase = 0;
  c.pending = -1;
  if (c.factor == 1) {
    c.taps.clear();
    c.i_line.clear();
    c.q_line.clear();
    c.shift = 0;
    return;
  }
  const std::vector<double> h = design_decimation_filter(c.factor);
  const double peak = *std::max_element(h.begin(), h.end());
  double magnitude = 0.0;
  for (double v : h) magnitude += std::abs(v);
  // The largest scale that keeps every tap within 16 bits (with room for the
  // centre tap's correction below) and the sum of 128 x |taps| within 32 bits.
  int shift = 30;
  while (shift > 1 && (peak * std::ldexp(1.0, shift) > 32000.0 ||
                       128.0 * magnitude * std::ldexp(1.0, shift) > 2.1e9))
    --shift;
  c.shift = shift;
  c.taps.resize(h.size());
  int64_t total = 0;
  for (size_t k = 0; k < h.size(); ++k) {
    c.taps[k] = static_cast<int16_t>(std::lround(std::ldexp(h[k], shift)));
    total += c.taps[k];
  }
  // Rounding leaves the sum a few units off 2^shift; the centre tap takes the
  // difference so that DC passes exactly.
  c.taps[h.size() / 2] =
      static_cast<int16_t>(c.taps[h.size() / 2] + ((int64_t{1} << shift) - total));
  const size_t history = c.taps.size() - 1;
  c.i_line.assign(history + SLICE_SAMPLES, 0);
  c.q_line.assign(history + SLICE_SAMPLES, 0);
}

size_t converted_size_bound(const rate_converter& c, size_t length) {
  if (c.factor <= 1) return length;
  const size_t samples = length / 2 + 1;  // a pending byte may complete one more
  return 2 * (samples / static_cast<size_t>(c.factor) + 1);
}

namespace {

uint8_t to_output(int32_t acc, int shift) {
  // Round to nearest (halves upwards); >> of a negative value is a floor.
  const int32_t v = ((acc + (int32_t{1} << (shift - 1))) >> shift) + 128;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Filters the new samples at the end of the delay lines (after the history) and
// writes the kept outputs; then keeps the last history samples for the next slice.
size_t filter_slice(rate_converter& c, size_t count, uint8_t* out) {
  const size_t length = c.taps.size();
  const size_t history = length - 1;
  const int16_t* taps = c.taps.data();
  size_t written = 0;
  size_t at = c.phase;
  for (; at < count; at += static_cast<size_t>(c.factor)) {
    // The window ends with new sample `at`; the taps are symmetric, so their
    // order need not be reversed.
    const int16_t* i_window = c.i_line.data() + at;
    const int16_t* q_window = c.q_line.data() + at;
    int32_t i_acc = 0, q_acc = 0;
    dot_product_pair(taps, i_window, q_window, length, i_acc, q_acc);
    out[written++] = to_output(i_acc, c.shift);
    out[written++] = to_output(q_acc, c.shift);
  }
  c.phase = at - count;
  std::memmove(c.i_line.data(), c.i_line.data() + count, history * sizeof(int16_t));
  std::memmove(c.q_line.data(), c.q_line.data() + count, history * sizeof(int16_t));
  return written;
}

}  // namespace

size_t convert_block(rate_converter& c, const uint8_t* in, size_t length, uint8_t* out) {
  if (c.factor <= 1) {
    flip_top_bit(out, in, length, cache_use::bypass);
    return length;
  }
  const size_t history = c.taps.size() - 1;
  int16_t* i_new = c.i_line.data() + history;
  int16_t* q_new = c.q_line.data() + history;
  size_t written = 0;
  size_t count = 0;  // new samples in the lines
  size_t at = 0;
  if (c.pending >= 0 && length > 0) {
    i_new[0] = static_cast<int8_t>(c.pending);
    q_new[0] = static_cast<int8_t>(in[0]);
    count = 1;
    at = 1;
    c.pending = -1;
  }
  while (at + 2 <= length) {
    const size_t take = std::min(SLICE_SAMPLES - count, (length - at) / 2);
    for (size_t k = 0; k < take; ++k) {
      i_new[count + k] = static_cast<int8_t>(in[at + 2 * k]);
      q_new[count + k] = static_cast<int8_t>(in[at + 2 * k + 1]);
    }
    count += take;
    at += 2 * take;
    if (count == SLICE_SAMPLES) {
      written += filter_slice(c, count, out + written);
      count = 0;
    }
  }
  if (count > 0) written += filter_slice(c, count, out + written);
  if (at < length) c.pending = in[at];
  return written;
}

}  // namespace dsp

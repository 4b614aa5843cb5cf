#include "broadcast.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp {

namespace {

// L+R, L-R and the pilot detector need the multiplex up to 53 kHz; the
// decimator keeps it flat to this and folds nothing below it.
constexpr double MULTIPLEX_PASS_HZ = 54000.0;
// Audio: flat to 15 kHz, the pilot at 19 kHz deep in the stop band; a lower
// output rate moves both edges below its half.
constexpr double AUDIO_PASS_HZ = 15000.0;
constexpr double AUDIO_STOP_HZ = 19000.0;
constexpr double OUTPUT_SCALE = 32767.0;

// atan on 0..0.66 as x + x^3 P(x^2) / Q(x^2): the rational approximation of
// the Cephes mathematical library, relative error below 2e-16.
constexpr double ATAN_P[] = {-8.750608600031904122785E-1, -1.615753718733365076637E1,
                             -7.500855792314704667340E1, -1.228866684490136173410E2,
                             -6.485021904942025371773E1};
constexpr double ATAN_Q[] = {2.485846490142306297962E1, 1.650270098316988542046E2,
                             4.328810604912902668951E2, 4.853903996359136964868E2,
                             1.945506571482613964425E2};
// pi / 4 in two parts, for the reduced range above 0.66.
constexpr double PI_4 = 7.85398163397448309616E-1;
constexpr double PI_4_LOW = 0.5 * 6.123233995736765886130E-17;

inline int16_t to_sample(float v) {
  const float scaled = v * static_cast<float>(OUTPUT_SCALE);
  const float clamped = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::lrint(clamped));
}

// The multiplex of pairs against their predecessors; prev_i/q is the pair
// before the first.
void discriminate(const int32_t* bb, size_t pairs, int32_t prev_i, int32_t prev_q, double scale,
                  float* out) {
  // Products of decimated values (|v| <= 32768) are below 2^31: exact in doubles.
  auto one = [&](size_t k, double br, double bj) {
    const double ar = bb[2 * k];
    const double aj = bb[2 * k + 1];
    const double x = ar * br + aj * bj;
    const double y = aj * br - ar * bj;
    return static_cast<float>(exact_angle(y, x) * scale);
  };
  if (pairs == 0) return;
  out[0] = one(0, prev_i, prev_q);
  constexpr size_t CHUNK = 8;
  size_t k = 1;
  for (; k + CHUNK <= pairs; k += CHUNK) {
    for (size_t j = 0; j < CHUNK; ++j)
      out[k + j] = one(k + j, bb[2 * (k + j) - 2], bb[2 * (k + j) - 1]);
  }
  for (; k < pairs; ++k) out[k] = one(k, bb[2 * k - 2], bb[2 * k - 1]);
}

}  // namespace

double exact_angle(double y, double x) {
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  const double big = std::max(ax, ay);
  const double small = std::min(ax, ay);
  // t = small / big in 0..1; above 0.66 the reduced (t - 1) / (t + 1) is used.
  const bool reduce = small > 0.66 * big;
  const double num = reduce ? small - big : small;
  const double den = reduce ? small + big : big;
  const double t = num / (den == 0 ? 1.0 : den);
  const double z = t * t;
  const double p = (((ATAN_P[0] * z + ATAN_P[1]) * z + ATAN_P[2]) * z + ATAN_P[3]) * z + ATAN_P[4];
  const double q =
      ((((z + ATAN_Q[0]) * z + ATAN_Q[1]) * z + ATAN_Q[2]) * z + ATAN_Q[3]) * z + ATAN_Q[4];
  double a = t * z * p / q + t;
  a = reduce ? (PI_4 + (a + PI_4_LOW)) : a;
  a = ay > ax ? std::numbers::pi / 2 - a : a;
  a = x < 0 ? std::numbers::pi - a : a;
  return y < 0 ? -a : a;
}

bool design_broadcast(broadcast_receiver& b, int32_t input_rate, int32_t factor,
                      int32_t output_rate, bool stereo, int32_t tau_us) {
  b.stereo = stereo ? 1 : 0;
  b.tau_us = tau_us;
  b.input_rate = input_rate;
  b.output_rate = output_rate;
  if (input_rate < 1 || factor < 1) return false;
  b.multiplex_rate = input_rate / factor;
  if (b.multiplex_rate < BROADCAST_MIN_MULTIPLEX_RATE ||
      b.multiplex_rate > BROADCAST_MAX_MULTIPLEX_RATE)
    return false;
  if (output_rate < BROADCAST_MIN_OUTPUT_RATE || output_rate > BROADCAST_MAX_OUTPUT_RATE ||
      output_rate > b.multiplex_rate)
    return false;
  b.angle_scale = input_rate / (2 * std::numbers::pi * BROADCAST_FULL_DEVIATION_HZ);
  if (!design_fir_decimator(b.decimator, factor, input_rate, MULTIPLEX_PASS_HZ,
                            b.multiplex_rate - MULTIPLEX_PASS_HZ))
    return false;
  if (!design_stereo_decoder(b.decoder, b.multiplex_rate)) return false;
  const double stop = std::min(AUDIO_STOP_HZ, 0.5 * output_rate);
  const double pass = std::min(AUDIO_PASS_HZ, 0.4 * output_rate);
  if (!design_resampler(b.converter, b.multiplex_rate, output_rate, pass, stop)) return false;
  for (auto& f : b.deemphasis) {
    if (!design_deemphasis(f, tau_us * 1e-6, output_rate)) return false;
  }
  reset_broadcast(b);
  return true;
}

void reset_broadcast(broadcast_receiver& b) {
  b.last_i = 0;
  b.last_q = 0;
  reset_fir_decimator(b.decimator);
  reset_stereo_decoder(b.decoder);
  reset_resampler(b.converter);
  for (auto& f : b.deemphasis) reset_deemphasis(f);
  b.event_count = 0;
  b.announced = pilot_status::unknown;
}

size_t run_broadcast(broadcast_receiver& b, const int32_t* baseband, size_t pairs, int16_t* out) {
  if (b.converter.taps <= 0) return 0;  // not designed
  size_t written = 0;
  while (pairs > 0) {
    const size_t n = std::min<size_t>(pairs, BROADCAST_CHUNK);
    discriminate(baseband, n, b.last_i, b.last_q, b.angle_scale, b.multiplex);
    b.last_i = baseband[2 * n - 2];
    b.last_q = baseband[2 * n - 1];
    const size_t m = run_fir_decimator(b.decimator, b.multiplex, n, b.decimated);
    size_t frames = 0;
    if (b.stereo) {
      decode_stereo(b.decoder, b.decimated, m, b.difference);
      // A decision stays at least STEREO_PILOT_HOLD, far longer than a pass:
      // at most one change per pass.
      if (b.decoder.status != b.announced) {
        b.announced = b.decoder.status;
        if (b.event_count < BROADCAST_MAX_EVENTS) b.events[b.event_count++] = b.announced;
      }
      frames = run_resampler(b.converter, b.decimated, b.difference, m, b.left, b.right);
      for (size_t i = 0; i < frames; ++i) {
        const float sum = b.left[i];
        const float difference = b.right[i];
        b.left[i] = sum + difference;
        b.right[i] = sum - difference;
      }
      run_deemphasis(b.deemphasis[0], b.left, frames, 1);
      run_deemphasis(b.deemphasis[1], b.right, frames, 1);
      for (size_t i = 0; i < frames; ++i) {
        out[written + 2 * i] = to_sample(b.left[i]);
        out[written + 2 * i + 1] = to_sample(b.right[i]);
      }
      written += 2 * frames;
    } else {
      frames = run_resampler(b.converter, b.decimated, nullptr, m, b.left, nullptr);
      run_deemphasis(b.deemphasis[0], b.left, frames, 1);
      for (size_t i = 0; i < frames; ++i) out[written + i] = to_sample(b.left[i]);
      written += frames;
    }
    baseband += 2 * n;
    pairs -= n;
  }
  return written;
}

}  // namespace dsp

#include "listener_demodulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "filter_design.h"

namespace dsp {

const listen_mode_info LISTEN_MODES[5] = {
    {listen_mode::nbfm, "nbfm", 5000, 25000, 12500, 12000},
    {listen_mode::wfm, "wfm", 100000, 200000, 180000, 24000},
    {listen_mode::am, "am", 3000, 15000, 10000, 12000},
    {listen_mode::usb, "usb", 1500, 4000, 2800, 12000},
    {listen_mode::lsb, "lsb", 1500, 4000, 2800, 12000},
};

const listen_mode_info& mode_info(listen_mode m) {
  return LISTEN_MODES[static_cast<int>(m)];
}

bool find_listen_mode(std::string_view name, listen_mode& m) {
  for (const listen_mode_info& i : LISTEN_MODES) {
    if (i.name == name) {
      m = i.mode;
      return true;
    }
  }
  return false;
}

listener_plan plan_listener(listen_mode m, int32_t bandwidth) {
  listener_plan p;
  p.audio_rate = mode_info(m).audio_rate;
  // 0.8 x rate >= bandwidth, in whole numbers: 4 x rate >= 5 x bandwidth.
  const int64_t need = 5 * static_cast<int64_t>(std::max(bandwidth, 1));
  p.factor = static_cast<int32_t>(
      std::max<int64_t>(1, (need + 4 * p.audio_rate - 1) / (4 * p.audio_rate)));
  p.channel_rate = static_cast<int64_t>(p.audio_rate) * p.factor;
  return p;
}

namespace {

// Full scale to the discriminator's integers: 2^20 keeps 20 bits of a weak
// station and products of two pairs well inside 64 bits.
constexpr float FM_SCALE = 1 << 20;
// Peak deviations that give full-scale audio.
constexpr double NBFM_FULL_HZ = 5000;
constexpr double WFM_FULL_HZ = 75000;
// The gain controls' time constants, seconds.
constexpr double CARRIER_SECONDS = 0.2;
constexpr double DECAY_SECONDS = 0.5;
// The sidebands' band-pass: its transition and attenuation.
constexpr double SIDEBAND_TRANSITION_HZ = 400;
constexpr double SIDEBAND_DB = 60;
// Below this the gain control stops raising the gain (-80 dB of full scale).
constexpr float GAIN_FLOOR = 1e-4f;

float one_pole(double seconds, double rate) {
  return static_cast<float>(1 - std::exp(-1 / (seconds * rate)));
}

void design_sideband(listener_demodulator& d) {
  const double rate = static_cast<double>(d.plan.channel_rate);
  const int32_t taps = std::max(8, kaiser_taps(SIDEBAND_TRANSITION_HZ, rate, SIDEBAND_DB)) | 1;
  const double half = (taps - 1) / 2.0;
  const double beta = kaiser_beta(SIDEBAND_DB);
  // A low-pass of half the bandwidth moved to +-(half the bandwidth + a
  // little): it passes 100 Hz to the bandwidth on one side only.
  const double width = d.bandwidth - 100.0;
  const double cutoff = (width / 2 + SIDEBAND_TRANSITION_HZ / 2) / rate;
  const double shift = (d.mode == listen_mode::usb ? 1 : -1) * (100 + width / 2) / rate;
  d.sideband_taps.resize(static_cast<size_t>(taps));
  for (int32_t k = 0; k < taps; ++k) {
    const double u = k - half;
    const double g = windowed_sinc(u, cutoff, half + 1, beta);
    // Taps in time order, the newest input last: h[taps - 1 - k] pairs with x[n - k].
    d.sideband_taps[static_cast<size_t>(taps - 1 - k)] =
        std::polar(static_cast<float>(g), static_cast<float>(2 * std::numbers::pi * shift * u));
  }
  d.sideband_line.assign(static_cast<size_t>(taps - 1), {});
}

}  // namespace

bool design_listener_demodulator(listener_demodulator& d, listen_mode m, int32_t bandwidth) {
  const listen_mode_info& info = mode_info(m);
  if (bandwidth < info.min_bandwidth || bandwidth > info.max_bandwidth) return false;
  d.mode = m;
  d.bandwidth = bandwidth;
  d.plan = plan_listener(m, bandwidth);
  const double rate = static_cast<double>(d.plan.channel_rate);
  design_fm_discriminator(d.discriminator, ANGLE_STD, nullptr);
  if (!design_deemphasis(d.deemphasis, 50e-6, rate)) return false;
  if (!d.decimator) d.decimator = std::make_unique<fir_decimator>();
  const double audio = d.plan.audio_rate;
  // The voice modes keep to 0.4 of the audio rate; broadcast FM to 9 kHz of its 24 kHz.
  const double pass = m == listen_mode::wfm ? 9000 : 0.4 * audio;
  if (d.plan.factor > 1 &&
      !design_fir_decimator(*d.decimator, d.plan.factor, rate, pass, 0.5 * audio))
    return false;
  d.sideband_taps.clear();
  d.sideband_line.clear();
  if (m == listen_mode::usb || m == listen_mode::lsb) design_sideband(d);
  reset_listener_demodulator(d);
  return true;
}

void reset_listener_demodulator(listener_demodulator& d) {
  reset_fm_discriminator(d.discriminator);
  reset_deemphasis(d.deemphasis);
  if (d.plan.factor > 1) reset_fir_decimator(*d.decimator);
  std::fill(d.sideband_line.begin(), d.sideband_line.end(), std::complex<float>{});
  d.carrier = 0;
  d.carrier_n = 0;
  d.peak = 0;
}

namespace {

void run_fm(listener_demodulator& d, const std::complex<float>* in, size_t count) {
  d.values.resize(2 * count);
  d.phases.resize(count);
  for (size_t i = 0; i < count; ++i) {
    d.values[2 * i] = static_cast<int32_t>(std::lround(in[i].real() * FM_SCALE));
    d.values[2 * i + 1] = static_cast<int32_t>(std::lround(in[i].imag() * FM_SCALE));
  }
  run_fm_discriminator(d.discriminator, d.values.data(), static_cast<int32_t>(2 * count),
                       d.phases.data());
  // A phase step of p / 16384 x pi is p / 16384 x rate / 2 Hz.
  const double full = d.mode == listen_mode::wfm ? WFM_FULL_HZ : NBFM_FULL_HZ;
  const float scale =
      static_cast<float>(static_cast<double>(d.plan.channel_rate) / 2 / 16384 / full);
  for (size_t i = 0; i < count; ++i) d.wide[i] = d.phases[i] * scale;
  if (d.mode == listen_mode::wfm) run_deemphasis(d.deemphasis, d.wide.data(), count, 1);
}

void run_am(listener_demodulator& d, const std::complex<float>* in, size_t count) {
  const float a = one_pole(CARRIER_SECONDS, static_cast<double>(d.plan.channel_rate));
  float carrier = d.carrier;
  for (size_t i = 0; i < count; ++i) {
    const float e = std::abs(in[i]);
    // The plain mean of all samples so far until it weighs each as little as
    // the one-pole does: a right level from the first tone periods on.
    const float weight = d.carrier_n * a < 1 ? 1.0f / static_cast<float>(++d.carrier_n) : a;
    carrier += weight * (e - carrier);
    d.wide[i] = (e - carrier) / std::max(carrier, GAIN_FLOOR);
  }
  d.carrier = carrier;
}

void run_sideband(listener_demodulator& d, const std::complex<float>* in, size_t count) {
  const size_t taps = d.sideband_taps.size();
  std::vector<std::complex<float>>& line = d.sideband_line;
  const size_t kept = taps - 1;
  line.resize(kept + count);
  std::copy(in, in + count, line.begin() + static_cast<std::ptrdiff_t>(kept));
  const float decay = 1 - one_pole(DECAY_SECONDS, static_cast<double>(d.plan.channel_rate));
  float peak = d.peak;
  for (size_t i = 0; i < count; ++i) {
    std::complex<float> y{};
    const std::complex<float>* x = line.data() + i;
    for (size_t k = 0; k < taps; ++k) y += d.sideband_taps[k] * x[k];
    // The analytic signal's magnitude is the audio's envelope: fast up, slow down.
    peak = std::max(std::abs(y), peak * decay);
    d.wide[i] = 0.5f * y.real() / std::max(peak, GAIN_FLOOR);
  }
  d.peak = peak;
  std::copy(line.end() - static_cast<std::ptrdiff_t>(kept), line.end(), line.begin());
  line.resize(kept);
}

}  // namespace

void run_listener_demodulator(listener_demodulator& d, const std::complex<float>* in, size_t count,
                              std::vector<float>& audio) {
  if (count == 0) return;
  d.wide.resize(count);
  switch (d.mode) {
    case listen_mode::nbfm:
    case listen_mode::wfm:
      run_fm(d, in, count);
      break;
    case listen_mode::am:
      run_am(d, in, count);
      break;
    case listen_mode::usb:
    case listen_mode::lsb:
      run_sideband(d, in, count);
      break;
  }
  const size_t at = audio.size();
  if (d.plan.factor == 1) {
    audio.insert(audio.end(), d.wide.begin(), d.wide.begin() + static_cast<std::ptrdiff_t>(count));
    return;
  }
  audio.resize(at + count / static_cast<size_t>(d.plan.factor) + 1);
  const size_t made = run_fir_decimator(*d.decimator, d.wide.data(), count, audio.data() + at);
  audio.resize(at + made);
}

double mean_power(const std::complex<float>* in, size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += std::norm(in[i]);
  return sum / static_cast<double>(count);
}

}  // namespace dsp

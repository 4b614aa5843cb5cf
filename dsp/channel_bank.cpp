#include "channel_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <tuple>
#include <utility>

#include "filter_design.h"

namespace dsp {

namespace {

// Attenuation the bank's filter must reach with the taps the overlap allows,
// and the most it is designed for (beyond it float rounding rules anyway).
constexpr double BANK_MIN_DB = 75.0;
constexpr double BANK_MAX_DB = 110.0;
constexpr int64_t MIN_RATE = 1000;

int64_t positive_mod(__int128 v, int64_t m) {
  __int128 r = v % m;
  if (r < 0) r += m;
  return static_cast<int64_t>(r);
}

int64_t ceil_div128(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) == (b < 0))) ++q;
  return static_cast<int64_t>(q);
}

// The FFT library's planner is process-wide and not thread-safe, so plans are
// made under one mutex and kept for the life of the process, one per size,
// direction and planning effort (a handful in any run: the forward size and the channels' sizes).
// A plan is immutable once made; executing it on other arrays of the same
// alignment (every array here comes from fftwf_malloc) is safe from any thread.
struct plan_cache {
  std::mutex lock;
  std::map<std::tuple<int32_t, int, bool>, fftwf_plan> plans;
  // At exit, after every user of the plans has gone: the plans and the
  // planner's own memory are returned (a leak checker sees none left).
  ~plan_cache() {
    for (auto& entry : plans) fftwf_destroy_plan(entry.second);
    fftwf_cleanup();
  }
};

fftwf_plan cached_plan(int32_t size, int sign, bool measure) {
  static plan_cache cache;
  const std::lock_guard<std::mutex> hold(cache.lock);
  auto it = cache.plans.find({size, sign, measure});
  if (it != cache.plans.end()) return it->second;
  fft_array a = make_fft_array(static_cast<size_t>(size));
  fft_array b = make_fft_array(static_cast<size_t>(size));
  fftwf_plan p = fftwf_plan_dft_1d(size, reinterpret_cast<fftwf_complex*>(a.get()),
                                   reinterpret_cast<fftwf_complex*>(b.get()), sign,
                                   measure ? FFTW_MEASURE : FFTW_ESTIMATE);
  if (p != nullptr) cache.plans.emplace(std::make_tuple(size, sign, measure), p);
  return p;
}

// True when n has no prime factor above largest (the FFT library has fast
// code for 2 to 13; 7 and below are faster still).
bool small_factors(int64_t n, int64_t largest = 13) {
  for (int64_t f : {2, 3, 5, 7, 11, 13}) {
    if (f > largest) break;
    while (n % f == 0) n /= f;
  }
  return n == 1;
}

double bank_rate(const bank_layout& l, int32_t bins) {
  return static_cast<double>(bins) * static_cast<double>(l.capture_rate) / l.size;
}

// What the bank's filter reaches with its M/4 + 1 taps at the bank's rate,
// flat to 0.4 x rate, stopping at the edge of the channel's bins.
double bank_attenuation(const bank_layout& l, int32_t bins, int64_t rate) {
  const double rb = bank_rate(l, bins);
  const double transition = 0.5 * rb - 0.4 * static_cast<double>(rate);
  if (!(transition > 0)) return 0;
  return 2.285 * (bins / 4) * 2 * std::numbers::pi * transition / rb + 7.95;
}

struct bank_choice {
  int32_t bins = 0;
  bool exact = false;
};

// The smallest multiple of 4 bins at or above the rate whose filter reaches
// BANK_MIN_DB: the rate itself where it is exact, else the resampler's input.
bank_choice choose_bins(const bank_layout& l, int64_t rate) {
  const int64_t n = l.size;
  const int64_t fs = l.capture_rate;
  int64_t m = (rate * n + fs - 1) / fs;
  m = (m + 3) / 4 * 4;
  for (; m <= n; m += 4) {
    if (bank_attenuation(l, static_cast<int32_t>(m), rate) < BANK_MIN_DB) continue;
    const bool exact = m * fs == rate * n;
    // Where the resampler follows anyway, a size of small factors costs less
    // than the nearest one (76 = 4 x 19 runs at half the speed of 80).
    if (!exact && !small_factors(m, 7) && m < n) continue;
    return {static_cast<int32_t>(m), exact};
  }
  return {};
}

// The response over the channel's bins: a Kaiser-windowed sinc of M/4 + 1
// taps at the bank's rate, centred at M/8 (so that every channel's delay is V/2
// capture samples), modulated by the residual offset so that the filter sits
// on the channel's centre rather than on its nearest bin, scaled by 1/N.
void design_response(bank_channel& c) {
  const int32_t m = c.bins;
  const int32_t taps = m / 4 + 1;
  const double rb = bank_rate(c.layout, m);
  const double pass = 0.4 * static_cast<double>(c.rate);
  const double stop = 0.5 * rb;
  c.attenuation_db = std::min(BANK_MAX_DB, bank_attenuation(c.layout, m, c.rate));
  const double beta = kaiser_beta(c.attenuation_db);
  const double cutoff = (pass + stop) / 2 / rb;
  std::vector<double> g(static_cast<size_t>(taps));
  double sum = 0;
  for (int32_t t = 0; t < taps; ++t) {
    g[static_cast<size_t>(t)] = windowed_sinc(t - m / 8.0, cutoff, taps / 2.0, beta);
    sum += g[static_cast<size_t>(t)];
  }
  const double scale = 1.0 / (sum * c.layout.size);
  std::fill(c.work.get(), c.work.get() + m, cf32{});
  for (int32_t t = 0; t < taps; ++t) {
    const double cycles =
        static_cast<double>(positive_mod(static_cast<__int128>(c.fine.num) * t, c.fine.den)) /
        static_cast<double>(c.fine.den);
    const std::complex<double> v =
        std::polar(g[static_cast<size_t>(t)] * scale, 2 * std::numbers::pi * cycles);
    c.work[static_cast<size_t>(t)] =
        cf32(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  fftwf_plan forward = cached_plan(m, FFTW_FORWARD, c.layout.measure);
  fftwf_execute_dft(forward, reinterpret_cast<fftwf_complex*>(c.work.get()),
                    reinterpret_cast<fftwf_complex*>(c.response.get()));
}

bool tuning_valid(const bank_layout& l, int64_t centre_hz, int64_t rate) {
  if (l.size <= 0 || rate < MIN_RATE) return false;
  if (5 * rate > 4 * l.capture_rate) return false;
  return 2 * std::llabs(centre_hz) + rate <= l.capture_rate;
}

// Centre-dependent parts: the bin, the fine shift, the response.
void tune_centre(bank_channel& c, int64_t centre_hz) {
  const int64_t n = c.layout.size;
  const int64_t fs = c.layout.capture_rate;
  c.centre_hz = centre_hz;
  // Nearest bin, rounding halves away from zero.
  const int64_t scaled = centre_hz * n;
  c.bin = scaled >= 0 ? (2 * scaled + fs) / (2 * fs) : -((-2 * scaled + fs) / (2 * fs));
  // Residual in cycles per bank sample: (centre - bin x fs/N) / (M x fs/N).
  design_oscillator(c.fine, scaled - c.bin * fs, static_cast<int64_t>(c.bins) * fs);
  design_response(c);
  // exp(-j 2 pi (num/den) i) over one block's outputs, from the exact phase.
  for (int32_t i = 0; i < c.kept; ++i) {
    const double cyc =
        static_cast<double>(positive_mod(static_cast<__int128>(c.fine.num) * i, c.fine.den)) /
        static_cast<double>(c.fine.den);
    const std::complex<double> v = std::polar(1.0, -2 * std::numbers::pi * cyc);
    c.ramp[static_cast<size_t>(i)] =
        cf32(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
}

void start_afresh(bank_channel& c, int64_t sequence) {
  const int64_t first = sequence * c.kept;  // bank-rate index of the block's first output
  if (!c.resampler) {
    c.next_index = first;
    return;
  }
  dsp::resampler& r = *c.resampler;
  reset_resampler(r);
  // Output k lies at bank index k x step / unit + taps / 2 (the resampler's own
  // delay taken out), and the first one produced is the first whose window
  // lies wholly in this run's inputs, so that a channel started later gives the
  // same samples as one running since the start.
  const int64_t half = r.taps / 2;
  const int64_t k0 = ceil_div128(static_cast<__int128>(first + half - 1) * r.unit, r.step);
  const __int128 pos = static_cast<__int128>(k0) * r.step +
                       static_cast<__int128>(half - first + r.taps - 1) * r.unit;
  r.next_index = static_cast<int64_t>(pos / r.unit);
  r.next_fraction = static_cast<int64_t>(pos % r.unit);
  c.next_index = k0;
}

template <typename Convert>
size_t feed(front_end& f, size_t count, spectrum_block& out, bool& ready, Convert convert) {
  ready = false;
  const int32_t n = f.layout.size;
  if (n <= 0) return 0;
  const size_t take = std::min(count, static_cast<size_t>(n - f.filled));
  cf32* w = f.window.get() + f.filled;
  for (size_t i = 0; i < take; ++i) w[i] = convert(i);
  f.filled += static_cast<int32_t>(take);
  if (f.filled == n) {
    fftwf_execute_dft(f.plan, reinterpret_cast<fftwf_complex*>(f.window.get()),
                      reinterpret_cast<fftwf_complex*>(out.bins.get()));
    out.sequence = f.sequence++;
    std::memmove(f.window.get(), f.window.get() + f.layout.advance,
                 sizeof(cf32) * static_cast<size_t>(f.layout.overlap));
    f.filled = f.layout.overlap;
    ready = true;
  }
  return take;
}

}  // namespace

fft_array make_fft_array(size_t count) {
  fft_array a(static_cast<cf32*>(fftwf_malloc(sizeof(cf32) * std::max<size_t>(count, 1))));
  std::fill(a.get(), a.get() + count, cf32{});
  return a;
}

bool channel_fits(int64_t capture_rate, int64_t centre_offset_hz, int64_t rate) {
  // |offset| + rate / 2 <= 0.4 fs, in integers: 10 (2 |offset| + rate) <= 8 fs.
  if (capture_rate <= 0 || rate <= 0) return false;
  // A channel wider than the capture, or centred beyond it, never fits; with
  // those gone (and the capture within any rate a radio has) nothing below
  // can overflow, INT64_MIN's magnitude included.
  if (capture_rate > (int64_t{1} << 50) || rate > capture_rate ||
      centre_offset_hz > capture_rate || centre_offset_hz < -capture_rate)
    return false;
  return 10 * (2 * std::llabs(centre_offset_hz) + rate) <= 8 * capture_rate;
}

bool design_bank_layout(bank_layout& l, int64_t capture_rate, bool measure) {
  l = bank_layout{};
  if (capture_rate < 8000 || capture_rate > 200000000) return false;
  int64_t n = 0;
  if (capture_rate % 500 == 0 && (capture_rate / 500) % 4 == 0) {
    n = capture_rate / 500;
  } else {
    const int64_t target = (capture_rate + 250) / 500;
    const int64_t base = std::max<int64_t>(16, target / 4 * 4);
    for (int64_t d = 0; n == 0; d += 4) {
      if (small_factors(base + d))
        n = base + d;
      else if (base - d >= 16 && small_factors(base - d))
        n = base - d;
    }
  }
  l.capture_rate = capture_rate;
  l.size = static_cast<int32_t>(n);
  l.overlap = l.size / 4;
  l.advance = l.size - l.overlap;
  l.delay = l.overlap / 2;
  l.measure = measure;
  return true;
}

void make_spectrum_block(const bank_layout& layout, spectrum_block& block) {
  block.sequence = -1;
  block.bins = make_fft_array(static_cast<size_t>(layout.size));
}

bool design_front_end(front_end& f, const bank_layout& layout) {
  f = front_end{};
  if (layout.size <= 0) return false;
  f.layout = layout;
  f.plan = cached_plan(layout.size, FFTW_FORWARD, layout.measure);
  if (f.plan == nullptr) return false;
  f.window = make_fft_array(static_cast<size_t>(layout.size));
  reset_front_end(f);
  return true;
}

void reset_front_end(front_end& f) {
  std::fill(f.window.get(), f.window.get() + f.layout.size, cf32{});
  f.filled = f.layout.overlap;
  f.sequence = 0;
}

size_t feed_front_end(front_end& f, const cf32* in, size_t count, spectrum_block& out,
                      bool& ready) {
  return feed(f, count, out, ready, [in](size_t i) { return in[i]; });
}

size_t feed_front_end(front_end& f, const int8_t* in, size_t count, spectrum_block& out,
                      bool& ready) {
  return feed(f, count, out, ready, [in](size_t i) {
    return cf32(in[2 * i] * (1.0f / 128), in[2 * i + 1] * (1.0f / 128));
  });
}

size_t feed_front_end(front_end& f, const uint8_t* in, size_t count, spectrum_block& out,
                      bool& ready) {
  return feed(f, count, out, ready, [in](size_t i) {
    return cf32((in[2 * i] - 128) * (1.0f / 128), (in[2 * i + 1] - 128) * (1.0f / 128));
  });
}

bool design_channel(bank_channel& c, const bank_layout& layout, int64_t centre_hz, int64_t rate) {
  c = bank_channel{};
  if (!tuning_valid(layout, centre_hz, rate)) return false;
  const bank_choice choice = choose_bins(layout, rate);
  if (choice.bins == 0) return false;
  c.layout = layout;
  c.rate = rate;
  c.bins = choice.bins;
  c.kept = 3 * c.bins / 4;
  c.inverse = cached_plan(c.bins, FFTW_BACKWARD, layout.measure);
  if (c.inverse == nullptr) return false;
  c.response = make_fft_array(static_cast<size_t>(c.bins));
  c.work = make_fft_array(static_cast<size_t>(c.bins));
  c.time = make_fft_array(static_cast<size_t>(c.bins));
  c.ramp = make_fft_array(static_cast<size_t>(c.kept));
  if (!choice.exact) {
    // Rates scaled by N so that both are whole numbers whatever the bins' width.
    c.resample_in = static_cast<int64_t>(c.bins) * layout.capture_rate;
    c.resample_out = rate * layout.size;
    c.resampler = std::make_unique_for_overwrite<dsp::resampler>();
    const double out_scaled = static_cast<double>(c.resample_out);
    if (!design_resampler(*c.resampler, c.resample_in, c.resample_out, 0.4 * out_scaled,
                          0.5 * out_scaled)) {
      c = bank_channel{};
      return false;
    }
    const size_t most = resampler_capacity(*c.resampler, static_cast<size_t>(c.kept));
    c.split[0].resize(static_cast<size_t>(c.kept));
    c.split[1].resize(static_cast<size_t>(c.kept));
    c.split[2].resize(most);
    c.split[3].resize(most);
  }
  tune_centre(c, centre_hz);
  c.expected = -1;
  return true;
}

bool retune_channel(bank_channel& c, int64_t centre_hz, int64_t rate) {
  if (!tuning_valid(c.layout, centre_hz, rate)) return false;
  if (rate == c.rate) {
    tune_centre(c, centre_hz);
    return true;
  }
  bank_channel fresh;
  if (!design_channel(fresh, c.layout, centre_hz, rate)) return false;
  c = std::move(fresh);
  return true;
}

void run_channel(bank_channel& c, const spectrum_block& block, std::vector<cf32>& out) {
  if (c.bins == 0 || block.sequence < 0) return;
  const int64_t b = block.sequence;
  if (b != c.expected) start_afresh(c, b);
  c.expected = b + 1;
  const int32_t m = c.bins;
  const int32_t half = m / 2;
  const int32_t n = c.layout.size;
  // Bins q = -M/2 .. M/2 - 1 around the centre bin go to FFT index q mod M,
  // wrapping around the spectrum's ends.
  int64_t src = positive_mod(c.bin - half, n);
  int32_t dst = m - half;
  const cf32* bins = block.bins.get();
  const cf32* resp = c.response.get();
  cf32* work = c.work.get();
  for (int32_t i = 0; i < m; ++i) {
    work[dst] = bins[src] * resp[dst];
    if (++src == n) src = 0;
    if (++dst == m) dst = 0;
  }
  fftwf_execute_dft(c.inverse, reinterpret_cast<fftwf_complex*>(work),
                    reinterpret_cast<fftwf_complex*>(c.time.get()));
  // Moving bin k to 0 in a block that starts at capture index bL - V is a shift
  // whose phase at that index is lost: restore exp(-j 2 pi k (bL - V) / N), or
  // consecutive blocks do not join.
  const int64_t start =
      positive_mod(static_cast<__int128>(b) * c.layout.advance - c.layout.overlap, n);
  const int64_t turns = positive_mod(static_cast<__int128>(c.bin) * start, n);
  // The fine shift at the block's first output, exact from the integer phase;
  // within the block it follows the ramp, so one product per sample does both.
  seek_oscillator(c.fine, b * c.kept);
  const double cycles = static_cast<double>(turns) / n +
                        static_cast<double>(c.fine.acc) / static_cast<double>(c.fine.den);
  const std::complex<double> p = std::polar(1.0, -2 * std::numbers::pi * cycles);
  const cf32 phase(static_cast<float>(p.real()), static_cast<float>(p.imag()));
  cf32* kept = c.time.get() + (m - c.kept);
  const cf32* ramp = c.ramp.get();
  for (int32_t i = 0; i < c.kept; ++i) kept[i] *= phase * ramp[i];
  if (!c.resampler) {
    out.insert(out.end(), kept, kept + c.kept);
    c.next_index += c.kept;
    return;
  }
  float* re = c.split[0].data();
  float* im = c.split[1].data();
  for (int32_t i = 0; i < c.kept; ++i) {
    re[i] = kept[i].real();
    im[i] = kept[i].imag();
  }
  const size_t written = run_resampler(*c.resampler, re, im, static_cast<size_t>(c.kept),
                                       c.split[2].data(), c.split[3].data());
  const size_t old = out.size();
  out.resize(old + written);
  for (size_t i = 0; i < written; ++i) out[old + i] = cf32(c.split[2][i], c.split[3][i]);
  c.next_index += static_cast<int64_t>(written);
}

void convert_to_u8(const cf32* in, size_t count, float scale, uint8_t* out) {
  auto byte = [scale](float v) {
    const float s = std::nearbyint(v * scale) + 128.0f;
    return static_cast<uint8_t>(std::clamp(s, 0.0f, 255.0f));
  };
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = byte(in[i].real());
    out[2 * i + 1] = byte(in[i].imag());
  }
}

}  // namespace dsp

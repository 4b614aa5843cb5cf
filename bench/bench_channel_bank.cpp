// The channel bank at a 20 MS/s capture: the shared front end alone, one
// channel at a time at several rates, the 640 airband channels of 25 kHz over
// 16 MHz together, and the time-domain down-converter per channel for the
// ratio. "core_%" is the share of one core the stage needs to keep up with
// the capture in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dsp/channel_bank.h"
#include "dsp/iq_decimator.h"

namespace {

constexpr int64_t FS = 20000000;
constexpr size_t RADIO_BLOCK = 131072;  // I/Q pairs in one of the radio's transfers

// time / (iterations x capture_seconds / 100): the percentage of one core.
benchmark::Counter core_share(double capture_seconds_per_iteration) {
  return benchmark::Counter(
      capture_seconds_per_iteration / 100,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<int8_t> noise_bytes(size_t pairs) {
  std::vector<int8_t> v(2 * pairs);
  uint32_t s = 1;
  for (int8_t& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<int8_t>(s >> 24);
  }
  return v;
}

dsp::bank_layout layout_20m(bool measure = true) {
  dsp::bank_layout l;
  dsp::design_bank_layout(l, FS, measure);
  return l;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The shared stage: signed bytes to floats and the forward FFT, one radio
// block per iteration.
void BM_FrontEnd(benchmark::State& state) {
  const dsp::bank_layout l = layout_20m(state.range(0) != 0);
  dsp::front_end f;
  const auto t0 = std::chrono::steady_clock::now();
  dsp::design_front_end(f, l);
  // Only the first call of each effort plans; later ones find the plan made.
  static double plan_ms[2] = {-1, -1};
  if (plan_ms[state.range(0)] < 0)
    plan_ms[state.range(0)] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  dsp::spectrum_block block;
  dsp::make_spectrum_block(l, block);
  const auto in = noise_bytes(RADIO_BLOCK);
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < RADIO_BLOCK) {
      bool ready = false;
      pos += dsp::feed_front_end(f, in.data() + 2 * pos, RADIO_BLOCK - pos, block, ready);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(RADIO_BLOCK));
  state.counters["core_%"] = core_share(static_cast<double>(RADIO_BLOCK) / FS);
  state.counters["fft_size"] = l.size;
  state.counters["plan_ms"] = plan_ms[state.range(0)];
}
// 0: FFTW_ESTIMATE, 1: FFTW_MEASURE.
BENCHMARK(BM_FrontEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A spectrum block of noise for the channels to run on.
dsp::spectrum_block noise_spectrum(const dsp::bank_layout& l) {
  dsp::front_end f;
  dsp::design_front_end(f, l);
  dsp::spectrum_block block;
  dsp::make_spectrum_block(l, block);
  const auto in = noise_bytes(static_cast<size_t>(l.size));
  bool ready = false;
  size_t pos = 0;
  while (!ready) pos += dsp::feed_front_end(f, in.data() + 2 * pos, l.size - pos, block, ready);
  return block;
}

// One channel per iteration block; the sequence advances so the channel runs
// on as it would live.
void BM_Channel(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const dsp::bank_layout l = layout_20m();
  dsp::spectrum_block block = noise_spectrum(l);
  dsp::bank_channel ch;
  if (!dsp::design_channel(ch, l, 1234567, rate)) {
    state.SkipWithError("channel refused");
    return;
  }
  std::vector<dsp::cf32> out;
  for (auto _ : state) {
    out.clear();
    dsp::run_channel(ch, block, out);
    ++block.sequence;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["core_%"] = core_share(static_cast<double>(l.advance) / FS);
  state.counters["bins"] = ch.bins;
  state.counters["resampled"] = ch.resampler ? 1 : 0;
}
BENCHMARK(BM_Channel)
    ->Arg(25000)
    ->Arg(24000)
    ->Arg(250000)
    ->Arg(2048000)
    ->Arg(2400000)
    ->Arg(250500)
    ->Unit(benchmark::kMicrosecond);

// Every channel of 118 - 133.975 MHz at 25 kHz spacing from one capture
// centred at 126 MHz (channel k at -7.9875 MHz + k x 25 kHz, so none sits on
// the centre), each at its own rate state.range(0).
void BM_Airband(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const dsp::bank_layout l = layout_20m();
  dsp::spectrum_block block = noise_spectrum(l);
  const double rss_before = rss_mib();
  std::vector<dsp::bank_channel> ch(640);
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t k = 0; k < ch.size(); ++k) {
    const int64_t centre = -7987500 + static_cast<int64_t>(k) * 25000;
    if (!dsp::design_channel(ch[k], l, centre, rate)) {
      state.SkipWithError("channel refused");
      return;
    }
  }
  // The first call's figures: later ones reuse the plans and the freed memory.
  static std::map<int64_t, std::pair<double, double>> first;
  if (first.find(rate) == first.end())
    first[rate] = {
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
        rss_mib() - rss_before};
  std::vector<dsp::cf32> out;
  for (auto _ : state) {
    for (dsp::bank_channel& c : ch) {
      out.clear();
      dsp::run_channel(c, block, out);
    }
    ++block.sequence;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["core_%_all"] = core_share(static_cast<double>(l.advance) / FS);
  state.counters["core_%_each"] = core_share(static_cast<double>(l.advance) / FS * 640);
  state.counters["design_ms_all"] = first[rate].first;
  state.counters["rss_MiB_all"] = first[rate].second;
}
BENCHMARK(BM_Airband)->Arg(25000)->Arg(24000)->Unit(benchmark::kMillisecond);

// The time-domain down-converter of one channel: mixer, Kaiser low-pass for
// the same flatness and stop band, decimation by a whole factor.
void BM_IqDecimator(benchmark::State& state) {
  const int32_t factor = static_cast<int32_t>(state.range(0));
  dsp::iq_decimator d;
  if (!dsp::design_iq_decimator(d, FS, 1234567, factor)) {
    state.SkipWithError("decimator refused");
    return;
  }
  const auto bytes = noise_bytes(RADIO_BLOCK);
  std::vector<dsp::cf32> in(RADIO_BLOCK);
  for (size_t i = 0; i < RADIO_BLOCK; ++i)
    in[i] = dsp::cf32(bytes[2 * i] / 128.0f, bytes[2 * i + 1] / 128.0f);
  std::vector<dsp::cf32> out;
  for (auto _ : state) {
    out.clear();
    dsp::run_iq_decimator(d, in.data(), in.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["core_%"] = core_share(static_cast<double>(RADIO_BLOCK) / FS);
  state.counters["taps"] = d.taps;
  state.counters["rate"] = static_cast<double>(FS) / factor;
}
BENCHMARK(BM_IqDecimator)->Arg(800)->Arg(80)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

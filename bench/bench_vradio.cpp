// Speed of the virtual radio's synthesis: samples per second on one core. The
// radio must keep up with 20 MS/s in real time for one FM station plus noise,
// and, as a periodic scene, for a band of 16 to 64 narrow stations.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "band.h"
#include "scene.h"
#include "source.h"

namespace {

constexpr size_t BLOCK_SAMPLES = 131072;  // one default transfer, 262144 bytes

void render(benchmark::State& state, const std::string& text) {
  vradio::scene s;
  std::string error;
  if (!vradio::parse_scene(text, s, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  vradio::scene_state st;
  vradio::reset_scene_state(s, st);
  std::vector<int8_t> out(2 * BLOCK_SAMPLES);
  // A periodic scene makes its period with the first block; the stream's
  // steady state is what follows.
  if (s.periodic)
    vradio::render_scene(s, st, 100e6, 20e6, vradio::filter_for_rate(20e6), out.data(),
                         BLOCK_SAMPLES);
  for (auto _ : state) {
    vradio::render_scene(s, st, 100e6, 20e6, vradio::filter_for_rate(20e6), out.data(),
                         BLOCK_SAMPLES);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BLOCK_SAMPLES));
  state.counters["real_time_x_at_20MSps"] = benchmark::Counter(
      double(state.iterations()) * BLOCK_SAMPLES / 20e6, benchmark::Counter::kIsRate);
}

void BM_fm_and_noise(benchmark::State& state) {
  render(state, "fm:freq=100.2M,tone=1k,dev=75k,level=0.5;noise:level=0.05");
}
void BM_carrier(benchmark::State& state) {
  render(state, "carrier:freq=101M");
}
void BM_fm_three_tones(benchmark::State& state) {
  render(state, "fm:freq=100.2M,tone=400+1k+3k,dev=5k");
}
void BM_am(benchmark::State& state) {
  render(state, "am:freq=99M,tone=1k,depth=0.8");
}
void BM_noise(benchmark::State& state) {
  render(state, "noise:level=0.1");
}
void BM_busy_band(benchmark::State& state) {
  render(state,
         "fm:freq=100.2M,tone=1k,dev=75k;fm:freq=97M,tone=2k,dev=5k;am:freq=104M,tone=700;"
         "usb:freq=95M,tone=1k;carrier:freq=106M;noise:level=0.05");
}

// A band of n narrow stations spread over 20 MHz around the tuning (100 MHz),
// alternately AM and NBFM with tones from 400 Hz up, each at level 0.9/n so
// that the sum stays within full scale, and a little noise: the multi-channel
// case. The stations sit on a 25 kHz grid, 20 MHz / n apart.
std::string band_of_stations(int n) {
  std::string text;
  for (int k = 0; k < n; ++k) {
    const long long offset = -9'500'000 + (19'000'000LL * k / (n > 1 ? n - 1 : 1)) / 25000 * 25000;
    const std::string freq = std::to_string(100'000'000 + offset);
    const std::string tone = std::to_string(400 + 100 * (k % 20));
    const std::string level = std::to_string(0.9 / n);
    if (k % 2 == 0)
      text += "am:freq=" + freq + ",tone=" + tone + ",depth=0.8,level=" + level + ";";
    else
      text += "fm:freq=" + freq + ",tone=" + tone + ",dev=5k,level=" + level + ";";
  }
  return text + "noise:level=0.01";
}
void BM_stations(benchmark::State& state) {
  render(state, band_of_stations(static_cast<int>(state.range(0))));
}
// The same band, its stations rendered once per period (10 ms here: tones on
// a 100 Hz grid) and replayed; the noise is still drawn as it goes. The first
// block makes the period, outside the timing.
void BM_periodic_stations(benchmark::State& state) {
  render(state, "periodic;" + band_of_stations(static_cast<int>(state.range(0))));
}
// 640 channels 25 kHz apart over 16 MHz, 64 of them on the air (every tenth),
// the rest silent: the airband case.
void BM_periodic_airband(benchmark::State& state) {
  std::string text = "periodic;";
  for (int k = 0; k < 640; k += 10) {
    const std::string freq = std::to_string(100'000'000 - 8'000'000 + 25'000 * k);
    text += std::string(k % 20 == 0 ? "am" : "fm") + ":freq=" + freq +
            ",tone=" + std::to_string(300 + 100 * (k % 30)) + ",level=0.014;";
  }
  render(state, text + "noise:level=0.005");
}

// Making the period of a band of n stations (10 ms, 200000 samples at 20 MS/s):
// the work of the first block after a retune.
void BM_make_period(benchmark::State& state) {
  vradio::scene s;
  std::string error;
  if (!vradio::parse_scene("periodic;" + band_of_stations(static_cast<int>(state.range(0))), s,
                           error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<int8_t> out(2);
  for (auto _ : state) {
    vradio::scene_state st;
    vradio::reset_scene_state(s, st);
    vradio::render_scene(s, st, 100e6, 20e6, vradio::filter_for_rate(20e6), out.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["period_samples"] =
      double(vradio::scene_period(s, 100e6, 20e6, vradio::filter_for_rate(20e6)));
}

// The pair source: the floor set by filling the buffer at all.
void BM_pair_source(benchmark::State& state) {
  vradio::source_config config;
  config.kind = vradio::source_kind::pair;
  config.pair_i = 3;
  config.pair_q = -4;
  vradio::source_state source;
  std::string error;
  vradio::start_source(config, source, error);
  std::vector<uint8_t> out(2 * BLOCK_SAMPLES);
  for (auto _ : state) {
    vradio::fill_block(source, out.data(), out.size(), 100000000, 20e6, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(BLOCK_SAMPLES));
}

BENCHMARK(BM_fm_and_noise);
BENCHMARK(BM_carrier);
BENCHMARK(BM_fm_three_tones);
BENCHMARK(BM_am);
BENCHMARK(BM_noise);
BENCHMARK(BM_busy_band);
BENCHMARK(BM_stations)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_periodic_stations)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_periodic_airband);
BENCHMARK(BM_make_period)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pair_source);

}  // namespace

BENCHMARK_MAIN();

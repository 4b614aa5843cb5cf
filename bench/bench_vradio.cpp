// Speed of the virtual radio's synthesis: samples per second on one core. The
// radio must keep up with 20 MS/s in real time for one FM station plus noise.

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
BENCHMARK(BM_pair_source);

}  // namespace

BENCHMARK_MAIN();

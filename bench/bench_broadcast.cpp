// Throughput of the broadcast receiver (-B, -B -S) on one core, in input pairs
// (I/Q samples at the capture rate) per second: the whole work of the
// demodulation thread on one block, and each stage of the chain alone. A run
// in real time needs 1,360,000 pairs/s; the aim for -B -S is 50 million.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "broadcast.h"
#include "receiver_state.h"
#include "settings.h"
#include "stages.h"
#include "tuning.h"

namespace {

using namespace brisel;

constexpr uint32_t BLOCK_BYTES = 262144;  // the radio's transfer size
constexpr double CAPTURE_RATE = 1360000;

// A stereo broadcast as the radio delivers it (signed bytes) with the channel
// a quarter of the capture rate below the tuned frequency: left 1 kHz, right
// 3 kHz, the pilot at 9%, 75 kHz deviation, a little noise.
std::vector<uint8_t> broadcast_block() {
  std::vector<uint8_t> bytes(BLOCK_BYTES);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 2.0);
  const double pi = std::numbers::pi;
  double phase = 0.0;
  for (uint32_t k = 0; k < BLOCK_BYTES / 2; ++k) {
    const double t = k / CAPTURE_RATE;
    const double l = std::sin(2 * pi * 1000 * t);
    const double r = std::sin(2 * pi * 3000 * t);
    const double theta = 2 * pi * 19000 * t;
    const double m =
        0.91 * ((l + r) / 2 + (l - r) / 2 * std::sin(2 * theta)) + 0.09 * std::sin(theta);
    phase += 2 * pi * (75000 * m - CAPTURE_RATE / 4) / CAPTURE_RATE;
    const double i = 0.6 * 127 * std::cos(phase) + noise(rng);
    const double q = 0.6 * 127 * std::sin(phase) + noise(rng);
    bytes[2 * k] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(i, -128.0, 127.0))));
    bytes[2 * k + 1] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(q, -128.0, 127.0))));
  }
  return bytes;
}

receiver_state& state() {
  static std::unique_ptr<receiver_state> s = std::make_unique<receiver_state>();
  return *s;
}

// The state as the command line -B [-S] -f 100M leaves it, tuned.
receiver_state& prepare(bool stereo) {
  receiver_state& s = state();
  reset_receiver_state(s);
  radio_settings radio;
  s.sample_rate = 170000 * 4;
  s.output_oversampling = 4;
  s.output_rate = BROADCAST_OUTPUT_RATE;
  s.demodulator = demodulate_broadcast;
  s.broadcast.stereo = stereo ? 1 : 0;
  s.channels[0] = 100000000;
  s.channel_count = 1;
  prepare_tuning(s, radio);
  plan_channel(s, 0);
  build_fir_weights(s);
  return s;
}

void set_items(benchmark::State& st, uint32_t bytes) {
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * (bytes / 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytes);
}

// What on_samples and the demodulation thread do to one block (no lock, no write).
void run_chain(benchmark::State& st, bool stereo, bool dc_blocking) {
  const std::vector<uint8_t> input = broadcast_block();
  receiver_state& s = prepare(stereo);
  s.dc_blocking = dc_blocking;
  for (auto _ : st) {
    copy_block_unsigned(s.raw_block, input.data(), input.size());
    s.raw_length = static_cast<uint32_t>(input.size());
    rotate_and_decimate(s);
    benchmark::DoNotOptimize(demodulate_block(s));
    benchmark::DoNotOptimize(s.audio[0]);
    s.broadcast.event_count = 0;
  }
  set_items(st, BLOCK_BYTES);
  st.counters["state_bytes"] = static_cast<double>(sizeof(receiver_state));
  st.counters["audio_values"] = static_cast<double>(s.audio_length);
}

void BM_chain_broadcast_mono(benchmark::State& st) {
  run_chain(st, false, false);
}
void BM_chain_broadcast_stereo(benchmark::State& st) {
  run_chain(st, true, false);
}
void BM_chain_broadcast_stereo_dc(benchmark::State& st) {
  run_chain(st, true, true);
}

// The stages alone, on the baseband of one block (65536 pairs at 680 kHz);
// items are still input pairs at the capture rate, so the figures add up.
struct stage_input {
  std::vector<int32_t> baseband;  // 65536 pairs
  std::vector<float> multiplex;   // at 680 kHz
  std::vector<float> decimated;   // at 170 kHz
};

const stage_input& input() {
  static const stage_input in = [] {
    stage_input x;
    receiver_state& s = prepare(true);
    const std::vector<uint8_t> block = broadcast_block();
    copy_block_unsigned(s.raw_block, block.data(), block.size());
    s.raw_length = BLOCK_BYTES;
    rotate_and_decimate(s);
    x.baseband.assign(s.baseband, s.baseband + s.baseband_length);
    const size_t pairs = x.baseband.size() / 2;
    x.multiplex.resize(pairs);
    for (size_t k = 1; k < pairs; ++k) {
      const double ar = x.baseband[2 * k], aj = x.baseband[2 * k + 1];
      const double br = x.baseband[2 * k - 2], bj = x.baseband[2 * k - 1];
      x.multiplex[k] = static_cast<float>(exact_angle(aj * br - ar * bj, ar * br + aj * bj) *
                                          s.broadcast.angle_scale);
    }
    x.decimated.resize(pairs / 4 + 1);
    x.decimated.resize(
        run_fir_decimator(s.broadcast.decimator, x.multiplex.data(), pairs, x.decimated.data()));
    return x;
  }();
  return in;
}

void BM_stage_exact_angle(benchmark::State& st) {
  const std::vector<int32_t>& bb = input().baseband;
  std::vector<double> out(bb.size() / 2);
  for (auto _ : st) {
    constexpr size_t CHUNK = 8;
    for (size_t k = 1; k + CHUNK <= out.size(); k += CHUNK) {
      for (size_t j = 0; j < CHUNK; ++j) {
        const double ar = bb[2 * (k + j)], aj = bb[2 * (k + j) + 1];
        const double br = bb[2 * (k + j) - 2], bj = bb[2 * (k + j) - 1];
        out[k + j] = exact_angle(aj * br - ar * bj, ar * br + aj * bj);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_items(st, BLOCK_BYTES);
}

void BM_stage_decimator(benchmark::State& st) {
  receiver_state& s = prepare(true);
  const std::vector<float>& x = input().multiplex;
  std::vector<float> out(x.size() / 4 + 1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        run_fir_decimator(s.broadcast.decimator, x.data(), x.size(), out.data()));
  }
  set_items(st, BLOCK_BYTES);
  st.counters["taps"] = s.broadcast.decimator.taps;
}

void BM_stage_stereo_decoder(benchmark::State& st) {
  receiver_state& s = prepare(true);
  const std::vector<float>& x = input().decimated;
  std::vector<float> out(x.size());
  for (auto _ : st) decode_stereo(s.broadcast.decoder, x.data(), x.size(), out.data());
  benchmark::DoNotOptimize(out.data());
  set_items(st, BLOCK_BYTES);
}

void BM_stage_resampler(benchmark::State& st) {
  const bool two = st.range(0) == 2;
  receiver_state& s = prepare(two);
  const std::vector<float>& x = input().decimated;
  std::vector<float> a(resampler_capacity(s.broadcast.converter, x.size()));
  std::vector<float> b(a.size());
  for (auto _ : st) {
    benchmark::DoNotOptimize(run_resampler(s.broadcast.converter, x.data(),
                                           two ? x.data() : nullptr, x.size(), a.data(),
                                           two ? b.data() : nullptr));
  }
  set_items(st, BLOCK_BYTES);
  st.counters["taps"] = s.broadcast.converter.taps;
}

}  // namespace

BENCHMARK(BM_chain_broadcast_mono);
BENCHMARK(BM_chain_broadcast_stereo);
BENCHMARK(BM_chain_broadcast_stereo_dc);
BENCHMARK(BM_stage_exact_angle);
BENCHMARK(BM_stage_decimator);
BENCHMARK(BM_stage_stereo_decoder);
BENCHMARK(BM_stage_resampler)->Arg(1)->Arg(2);

BENCHMARK_MAIN();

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

#include "demodulators.h"
#include "dsp/broadcast.h"
#include "dsp/iq_bytes.h"
#include "receiver.h"
#include "settings.h"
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

receiver& state() {
  static std::unique_ptr<receiver> r = std::make_unique<receiver>();
  return *r;
}

// The state as the command line -B [-S] -f 100M leaves it, tuned.
receiver& prepare(bool stereo, bool dc_blocking = false) {
  receiver& r = state();
  receiver_settings& s = r.settings;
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
  s.dc_blocking = dc_blocking;
  plan_channel(s, 0);
  set_up_receiver(r);
  return r;
}

void set_items(benchmark::State& st, uint32_t bytes) {
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * (bytes / 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytes);
}

// What on_samples and the demodulation thread do to one block (no lock, no write).
void run_chain(benchmark::State& st, bool stereo, bool dc_blocking) {
  const std::vector<uint8_t> input = broadcast_block();
  receiver& r = prepare(stereo, dc_blocking);
  channel_state& c = r.channel;
  for (auto _ : st) {
    dsp::flip_top_bit(r.raw_block.data(), input.data(), input.size());
    r.raw_length = static_cast<uint32_t>(input.size());
    rotate_and_decimate(c, r.settings, r.raw_block.data(), r.raw_length);
    benchmark::DoNotOptimize(demodulate_block(c, r.settings));
    benchmark::DoNotOptimize(c.audio[0]);
    c.broadcast->event_count = 0;
  }
  set_items(st, BLOCK_BYTES);
  st.counters["channel_bytes"] =
      static_cast<double>(sizeof(channel_state) + sizeof(dsp::broadcast_receiver) +
                          c.broadcast->converter.table.size() * sizeof(float) +
                          c.baseband.size() * sizeof(int32_t) + c.audio.size() * sizeof(int16_t));
  st.counters["audio_values"] = static_cast<double>(c.audio_length);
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
    receiver& r = prepare(true);
    const std::vector<uint8_t> block = broadcast_block();
    dsp::flip_top_bit(r.raw_block.data(), block.data(), block.size());
    r.raw_length = BLOCK_BYTES;
    rotate_and_decimate(r.channel, r.settings, r.raw_block.data(), r.raw_length);
    x.baseband.assign(r.channel.baseband.begin(),
                      r.channel.baseband.begin() + r.channel.baseband_length);
    const dsp::broadcast_receiver& b = *r.channel.broadcast;
    const size_t pairs = x.baseband.size() / 2;
    x.multiplex.resize(pairs);
    for (size_t k = 1; k < pairs; ++k) {
      const double ar = x.baseband[2 * k], aj = x.baseband[2 * k + 1];
      const double br = x.baseband[2 * k - 2], bj = x.baseband[2 * k - 1];
      x.multiplex[k] = static_cast<float>(dsp::exact_angle(aj * br - ar * bj, ar * br + aj * bj) *
                                          b.angle_scale);
    }
    x.decimated.resize(pairs / 4 + 1);
    x.decimated.resize(dsp::run_fir_decimator(r.channel.broadcast->decimator, x.multiplex.data(),
                                              pairs, x.decimated.data()));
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
        out[k + j] = dsp::exact_angle(aj * br - ar * bj, ar * br + aj * bj);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_items(st, BLOCK_BYTES);
}

void BM_stage_decimator(benchmark::State& st) {
  dsp::broadcast_receiver& b = *prepare(true).channel.broadcast;
  const std::vector<float>& x = input().multiplex;
  std::vector<float> out(x.size() / 4 + 1);
  for (auto _ : st) {
    benchmark::DoNotOptimize(run_fir_decimator(b.decimator, x.data(), x.size(), out.data()));
  }
  set_items(st, BLOCK_BYTES);
  st.counters["taps"] = b.decimator.taps;
}

void BM_stage_stereo_decoder(benchmark::State& st) {
  dsp::broadcast_receiver& b = *prepare(true).channel.broadcast;
  const std::vector<float>& x = input().decimated;
  std::vector<float> out(x.size());
  for (auto _ : st) decode_stereo(b.decoder, x.data(), x.size(), out.data());
  benchmark::DoNotOptimize(out.data());
  set_items(st, BLOCK_BYTES);
}

void BM_stage_resampler(benchmark::State& st) {
  const bool two = st.range(0) == 2;
  dsp::broadcast_receiver& chain = *prepare(two).channel.broadcast;
  const std::vector<float>& x = input().decimated;
  std::vector<float> a(resampler_capacity(chain.converter, x.size()));
  std::vector<float> b(a.size());
  for (auto _ : st) {
    benchmark::DoNotOptimize(run_resampler(chain.converter, x.data(), two ? x.data() : nullptr,
                                           x.size(), a.data(), two ? b.data() : nullptr));
  }
  set_items(st, BLOCK_BYTES);
  st.counters["taps"] = chain.converter.taps;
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

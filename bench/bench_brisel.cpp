// Throughput of brisel's block chain on one core, in input pairs (I/Q samples)
// per second: the conversion of the radio's bytes, the rotation, the
// decimators, every demodulator and the post-filters, alone and as the chains
// the command line selects. A run on real time needs 1,008,000 pairs/s for the
// defaults and 1,360,000 for -W; the aim is 100 times that.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "demodulators.h"
#include "dsp/iq_bytes.h"
#include "dsp/sum_decimator.h"
#include "receiver.h"
#include "tuning.h"

namespace {

using namespace brisel;

constexpr uint32_t BLOCK_BYTES = 262144;  // the radio's transfer size

// An FM tone as the radio delivers it (signed bytes), a quarter of the capture
// rate below the tuned frequency as the tuning plan places the channel, with
// some noise so that the branches of the stages see realistic data.
std::vector<uint8_t> fm_block(double capture_rate, double deviation, double level) {
  std::vector<uint8_t> bytes(BLOCK_BYTES);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  double phase = 0.0;
  const double pi = std::acos(-1.0);
  for (uint32_t k = 0; k < BLOCK_BYTES / 2; ++k) {
    const double t = k / capture_rate;
    phase += 2 * pi * (deviation * std::sin(2 * pi * 1000.0 * t) - capture_rate / 4) / capture_rate;
    const double i = level * 127 * std::cos(phase) + noise(rng);
    const double q = level * 127 * std::sin(phase) + noise(rng);
    bytes[2 * k] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(i, -128.0, 127.0))));
    bytes[2 * k + 1] =
        static_cast<uint8_t>(static_cast<int8_t>(std::lround(std::clamp(q, -128.0, 127.0))));
  }
  return bytes;
}

// The one receiver of the benchmarks (allocated once).
receiver& state() {
  static std::unique_ptr<receiver> r = std::make_unique<receiver>();
  return *r;
}

struct chain {
  int32_t input_oversampling = 42;
  int32_t output_oversampling = 1;
  uint32_t sample_rate = 24000;  // after the multiplication by -o
  int32_t output_rate = -1;
  int32_t atan_math = ATAN_STD;
  bool fir = false;
  bool deemphasis = false;
  bool dc_blocking = false;
  int32_t level_scale = 1;
  demodulator_fn demodulator = demodulate_fm;
  double deviation = 5000;
};

receiver& prepare(const chain& c) {
  receiver& r = state();
  receiver_settings& s = r.settings;
  reset_receiver_state(s);
  s.input_oversampling = c.input_oversampling;
  s.output_oversampling = c.output_oversampling;
  s.sample_rate = c.sample_rate;
  s.output_rate = c.output_rate;
  s.atan_math = c.atan_math;
  s.use_fir = c.fir;
  s.deemphasis = c.deemphasis;
  s.dc_blocking = c.dc_blocking;
  s.level_scale = c.level_scale;
  s.demodulator = c.demodulator;
  s.squelch_delay = 20;
  s.channel_count = 1;
  s.deemphasis_divisor = deemphasis_divisor_for(s);
  set_up_receiver(r);
  return r;
}

void set_items(benchmark::State& st, uint32_t bytes) {
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * (bytes / 2));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytes);
}

// The whole work of the demodulation thread on one block, as on_samples and
// demod_thread do it (no lock, no write).
void run_chain(benchmark::State& st, const chain& c) {
  const double capture = static_cast<double>(c.input_oversampling) * c.sample_rate;
  const std::vector<uint8_t> input = fm_block(capture, c.deviation, 0.6);
  receiver& r = prepare(c);
  for (auto _ : st) {
    dsp::flip_top_bit(r.raw_block.data(), input.data(), input.size());
    r.raw_length = static_cast<uint32_t>(input.size());
    rotate_and_decimate(r.channel, r.settings, r.raw_block.data(), r.raw_length);
    benchmark::DoNotOptimize(demodulate_block(r.channel, r.settings));
    benchmark::DoNotOptimize(r.channel.audio[0]);
  }
  set_items(st, BLOCK_BYTES);
  // A channel's working memory: its record and buffers, nothing allocated per
  // block (the run's slot and settings come once per process).
  st.counters["channel_bytes"] =
      static_cast<double>(sizeof(channel_state) + r.channel.baseband.size() * sizeof(int32_t) +
                          r.channel.audio.size() * sizeof(int16_t));
}

void BM_chain_default_fm_std(benchmark::State& st) {
  run_chain(st, chain{});
}
void BM_chain_fm_fast(benchmark::State& st) {
  chain c;
  c.atan_math = ATAN_FAST;
  run_chain(st, c);
}
void BM_chain_fm_lut(benchmark::State& st) {
  chain c;
  c.atan_math = ATAN_LUT;
  run_chain(st, c);
}
void BM_chain_fir(benchmark::State& st) {
  chain c;
  c.fir = true;
  run_chain(st, c);
}
// -W: 170 kHz x 4 = 680 kHz demodulation rate, input oversampling 2, sum by 4,
// reduction to 32 kHz, de-emphasis, fast angles.
chain wide_chain() {
  chain c;
  c.input_oversampling = 2;
  c.output_oversampling = 4;
  c.sample_rate = 680000;
  c.output_rate = 32000;
  c.atan_math = ATAN_FAST;
  c.deemphasis = true;
  c.deviation = 75000;
  return c;
}
void BM_chain_wide_fm(benchmark::State& st) {
  run_chain(st, wide_chain());
}
void BM_chain_wide_fm_dc(benchmark::State& st) {
  chain c = wide_chain();
  c.dc_blocking = true;
  run_chain(st, c);
}
void BM_chain_am(benchmark::State& st) {
  chain c;
  c.demodulator = demodulate_am;
  c.level_scale = 6;
  run_chain(st, c);
}
void BM_chain_usb(benchmark::State& st) {
  chain c;
  c.demodulator = demodulate_usb;
  c.level_scale = 6;
  run_chain(st, c);
}
void BM_chain_lsb(benchmark::State& st) {
  chain c;
  c.demodulator = demodulate_lsb;
  c.level_scale = 6;
  run_chain(st, c);
}
void BM_chain_raw(benchmark::State& st) {
  chain c;
  c.demodulator = demodulate_raw;
  run_chain(st, c);
}

// Single stages over one block, for finding where the time goes.
void BM_stage_copy(benchmark::State& st) {
  const std::vector<uint8_t> input = fm_block(1008000, 5000, 0.6);
  receiver& r = prepare(chain{});
  for (auto _ : st) {
    dsp::flip_top_bit(r.raw_block.data(), input.data(), input.size());
    benchmark::DoNotOptimize(r.raw_block[0]);
  }
  set_items(st, BLOCK_BYTES);
}
void BM_stage_rotate(benchmark::State& st) {
  const std::vector<uint8_t> input = fm_block(1008000, 5000, 0.6);
  receiver& r = prepare(chain{});
  dsp::flip_top_bit(r.raw_block.data(), input.data(), input.size());
  for (auto _ : st) {
    dsp::rotate_quarter(r.raw_block.data(), BLOCK_BYTES);
    benchmark::DoNotOptimize(r.raw_block[0]);
  }
  set_items(st, BLOCK_BYTES);
}
void decimate_stage(benchmark::State& st, bool fir) {
  chain c;
  c.input_oversampling = static_cast<int32_t>(st.range(0));
  c.fir = fir;
  const std::vector<uint8_t> input = fm_block(1008000, 5000, 0.6);
  receiver& r = prepare(c);
  dsp::flip_top_bit(r.raw_block.data(), input.data(), input.size());
  for (auto _ : st) {
    dsp::run_sum_decimator(r.channel.decimator, r.raw_block.data(), BLOCK_BYTES,
                           r.channel.baseband.data());
    benchmark::DoNotOptimize(r.channel.baseband[0]);
  }
  set_items(st, BLOCK_BYTES);
}
void BM_stage_decimate_box(benchmark::State& st) {
  decimate_stage(st, false);
}
void BM_stage_decimate_fir(benchmark::State& st) {
  decimate_stage(st, true);
}

}  // namespace

BENCHMARK(BM_chain_default_fm_std);
BENCHMARK(BM_chain_fm_fast);
BENCHMARK(BM_chain_fm_lut);
BENCHMARK(BM_chain_fir);
BENCHMARK(BM_chain_wide_fm);
BENCHMARK(BM_chain_wide_fm_dc);
BENCHMARK(BM_chain_am);
BENCHMARK(BM_chain_usb);
BENCHMARK(BM_chain_lsb);
BENCHMARK(BM_chain_raw);
BENCHMARK(BM_stage_copy);
BENCHMARK(BM_stage_rotate);
BENCHMARK(BM_stage_decimate_box)->Arg(42)->Arg(11)->Arg(2);
BENCHMARK(BM_stage_decimate_fir)->Arg(42)->Arg(2);

BENCHMARK_MAIN();

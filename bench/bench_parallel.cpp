// brisel -P on the airband: 640 AM channels of 25 kHz from 118 to 133.975 MHz,
// one 20 MS/s capture, each channel's bank cut, demodulator and squelch, on one
// and on two threads, with FFT plans estimated or measured. "core_%" is the
// wall time the run takes for a second of signal, in per cent (on one thread:
// the share of one core it needs; on two: below 100 keeps up in real time);
// "per_channel_%" that figure divided by the channels.
#include <benchmark/benchmark.h>

#include <barrier>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "demodulators.h"
#include "dsp/channel_bank.h"
#include "parallel_channels.h"
#include "settings.h"

namespace {

constexpr size_t RADIO_BLOCK = 131072;  // I/Q pairs in one of the radio's transfers

std::vector<int8_t> noise_bytes(size_t pairs) {
  std::vector<int8_t> v(2 * pairs);
  uint32_t s = 1;
  for (int8_t& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<int8_t>(static_cast<int32_t>(s >> 24) / 8);  // a quiet band
  }
  return v;
}

struct airband {
  std::unique_ptr<brisel::receiver_settings> settings =
      std::make_unique<brisel::receiver_settings>();
  brisel::receiver_settings chain;
  brisel::capture_plan plan;
  dsp::bank_layout layout;
  std::vector<brisel::parallel_channel> channels;

  explicit airband(bool measure) {
    brisel::receiver_settings& s = *settings;
    brisel::reset_receiver_state(s);
    s.demodulator = brisel::demodulate_am;
    s.squelch_level = 30;
    for (uint32_t f = 118000000; f <= 133975000; f += 25000) s.channels[s.channel_count++] = f;
    plan = brisel::plan_parallel_capture(s);
    chain = brisel::chain_settings_for(s);
    dsp::design_bank_layout(layout, plan.capture_rate, measure);
    channels.resize(plan.channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
      brisel::design_parallel_channel(channels[i], layout, plan.offsets[i], plan.channels[i], chain,
                                      nullptr);
  }
};

// Arguments: threads, FFT plans measured (1) or estimated (0).
void BM_Airband(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  airband a(state.range(1) != 0);
  if (!a.plan.accepted || a.channels.size() != 640) {
    state.SkipWithError("the airband plan is not 640 channels");
    return;
  }
  dsp::front_end front;
  dsp::design_front_end(front, a.layout);
  dsp::spectrum_block block;
  dsp::make_spectrum_block(a.layout, block);
  const std::vector<int8_t> input = noise_bytes(RADIO_BLOCK);

  // Thread 0 (this one) runs the front end and the first share of the
  // channels; the others their shares, between two barriers per block.
  bool done = false;
  std::barrier<> start(threads), finish(threads);
  auto share = [&](int k) {
    const size_t n = a.channels.size();
    for (size_t i = n * k / threads; i < n * (k + 1) / threads; ++i)
      brisel::run_parallel_channel(a.channels[i], a.chain, block);
  };
  std::vector<std::thread> helpers;
  for (int k = 1; k < threads; ++k)
    helpers.emplace_back([&, k] {
      for (;;) {
        start.arrive_and_wait();
        if (done) return;
        share(k);
        finish.arrive_and_wait();
      }
    });
  for (auto _ : state) {
    size_t offset = 0;
    while (offset < RADIO_BLOCK) {
      bool ready = false;
      offset +=
          dsp::feed_front_end(front, input.data() + 2 * offset, RADIO_BLOCK - offset, block, ready);
      if (!ready) continue;
      start.arrive_and_wait();
      share(0);
      finish.arrive_and_wait();
    }
    for (auto& c : a.channels) c.audio.clear();  // the writer's part
  }
  done = true;
  start.arrive_and_wait();
  for (auto& t : helpers) t.join();
  const double seconds =
      static_cast<double>(RADIO_BLOCK) / static_cast<double>(a.plan.capture_rate);
  state.counters["core_%"] = benchmark::Counter(
      seconds / 100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["per_channel_%"] = benchmark::Counter(
      seconds * static_cast<double>(a.channels.size()) / 100,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Airband)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"threads", "measure"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Rate conversion: the converter alone on one core, in input samples (I/Q
// pairs) per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quenna/rate_converter.h"

namespace {

// One radio block (the library's 262144 bytes) of noise-like bytes per call.
void BM_ConverterAlone(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  std::vector<uint8_t> in(262144);
  uint32_t seed = 1;
  for (uint8_t& b : in) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  quenna::rate_converter c;
  quenna::reset_converter(c, factor);
  std::vector<uint8_t> out(quenna::converted_size_bound(c, in.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quenna::convert_block(c, in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size() / 2));
  state.counters["taps"] = static_cast<double>(c.taps.size());
}
// 8: 250 kS/s from 2 MS/s; 2: 1.024 MS/s from 2.048 MS/s; 7 and 80 for the shape of the cost.
BENCHMARK(BM_ConverterAlone)->Arg(8)->Arg(2)->Arg(7)->Arg(80)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// quenna's rate conversion: the plan and its trace lines for any client rate,
// and the converter over a fuzzed byte stream, once whole and once cut into
// fuzzed pieces. The output must never pass the size the server allocates for
// it and must not depend on how the radio's blocks split the stream.
//
// Input: a client rate (4 bytes), the convert flag, the factor (1..256), a seed
// for the piece sizes, then the stream.
#include "dsp/rate_converter.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quenna/rate_plan.h"

using namespace dsp;
using namespace quenna;

namespace {

void check_plan(uint32_t client_rate, bool convert) {
  const rate_plan plan = plan_rate(client_rate, convert);
  if (plan.accepted) {
    if (plan.radio_rate < (convert ? RADIO_MIN_RATE : 1) || plan.radio_rate > RADIO_MAX_RATE)
      __builtin_trap();
    if (plan.factor < 1 || plan.factor > MAX_DECIMATION) __builtin_trap();
    // The radio's rate is exactly factor times the client's: no drift.
    if (static_cast<uint64_t>(client_rate) * static_cast<uint64_t>(plan.factor) != plan.radio_rate)
      __builtin_trap();
  }
  const rate_messages m = describe_rate(client_rate, plan);
  if (m.trace.empty() || m.trace.back() != '\n') __builtin_trap();
  if (plan.accepted != m.refusal.empty()) __builtin_trap();
  if (!m.refusal.empty() && m.refusal.back() != '\n') __builtin_trap();
}

// Converts the stream in pieces, each into a buffer of exactly the bound the
// converter gives for it, so that ASan sees any write beyond it.
std::vector<uint8_t> convert_in_pieces(int factor, const std::vector<uint8_t>& stream,
                                       uint32_t seed) {
  rate_converter c;
  reset_converter(c, factor);
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at < stream.size()) {
    size_t piece = stream.size() - at;
    if (seed != 0) {
      seed = seed * 1664525u + 1013904223u;
      piece = std::min<size_t>(piece, (seed >> 16) % 97);  // empty pieces included
    }
    const size_t bound = converted_size_bound(c, piece);
    std::vector<uint8_t> buffer(bound);
    const size_t written = convert_block(c, stream.data() + at, piece, buffer.data());
    if (written > bound) __builtin_trap();
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(written));
    at += piece;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t client_rate = input.ConsumeIntegral<uint32_t>();
  const bool convert = input.ConsumeBool();
  check_plan(client_rate, convert);

  const int factor = input.ConsumeIntegralInRange<int>(1, MAX_DECIMATION);
  const uint32_t seed = input.ConsumeIntegral<uint32_t>() | 1u;
  const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

  const std::vector<uint8_t> whole = convert_in_pieces(factor, stream, 0);
  if (convert_in_pieces(factor, stream, seed) != whole) __builtin_trap();
  if (factor == 1) {
    // The radio's signed bytes become the clients' unsigned ones.
    if (whole.size() != stream.size()) __builtin_trap();
    for (size_t i = 0; i < whole.size(); ++i) {
      if (whole[i] != (stream[i] ^ 0x80)) __builtin_trap();
    }
  } else if (whole.size() > stream.size() / 2 / static_cast<size_t>(factor) * 2 + 2) {
    __builtin_trap();  // one pair out for every factor pairs in
  }
  return 0;
}

// The broadcast receiver (-B, -S, -e): its design for fuzzed rates, then
// the chain over fuzzed baseband, once whole and once cut into fuzzed blocks.
// The output must stay within the room the pipeline gives it and must not
// depend on how the radio's blocks split the stream.
//
// Input: the rates, factor, stereo flag and time constant, a seed for the
// block sizes, then baseband values as 16-bit pairs (the decimators never
// produce more than 32768 in magnitude).
#include "dsp/broadcast.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace dsp;

namespace {

// Large records (filter tables and work buffers): designed once per set of
// settings, since the design costs far more than a run; the state is plain
// data, so a copy starts a second stream exactly as a fresh design would.
broadcast_receiver designed;
broadcast_receiver whole_receiver;
broadcast_receiver split_receiver;

struct design_settings {
  int32_t input_rate, factor, output_rate, tau_us;
  bool stereo;
  bool operator==(const design_settings&) const = default;
};

bool design_once(const design_settings& d) {
  static bool have = false, accepted = false;
  static design_settings last{};
  if (!have || !(last == d)) {
    accepted =
        design_broadcast(designed, d.input_rate, d.factor, d.output_rate, d.stereo, d.tau_us);
    last = d;
    have = true;
  }
  return accepted;
}

std::vector<int16_t> run_in_blocks(broadcast_receiver& b, const std::vector<int32_t>& baseband,
                                   uint32_t seed) {
  std::vector<int16_t> out;
  const size_t pairs = baseband.size() / 2;
  size_t at = 0;
  while (at < pairs) {
    size_t block = pairs - at;
    if (seed != 0) {
      seed = seed * 1664525u + 1013904223u;
      block = std::min<size_t>(block, 1 + (seed >> 16) % 5000);  // across BROADCAST_CHUNK too
    }
    // Exactly the room the receiver is promised, so that ASan sees more.
    std::vector<int16_t> room(2 * block);
    const size_t written = run_broadcast(b, baseband.data() + 2 * at, block, room.data());
    if (written > room.size()) __builtin_trap();
    if (!b.stereo && written > block) __builtin_trap();
    out.insert(out.end(), room.begin(), room.begin() + static_cast<ptrdiff_t>(written));
    at += block;
    if (b.event_count < 0 || b.event_count > BROADCAST_MAX_EVENTS) __builtin_trap();
    // A decision, once made, is stereo or mono: it never goes back to unknown.
    for (int32_t e = 0; e < b.event_count; ++e) {
      if (b.events[e] != pilot_status::present && b.events[e] != pilot_status::absent)
        __builtin_trap();
    }
    b.event_count = 0;  // told once per block, as the pipeline does
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int32_t factor = input.ConsumeIntegralInRange<int32_t>(1, 20);
  // Mostly rates the design accepts, now and then anything at all.
  const int32_t input_rate = input.ConsumeBool()
                                 ? input.ConsumeIntegral<int32_t>()
                                 : factor * input.ConsumeIntegralInRange<int32_t>(100000, 270000);
  const int32_t output_rate = input.ConsumeBool()
                                  ? input.ConsumeIntegral<int32_t>()
                                  : input.ConsumeIntegralInRange<int32_t>(7000, 100000);
  const bool stereo = input.ConsumeBool();
  const int32_t tau_us =
      input.ConsumeBool() ? input.ConsumeIntegral<int32_t>() : (input.ConsumeBool() ? 50 : 75);
  const uint32_t seed = input.ConsumeIntegral<uint32_t>() | 1u;

  if (!design_once({input_rate, factor, output_rate, tau_us, stereo})) return 0;
  whole_receiver = designed;
  split_receiver = designed;

  // Repeated so that even short inputs pass through the filters' delays, and
  // the longest cross the receiver's passes of BROADCAST_CHUNK pairs.
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  std::vector<int32_t> baseband;
  if (bytes.size() >= 4) {
    const size_t values = std::min<size_t>(bytes.size() / 2 * 5, 2 * 6000) & ~size_t{1};
    baseband.resize(values);
    for (size_t i = 0; i < values; ++i) {
      int16_t v;
      std::memcpy(&v, bytes.data() + (2 * i) % (bytes.size() & ~size_t{1}), 2);
      baseband[i] = v;
    }
  }
  const std::vector<int16_t> whole = run_in_blocks(whole_receiver, baseband, 0);
  if (run_in_blocks(split_receiver, baseband, seed) != whole) __builtin_trap();
  return 0;
}

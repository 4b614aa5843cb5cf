// quenna's command reader without the socket: a client's byte stream, cut into
// receives of fuzzed sizes, assembled into frames and interpreted, with the
// radio calls checked as the reader would make them.
//
// Input: the stream from the front; from the back, whether rates are converted
// (-N) and the receive sizes (1..16 bytes, never more than the frame still
// needs).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quenna/commands.h"
#include "quenna/rate_plan.h"

using namespace quenna;

namespace {

// The codes that have a trace line; every other code is consumed silently.
bool known_code(uint8_t code) {
  return (code >= 0x01 && code <= 0x0D) || (code >= 0xB0 && code <= 0xB3);
}

void check_effect(const command_frame& frame, const command_effect& e, uint64_t& rf) {
  if (e.actions.size() > 2) __builtin_trap();
  if (known_code(frame.code) != !e.message.empty()) __builtin_trap();
  // A cut message would lose its line end and run into the next trace line.
  if (!e.message.empty() && e.message.back() != '\n') __builtin_trap();
  if (!e.warning.empty() && e.warning.back() != '\n') __builtin_trap();
  for (const radio_action& a : e.actions) {
    switch (a.call) {
      case radio_call::set_freq:
        rf = a.value;
        break;
      case radio_call::set_amp_enable:
        if (a.value > 0xFF) __builtin_trap();  // the radio takes one byte
        break;
      case radio_call::set_decimation:
        // The factor of the rate just set, within what the converter builds.
        if (&a == &e.actions.front() || (&a - 1)->call != radio_call::set_sample_rate)
          __builtin_trap();
        if (a.value < 1 || a.value > static_cast<uint64_t>(MAX_DECIMATION)) __builtin_trap();
        break;
      case radio_call::set_lna_gain:
      case radio_call::set_vga_gain:
      case radio_call::set_sample_rate:
        if (a.value > UINT32_MAX) __builtin_trap();  // the radio takes 32 bits
        break;
      case radio_call::set_if_freq: {
        // The local oscillator is the distance of RF and IF, never a wrapped
        // difference.
        const if_tuning t = plan_if_tuning(rf, a.value);
        if (t.lo_freq > std::max(rf, a.value)) __builtin_trap();
        if ((t.path == if_path::bypass) != (rf == a.value)) __builtin_trap();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool convert_rates = input.ConsumeBool();  // -N clears it
  frame_assembly frame;
  std::vector<uint8_t> stream;  // everything received, to check each frame against
  size_t frames = 0;
  uint64_t rf = 0;
  while (input.remaining_bytes() > 0) {
    const size_t want = input.ConsumeIntegralInRange<size_t>(1, 16);
    const size_t room = frame_remaining(frame);
    if (room == 0 || room > 5) __builtin_trap();
    const std::vector<uint8_t> got = input.ConsumeBytes<uint8_t>(std::min(want, room));
    if (got.empty()) break;
    std::memcpy(frame_space(frame), got.data(), got.size());
    stream.insert(stream.end(), got.begin(), got.end());
    if (!frame_received(frame, got.size())) continue;

    const command_frame f = take_frame(frame);
    // The frame is the stream's next five bytes: the code, then P big-endian.
    const uint8_t* raw = stream.data() + 5 * frames++;
    const uint32_t p =
        uint32_t{raw[1]} << 24 | uint32_t{raw[2]} << 16 | uint32_t{raw[3]} << 8 | uint32_t{raw[4]};
    if (f.code != raw[0] || f.param != p) __builtin_trap();
    if (frame_remaining(frame) != 5) __builtin_trap();
    check_effect(f, interpret_command(f, convert_rates), rf);
  }
  return 0;
}

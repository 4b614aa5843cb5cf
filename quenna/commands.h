// Client command frames: assembling them from the byte stream and mapping each
// code onto its trace message and the radio calls it stands for. Nothing here
// touches a socket or the radio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenna {

// 5 bytes on the wire: the code, then P as unsigned 32-bit big-endian.
struct command_frame {
  uint8_t code = 0;
  uint32_t param = 0;  // host order
};

// The radio settings a command can change, with the argument passed on.
enum class radio_call {
  set_freq,         // value: Hz
  set_sample_rate,  // value: samples per second
  set_amp_enable,   // value: 0 or 1 (any byte)
  set_lna_gain,     // value: dB
  set_vga_gain,     // value: dB
  set_if_freq,      // value: intermediate frequency, Hz
  // Not a library call: the factor the server decimates the radio's samples
  // by, applied only if the set_sample_rate just before it succeeded.
  set_decimation,
};

struct radio_action {
  radio_call call;
  uint64_t value;
  bool operator==(const radio_action&) const = default;
};

struct command_effect {
  std::string message;                // standard output; empty for unknown codes
  std::string warning;                // standard error; empty unless refused
  std::vector<radio_action> actions;  // in the order they are applied, at most two
};

extern const std::array<int, 6> gain_steps;

// convert_rates: a rate below what the radio delivers is captured at a
// multiple and decimated (see rate_converter.h); off with -N.
command_effect interpret_command(const command_frame& frame, bool convert_rates = true);

// Collects one frame over as many receives as the peer splits it into.
struct frame_assembly {
  std::array<uint8_t, 5> bytes{};  // five zero bytes at start
  size_t filled = 0;
};

// Where the next receive goes and how many bytes it may take.
inline uint8_t* frame_space(frame_assembly& a) {
  return a.bytes.data() + a.filled;
}
inline size_t frame_remaining(const frame_assembly& a) {
  return a.bytes.size() - a.filled;
}
// Counts received bytes; true once the frame is complete.
bool frame_received(frame_assembly& a, size_t count);
// Decodes the complete frame and starts the next one; the code byte is left as
// 0xFF as the reader has always done.
command_frame take_frame(frame_assembly& a);

// Explicit tuning for an intermediate frequency while keeping the RF frequency.
enum class if_path { bypass = 0, low_pass = 1, high_pass = 2 };  // libhackrf's rf_path_filter
struct if_tuning {
  uint64_t if_freq;
  uint64_t lo_freq;
  if_path path;
  bool operator==(const if_tuning&) const = default;
};
// RF below the IF: LO = IF - RF through the low-pass path; above it: LO = RF - IF
// through the high-pass path; RF equal to the IF: bypass (LO unused, 0). The
// library checks the IF and LO ranges itself.
if_tuning plan_if_tuning(uint64_t rf_freq, uint64_t if_freq);

}  // namespace quenna

/*
 * Turns a client's raw bytes into settings for the radio without touching either end itself. A
 * reader thread receives into a frame_assembly until five bytes are in, take_frame decodes them
 * and empties it, and interpret_command maps the result to trace text, a possible warning and an
 * ordered list of actions. The caller prints the texts and applies the actions. The frame
 * functions also serve the shared capture's reader, which interprets its commands elsewhere.
 * Splitting an RF frequency into IF and LO stands apart from this path.
 */
#include "commands.h"

#include <cstdarg>
#include <cstdio>

#include "rate_plan.h"
#include "settings.h"

namespace quenna {

// Indexed directly by P of command 0x0D, so reordering or resizing it changes what clients get.
const std::array<int, 6> gain_steps = {0, 8, 16, 24, 32, 40};

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 127 characters is cut, not overrun.
std::string format(const char* fmt, ...) {
  char text[128];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

}  // namespace

command_effect interpret_command(const command_frame& frame, bool convert_rates) {
  const uint32_t p = frame.param;
  // The trace has always printed P with %d: its signed view.
  const int sp = static_cast<int32_t>(p);
  command_effect e;
  switch (frame.code) {
    case 0x01:
      // Clients send 2.4 GHz as 2400000000: the frequency is unsigned.
      e.message = format("set freq %ld\n", static_cast<long>(p));
      // P cannot reach 7.25 GHz; below 1 MHz the radio would be tuned where it
      // receives nothing useful, so it stays where it is.
      if (!frequency_in_range(p)) {
        e.warning = "WARNING: " + outside_range_text(p) + "; the radio keeps its frequency.\n";
        break;
      }
      e.actions = {{radio_call::set_freq, p}};
      break;
    case 0x02: {
      // A refused rate leaves the radio as it is; the connection goes on.
      const rate_plan plan = plan_rate(p, convert_rates);
      rate_messages m = describe_rate(p, plan);
      e.message = std::move(m.trace);
      e.warning = std::move(m.refusal);
      if (plan.accepted) {
        // The rate must come before the factor, which depends on that call's success.
        e.actions = {{radio_call::set_sample_rate, plan.radio_rate},
                     {radio_call::set_decimation, static_cast<uint64_t>(plan.factor)}};
      }
      break;
    }
    case 0x03:
      e.message = format("set amp mode %d\n", sp);
      // Only the low byte is passed on: P = 256 becomes 0, though the trace shows 256.
      e.actions = {{radio_call::set_amp_enable, p & 0xFF}};
      break;
    case 0x04: {
      // Division drops the fraction: P = 165 gives 16 dB. P = 496 gives 49, which the next line
      // turns into 40.
      uint32_t g = p / 10;  // tenths of dB
      if (g > 42) g = 40;
      e.message = format("set lna gain %d\n", static_cast<int32_t>(g));
      e.actions = {{radio_call::set_lna_gain, g}};
      break;
    }
    case 0x05:
      // The frequency-correction command steers the amplifier and the VGA.
      if (p == 99) {
        e.message = format("set freq correction (%d) -> set tuner amp off \n", sp);
        e.actions = {{radio_call::set_amp_enable, 0}};
      } else if (p == 100) {
        e.message = format("set freq correction (%d) -> set tuner amp on \n", sp);
        e.actions = {{radio_call::set_amp_enable, 1}};
      } else if (p <= 62) {
        e.message = format("set freq correction -> set vga gain %d\n", sp);
        // P is unsigned, so a correction of -1 arrives as 4294967295 and is ignored, as are 63 to
        // 98.
        e.actions = {{radio_call::set_vga_gain, p}};
      } else {
        e.message = format("[ignored] set freq correction %d\n", sp);
      }
      break;
    case 0x06:
      // The stage is the high half and the gain the signed low half: 0x0001FFF6 reads as stage 1,
      // gain -10.
      e.message = format("[ignored] set if stage %d gain %d\n", static_cast<int>(p >> 16),
                         static_cast<int>(static_cast<int16_t>(p & 0xFFFF)));
      break;
    case 0x07:
      e.message = format("[ignored] set test mode %d\n", sp);
      break;
    case 0x08:
      e.message = format("[ignored] set agc mode %d\n", sp);
      break;
    case 0x09:
      e.message = format("[ignored] set direct sampling %d\n", sp);
      break;
    case 0x0A:
      e.message = format("[ignored] set offset tuning %d\n", sp);
      break;
    case 0x0B:
      e.message = format("[ignored] set rtl xtal %d\n", sp);
      break;
    case 0x0C:
      e.message = format("[ignored] set tuner xtal %d\n", sp);
      break;
    case 0x0D:
      e.message = format("set tuner gain by index %d\n", sp);
      // Index 3 sets both gains to 24 dB; 6 and above are traced but change nothing.
      if (p < gain_steps.size()) {
        const uint64_t g = static_cast<uint64_t>(gain_steps[p]);
        e.actions = {{radio_call::set_vga_gain, g}, {radio_call::set_lna_gain, g}};
      }
      break;
    case 0xB0:
      e.message = format("set tuner amp %d\n", sp);
      e.actions = {{radio_call::set_amp_enable, p & 0xFF}};
      break;
    case 0xB1:
      e.message = format("set tuner vga gain %d\n", sp);
      // P is whole dB here and is passed on uncapped, unlike 0x04.
      e.actions = {{radio_call::set_vga_gain, p}};
      break;
    case 0xB2:
      e.message = format("set tuner lna gain %d\n", sp);
      e.actions = {{radio_call::set_lna_gain, p}};
      break;
    case 0xB3:
      e.message = format("set intermediate freq %d\n", sp);
      e.actions = {{radio_call::set_if_freq, p}};
      break;
    default:  // consumed silently
      break;
  }
  return e;
}

// The count must not exceed frame_remaining, or that unsigned difference would wrap; the readers
// ensure this by limiting each receive to it.
bool frame_received(frame_assembly& a, size_t count) {
  a.filled += count;
  return a.filled >= a.bytes.size();
}

command_frame take_frame(frame_assembly& a) {
  command_frame f;
  f.code = a.bytes[0];
  // The bytes 01 05 F5 E1 00 give code 1 and P = 100000000, a tune to 100 MHz.
  f.param = (uint32_t{a.bytes[1]} << 24) | (uint32_t{a.bytes[2]} << 16) |
            (uint32_t{a.bytes[3]} << 8) | uint32_t{a.bytes[4]};
  a.bytes[0] = 0xFF;
  // Makes frame_remaining 5 again; otherwise the reader would decode the same frame endlessly.
  a.filled = 0;
  return f;
}

if_tuning plan_if_tuning(uint64_t rf_freq, uint64_t if_freq) {
  // Comparing first keeps the unsigned subtraction from wrapping: RF 100 MHz with IF 2500 MHz
  // gives LO 2400 MHz.
  if (rf_freq < if_freq) return {if_freq, if_freq - rf_freq, if_path::low_pass};
  if (rf_freq > if_freq) return {if_freq, rf_freq - if_freq, if_path::high_pass};
  return {if_freq, 0, if_path::bypass};
}

}  // namespace quenna

/*
 * Turns one command frame into a change to the caller's tuning and text for the logs. Frequency,
 * rate and gain codes can write t, codes that would alter the shared radio only yield an ignored
 * line, and the rest borrow their wording from interpret_command. Frequency and rate share one fit
 * test, whose inequality also yields the centre range quoted in the warning. No state is kept
 * between calls.
 */
#include "channel_commands.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace quenna {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[320];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

constexpr int32_t GAIN_BOUND_TENTHS = 1000;

// The farthest a centre may lie from the capture's at this rate:
// |offset| + rate / 2 <= 0.4 x capture rate.
int64_t reach(const capture_band& band, int64_t rate) {
  // Multiplying through by 20 keeps this in integers: a capture of 20,000,000 and a channel of
  // 2,048,000 give (160,000,000 - 20,480,000) / 20 = 6,976,000 Hz either way.
  return (8 * band.rate - 10 * rate) / 20;
}

std::string no_fit_text(const std::string& peer, const capture_band& band,
                        const channel_tuning& t) {
  const int64_t r = reach(band, t.rate);
  return format(
      "client %s: a channel of %lld Hz at %lld Hz does not fit in the usable band (centres %lld to "
      "%lld Hz at that rate): silence until a frequency that fits\n",
      peer.c_str(), static_cast<long long>(t.rate),
      static_cast<long long>(band.centre + t.centre_offset),
      static_cast<long long>(band.centre - r), static_cast<long long>(band.centre + r));
}

std::string gain_text(int32_t tenths) {
  // Division truncates toward zero, so -5 gives whole 0 and loses its sign, restored below as -0.5
  // dB; -125 keeps it in -12.
  const int32_t whole = tenths / 10, tenth = std::abs(tenths % 10);
  return format("%s%d.%d dB", tenths < 0 && whole == 0 ? "-" : "", whole, tenth);
}

// The message of the server's own table without its end of line.
std::string trace_of(const command_frame& frame) {
  // Only the wording is used; its line end goes because callers put it inside a line of their own.
  std::string m = interpret_command(frame).message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

channel_tuning first_tuning(const capture_band& band) {
  channel_tuning t;
  // A capture of 2,400,000 gives 1,920,000, which at offset 0 exactly meets the limit in
  // channel_fits.
  t.rate = std::min<int64_t>(2048000, max_channel_rate(band));
  return t;
}

int64_t max_channel_rate(const capture_band& band) {
  return band.rate * 8 / 10;
}

bool channel_fits(const capture_band& band, const channel_tuning& t) {
  if (band.rate <= 0 || t.rate <= 0) return false;
  return 10 * (2 * std::llabs(t.centre_offset) + t.rate) <= 8 * band.rate;
}

channel_effect interpret_channel_command(const command_frame& frame, const capture_band& band,
                                         const std::string& peer, channel_tuning& t) {
  const uint32_t p = frame.param;
  const int32_t sp = static_cast<int32_t>(p);
  const char* who = peer.c_str();
  channel_effect e;
  switch (frame.code) {
    case 0x01:
      e.message = format("client %s: set freq %lu\n", who, static_cast<unsigned long>(p));
      // Widened before subtracting, so a frequency below the centre gives a negative offset
      // instead of wrapping.
      t.centre_offset = static_cast<int64_t>(p) - band.centre;
      e.changed = true;
      if (!channel_fits(band, t)) e.warning = no_fit_text(peer, band, t);
      break;
    case 0x02: {
      e.message = format("client %s: set sample rate %lu\n", who, static_cast<unsigned long>(p));
      const int64_t top = max_channel_rate(band);
      // A refusal leaves t and changed alone; an accepted rate may still not fit at the kept
      // offset.
      if (p < 1000 || p > top) {
        e.warning = format(
            "client %s: sample rate %lu Hz refused: a channel takes 1000 to %lld Hz (0.8 x the "
            "capture's %lld); it keeps %lld Hz\n",
            who, static_cast<unsigned long>(p), static_cast<long long>(top),
            static_cast<long long>(band.rate), static_cast<long long>(t.rate));
        break;
      }
      t.rate = p;
      e.changed = true;
      if (!channel_fits(band, t)) e.warning = no_fit_text(peer, band, t);
      break;
    }
    case 0x04:
      // The parameter's bits are read as signed: 0xFFFFFFCE is -50, or -5.0 dB. Clamping first
      // makes the log show the gain stored.
      t.gain_tenths = std::clamp(sp, -GAIN_BOUND_TENTHS, GAIN_BOUND_TENTHS);
      e.message = format("client %s: set channel gain %s\n", who, gain_text(t.gain_tenths).c_str());
      e.changed = true;
      break;
    case 0x0D:
      // Compared unsigned, so a huge index cannot pass as a negative one.
      if (p < gain_steps.size()) {
        t.gain_tenths = gain_steps[p] * 10;
        e.message = format("client %s: set channel gain by index %d: %s\n", who, sp,
                           gain_text(t.gain_tenths).c_str());
        e.changed = true;
      } else {
        e.message = format("client %s: [ignored] set tuner gain by index %d\n", who, sp);
      }
      break;
    case 0x03:
    case 0x05:
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xB3:
      // Each would change the radio that every client shares.
      e.message = format("client %s: [ignored] %s: the radio keeps the operator's settings\n", who,
                         trace_of(frame).c_str());
      break;
    default: {
      // The codes the server never acted on keep their "[ignored]" trace;
      // unknown ones are consumed silently.
      const std::string trace = trace_of(frame);
      if (!trace.empty()) e.message = format("client %s: %s\n", who, trace.c_str());
      break;
    }
  }
  return e;
}

}  // namespace quenna

// The live page's control messages, straight from the network: whatever a
// page sends is either a control whose values are in range, or a refusal
// with a reason; and an accepted control leaves a listening state whose
// channel fits the capture's usable band.
//
// Input: one WebSocket text message.
#include "quenna/web_control.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quenna::control_reading r = quenna::read_control(text);
  if (r.ok != r.refusal.empty()) __builtin_trap();
  if (!r.ok) {
    // The refusal goes back to the page as JSON, whatever bytes it echoes.
    if (quenna::error_json(r.refusal).empty()) __builtin_trap();
    return 0;
  }
  const quenna::control_message& m = r.message;
  if (m.squelch && !(*m.squelch >= -150 && *m.squelch <= 0)) __builtin_trap();
  const quenna::capture_band band{100000000, 20000000};
  quenna::listening_state s;
  // As a listen first, then as the control itself on that state.
  quenna::control_message listen = m;
  listen.kind = quenna::control_kind::listen;
  if (m.kind != quenna::control_kind::listen)
    listen.bandwidth = 12500, listen.mode = dsp::listen_mode::nbfm;
  if (m.kind != quenna::control_kind::listen && m.kind != quenna::control_kind::tune)
    listen.frequency = 100000000;
  quenna::apply_control(s, listen, band);
  if (quenna::apply_control(s, m, band).empty() && s.on) {
    const dsp::listen_mode_info& info = dsp::mode_info(s.mode);
    if (s.bandwidth < info.min_bandwidth || s.bandwidth > info.max_bandwidth) __builtin_trap();
    const dsp::listener_plan p = dsp::plan_listener(s.mode, s.bandwidth);
    if (!dsp::channel_fits(band.rate, s.frequency - band.centre, p.channel_rate)) __builtin_trap();
    if (quenna::listening_json(s).empty()) __builtin_trap();
  }
  return 0;
}

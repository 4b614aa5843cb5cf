// The live page's text messages: the controls a page sends (checked strictly:
// exactly the keys of their type, these types, values in range), and the
// state messages the server sends, as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_member.h"
#include "channel_commands.h"
#include "dsp/listener_demodulator.h"

namespace quenna {

// The largest message a page may send; a longer one closes that page.
constexpr size_t CONTROL_MAX_BYTES = 4096;

enum class control_kind { listen, tune, mode, bandwidth, squelch, stop };

struct control_message {
  control_kind kind = control_kind::stop;
  int64_t frequency = 0;                           // listen, tune
  dsp::listen_mode mode = dsp::listen_mode::nbfm;  // listen, mode
  int32_t bandwidth = 0;                           // listen, bandwidth
  std::optional<double> squelch;                   // listen, squelch; none: open
};

// The message, or (ok false) the refusal's text for the page and the log.
struct control_reading {
  bool ok = false;
  control_message message;
  std::string refusal;
};
control_reading read_control(std::string_view text);

// What a page listens to.
struct listening_state {
  bool on = false;
  int64_t frequency = 0;
  dsp::listen_mode mode = dsp::listen_mode::nbfm;
  int32_t bandwidth = 0;
  std::optional<double> squelch;
};

// Applies a control to the state: "" when taken, else the refusal (the state
// unchanged). The channel must fit the usable band of the capture. A mode
// whose range does not hold the bandwidth takes the mode's default one.
std::string apply_control(listening_state& s, const control_message& m, const capture_band& band);

std::string listening_json(const listening_state& s);
std::string error_json(std::string_view message);

struct status_figures {
  int64_t centre = 0, rate = 0;
  int lna = 0, vga = 0, amp = 0;
  uint64_t blocks_dropped = 0;
  double cpu = 0;  // percent of one core
};
std::string status_json(const status_figures& f);
std::string channels_json(const std::vector<member_summary>& members);

}  // namespace quenna

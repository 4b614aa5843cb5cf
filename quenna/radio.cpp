// The server's radio calls, through the radio layer.
#include "radio.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "log.h"
#include "radio/hardware_limits.h"
#include "rate_plan.h"
#include "session.h"

namespace quenna {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// The operator's -s, converted or passed on as a client's rate is.
std::string configure_rate(radio_state& r, int32_t sample_rate) {
  const uint32_t asked = static_cast<uint32_t>(sample_rate);
  const rate_plan plan = plan_rate(asked, r.conversion.enabled);
  if (!plan.accepted) return describe_rate(asked, plan).refusal;
  const int result = r.source.set_sample_rate(plan.radio_rate);
  if (result != radio::SUCCESS) {
    return format("The radio refused sample rate %u Hz: %s (%d).\n",
                  static_cast<unsigned>(plan.radio_rate), radio::error_name(result), result);
  }
  use_rate(r.conversion, plan.radio_rate, plan.factor);
  // Said once: the settings are applied again after every connection.
  if (!r.rate_reported && plan.factor > 1) log_out_text(describe_rate(asked, plan).trace);
  r.rate_reported = true;
  return {};
}

std::string configure_gains(radio::iq_source& src, int32_t gain) {
  if (gain == 0) {
    int result = src.set_lna_gain(24);
    if (result == radio::SUCCESS) result = src.set_vga_gain(24);
    if (result != radio::SUCCESS) {
      return format("The radio refused its default gains: %s (%d).\n", radio::error_name(result),
                    result);
    }
  }
  const int amp = src.set_amp_enable(radio::AMP_ON);
  if (amp != radio::SUCCESS) {
    return format("The radio refused to switch its amplifier on: %s (%d).\n",
                  radio::error_name(amp), amp);
  }
  if (gain == 0) return {};
  // Tenths of dB passed on unchanged, as the server has always done.
  const int lna = src.set_lna_gain(static_cast<uint32_t>(gain));
  const int vga = src.set_vga_gain(static_cast<uint32_t>(gain));
  if (lna == radio::SUCCESS && vga == radio::SUCCESS) return {};
  std::string text = gain_refusal_text(gain, lna != 0 ? radio::error_name(lna) : nullptr,
                                       vga != 0 ? radio::error_name(vga) : nullptr);
  // The same words as a client's refused gain, but here it ends the start-up.
  constexpr std::string_view warning = "WARNING: ";
  if (text.starts_with(warning)) text.erase(0, warning.size());
  return text;
}

// Stops the stream and closes the radio, saying what failed; false when
// neither the stop nor the close worked, so a callback may still run.
bool stop_and_close(radio_state& r) {
  if (!r.source.is_open()) return true;
  bool stopped = true;
  if (std::exchange(r.streaming, false)) {
    const int result = r.source.stop();
    if (result != radio::SUCCESS) {
      log_err("%s", failure_text({"hackrf_stop_rx()", result}).c_str());
      stopped = false;
    }
  }
  const int result = r.source.close();
  if (result != radio::SUCCESS) log_err("%s", failure_text({"hackrf_close()", result}).c_str());
  return stopped || result == radio::SUCCESS;
}

}  // namespace

std::string failure_text(const radio_failure& f) {
  return format("%s failed: %s (%d)\n", f.what, radio::error_name(f.code), f.code);
}

int radio_list_devices() {
  return radio::print_hackrf_listing(stdout, stderr);
}

int radio_open_and_report(radio_state& r, const server_settings& s) {
  std::lock_guard lock(r.lock);
  r.source.start_library();  // a library that fails to start shows in the open
  std::string refusal;
  if (r.source.open(s.device, refusal) == radio::NO_MATCH) {
    log_err("%s", refusal.c_str());
    return 1;
  }
  if (!r.source.is_open()) {
    log_err("Failed to open hackrf device #%d.\n", r.source.chosen_index());
    return 1;
  }
  uint8_t board_id = 0xFF;
  int result = r.source.read_board_id(board_id);
  if (result != 0) {
    log_err("hackrf_board_id_read() failed: %s (%d)\n", radio::error_name(result), result);
    return 1;
  }
  std::string version;
  result = r.source.read_firmware(version);
  if (result != 0) {
    log_err("hackrf_version_string_read() failed: %s (%d)\n", radio::error_name(result), result);
    return 1;
  }
  log_out("Using HackRF %s with firmware %s\n", r.source.board_name(board_id), version.c_str());
  return 0;
}

std::string radio_configure(radio_state& r, const server_settings& s) {
  std::lock_guard lock(r.lock);
  if (!r.source.is_open()) return "No radio to configure.\n";
  if (std::string refused = configure_rate(r, s.sample_rate); !refused.empty()) return refused;
  const uint64_t freq = static_cast<uint64_t>(s.frequency);
  r.current_rf = freq;
  const int result = r.source.set_frequency(freq);
  if (result != radio::SUCCESS) {
    return format("The radio refused frequency %lld Hz: %s (%d).\n",
                  static_cast<long long>(s.frequency), radio::error_name(result), result);
  }
  log_err("Tuned to %ld Hz.\n", static_cast<long>(s.frequency));
  return configure_gains(r.source, s.gain);
}

radio_failure radio_start_stream(radio_state& r, session& s) {
  std::lock_guard lock(r.lock);
  // The layer hands each block over on the library's thread; the session
  // outlives the stream (the listener stops it before the session goes).
  const int result = r.source.start([&s](const radio::iq_block& block) {
    receive_block(s, block.bytes, block.length);
    return 0;  // a non-zero result would end the stream
  });
  if (result != radio::SUCCESS) return {"hackrf_start_rx()", result};
  r.streaming = true;
  return {};
}

radio_failure radio_start_shared_stream(radio_state& r,
                                        std::function<void(const uint8_t*, size_t)> deliver) {
  std::lock_guard lock(r.lock);
  const int result = r.source.start([deliver = std::move(deliver)](const radio::iq_block& block) {
    deliver(block.bytes, block.length);
    return 0;
  });
  if (result != radio::SUCCESS) return {"hackrf_start_rx()", result};
  r.streaming = true;
  return {};
}

reopen_result radio_reopen(radio_state& r) {
  std::lock_guard lock(r.lock);
  reopen_result result;
  result.stream_over = stop_and_close(r);
  if (r.closed_for_good) return result;
  // Nothing is open now: the pause, init and the open of the chosen radio.
  const int opened = r.source.reopen();
  if (opened != radio::SUCCESS || !r.source.is_open()) {
    result.failure = {"Reopening the radio", opened};
  }
  return result;
}

radio_failure radio_try_stream(radio_state& r) {
  std::lock_guard lock(r.lock);
  int result = r.source.start([](const radio::iq_block&) { return 0; });
  if (result != radio::SUCCESS) return {"hackrf_start_rx()", result};
  r.streaming = true;
  result = r.source.stop();
  if (result != radio::SUCCESS) return {"hackrf_stop_rx()", result};  // stopped with the close
  r.streaming = false;
  return {};
}

void radio_apply(radio_state& r, const std::vector<radio_action>& actions) {
  std::lock_guard lock(r.lock);
  radio::iq_source& src = r.source;
  if (!src.is_open()) return;
  uint64_t rate_taken = 0;  // the rate just set, if the radio took it
  for (const radio_action& a : actions) {
    switch (a.call) {
      case radio_call::set_freq:
        r.current_rf = a.value;
        src.set_frequency(a.value);
        break;
      case radio_call::set_sample_rate:
        rate_taken = src.set_sample_rate(static_cast<double>(a.value)) >= 0 ? a.value : 0;
        break;
      case radio_call::set_decimation:
        // A rate the radio did not take leaves the conversion as it was.
        if (rate_taken > 0) {
          use_rate(r.conversion, static_cast<uint32_t>(rate_taken), static_cast<int>(a.value));
        }
        break;
      case radio_call::set_amp_enable:
        src.set_amp_enable(static_cast<uint8_t>(a.value));
        break;
      case radio_call::set_lna_gain:
        src.set_lna_gain(static_cast<uint32_t>(a.value));
        break;
      case radio_call::set_vga_gain:
        src.set_vga_gain(static_cast<uint32_t>(a.value));
        break;
      case radio_call::set_if_freq: {
        // This library has no hackrf_set_if_freq: tune explicitly instead.
        const if_tuning t = plan_if_tuning(r.current_rf, a.value);
        src.set_frequency_explicit(t.if_freq, t.lo_freq, static_cast<radio::rf_path>(t.path));
        break;
      }
    }
  }
}

void radio_close(radio_state& r) {
  std::lock_guard lock(r.lock);
  r.closed_for_good = true;
  stop_and_close(r);
}

}  // namespace quenna

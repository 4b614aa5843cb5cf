// The one file of the server that calls libhackrf.
#include "radio.h"

#include <libhackrf/hackrf.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "device_choice.h"
#include "log.h"
#include "rate_converter.h"
#include "sample_queue.h"
#include "session.h"

namespace quenna {

namespace {

const char* error_name(int r) {
  return hackrf_error_name(static_cast<hackrf_error>(r));
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// The library's thread hands each transfer to the session the stream was
// started for. A non-zero result would end the stream, so it is always 0.
int on_samples(hackrf_transfer* transfer) {
  receive_block(*static_cast<session*>(transfer->rx_ctx), transfer->buffer,
                transferred_bytes(transfer->valid_length, transfer->buffer_length));
  return 0;
}

int on_trial_samples(hackrf_transfer*) {
  return 0;
}

// The serial numbers of a list; the library leaves one null when it could
// not read it.
std::vector<std::string> serials_of(const hackrf_device_list_t* list) {
  std::vector<std::string> serials;
  for (int i = 0; list && i < list->devicecount; ++i) {
    const char* serial = list->serial_numbers[i];
    serials.emplace_back(serial ? serial : "");
  }
  return serials;
}

int open_by_index(int index, hackrf_device** dev) {
  hackrf_device_list_t* list = hackrf_device_list();
  if (!list) return HACKRF_ERROR_NOT_FOUND;
  const int result = hackrf_device_list_open(list, index, dev);
  hackrf_device_list_free(list);
  return result;
}

// Opens the chosen radio; the library is initialised. The result of the open.
radio_failure open_chosen(const radio_state& r, hackrf_device** dev) {
  if (!r.chosen) {
    const int result = hackrf_open(dev);
    if (result != HACKRF_SUCCESS || !*dev) return {"hackrf_open", result};
  } else if (!r.chosen_serial.empty()) {
    const int result = hackrf_open_by_serial(r.chosen_serial.c_str(), dev);
    if (result != HACKRF_SUCCESS || !*dev) return {"hackrf_open_by_serial", result};
  } else {
    const int result = open_by_index(r.chosen_index, dev);
    if (result != HACKRF_SUCCESS || !*dev) return {"hackrf_device_list_open", result};
  }
  return {};
}

// Finds the radio -d names and opens it through the list (dev stays null if
// that fails); false, after its message, when no radio matches.
bool open_named_radio(radio_state& r, const std::string& wanted, hackrf_device** dev) {
  hackrf_device_list_t* list = hackrf_device_list();
  const std::vector<std::string> serials = serials_of(list);
  const device_choice c = choose_device(wanted, serials);
  if (c.index >= 0) {
    r.chosen = true;
    r.chosen_index = c.index;
    r.chosen_serial = serials[static_cast<size_t>(c.index)];
    hackrf_device_list_open(list, c.index, dev);
  }
  if (list) hackrf_device_list_free(list);
  if (c.index < 0) log_err("%s", c.message.c_str());
  return c.index >= 0;
}

// The operator's -s, converted or passed on as a client's rate is.
std::string configure_rate(radio_state& r, hackrf_device* dev, int32_t sample_rate) {
  const uint32_t asked = static_cast<uint32_t>(sample_rate);
  const rate_plan plan = plan_rate(asked, r.conversion.enabled);
  if (!plan.accepted) return describe_rate(asked, plan).refusal;
  const int result = hackrf_set_sample_rate(dev, plan.radio_rate);
  if (result != HACKRF_SUCCESS) {
    return format("The radio refused sample rate %u Hz: %s (%d).\n",
                  static_cast<unsigned>(plan.radio_rate), error_name(result), result);
  }
  use_rate(r.conversion, plan.radio_rate, plan.factor);
  // Said once: the settings are applied again after every connection.
  if (!r.rate_reported && plan.factor > 1) log_out_text(describe_rate(asked, plan).trace);
  r.rate_reported = true;
  return {};
}

std::string configure_gains(hackrf_device* dev, int32_t gain) {
  if (gain == 0) {
    int result = hackrf_set_lna_gain(dev, 24);
    if (result == HACKRF_SUCCESS) result = hackrf_set_vga_gain(dev, 24);
    if (result != HACKRF_SUCCESS)
      return format("The radio refused its default gains: %s (%d).\n", error_name(result), result);
  }
  const int amp = hackrf_set_amp_enable(dev, 1);
  if (amp != HACKRF_SUCCESS) {
    return format("The radio refused to switch its amplifier on: %s (%d).\n", error_name(amp), amp);
  }
  if (gain == 0) return {};
  // Tenths of dB passed on unchanged, as the server has always done.
  const int lna = hackrf_set_lna_gain(dev, static_cast<uint32_t>(gain));
  const int vga = hackrf_set_vga_gain(dev, static_cast<uint32_t>(gain));
  if (lna == HACKRF_SUCCESS && vga == HACKRF_SUCCESS) return {};
  std::string text = gain_refusal_text(gain, lna != 0 ? error_name(lna) : nullptr,
                                       vga != 0 ? error_name(vga) : nullptr);
  // The same words as a client's refused gain, but here it ends the start-up.
  constexpr std::string_view warning = "WARNING: ";
  if (text.starts_with(warning)) text.erase(0, warning.size());
  return text;
}

// Stops and closes the handle, saying what failed; false when neither the
// stop nor the close worked, so a callback may still run. Whatever the close
// answered, the handle is gone: the library frees it either way.
bool close_handle(radio_state& r) {
  hackrf_device* dev = std::exchange(r.handle, nullptr);
  if (!dev) return true;
  bool stopped = true;
  if (std::exchange(r.streaming, false)) {
    const int result = hackrf_stop_rx(dev);
    if (result != HACKRF_SUCCESS) {
      log_err("%s", failure_text({"hackrf_stop_rx", result}).c_str());
      stopped = false;
    }
  }
  const int result = hackrf_close(dev);
  if (result != HACKRF_SUCCESS) log_err("%s", failure_text({"hackrf_close", result}).c_str());
  return stopped || result == HACKRF_SUCCESS;
}

}  // namespace

std::string failure_text(const radio_failure& f) {
  return format("%s() failed: %s (%d)\n", f.call, error_name(f.code), f.code);
}

int radio_list_devices() {
  hackrf_init();
  std::vector<listed_radio> radios;
  hackrf_device_list_t* list = hackrf_device_list();
  for (int i = 0; list && i < list->devicecount; ++i) {
    const char* serial = list->serial_numbers[i];
    radios.push_back({serial ? serial : "", hackrf_usb_board_id_name(list->usb_board_ids[i])});
  }
  if (list) hackrf_device_list_free(list);
  hackrf_exit();
  if (radios.empty()) std::fputs("No HackRF found.\n", stderr);
  std::fputs(device_list_text(radios).c_str(), stdout);
  return 0;
}

int radio_open_and_report(radio_state& r, const server_settings& s) {
  std::lock_guard lock(r.lock);
  hackrf_init();
  hackrf_device* dev = nullptr;
  if (s.device.empty()) {
    open_chosen(r, &dev);
  } else if (!open_named_radio(r, s.device, &dev)) {
    return 1;
  }
  r.handle = dev;
  if (!dev) {
    log_err("Failed to open hackrf device #%d.\n", r.chosen ? r.chosen_index : 0);
    return 1;
  }
  uint8_t board_id = 0xFF;
  int result = hackrf_board_id_read(dev, &board_id);
  if (result != 0) {
    log_err("hackrf_board_id_read() failed: %s (%d)\n", error_name(result), result);
    return 1;
  }
  char version[256] = {};
  result = hackrf_version_string_read(dev, version, 255);
  if (result != 0) {
    log_err("hackrf_version_string_read() failed: %s (%d)\n", error_name(result), result);
    return 1;
  }
  log_out("Using HackRF %s with firmware %s\n",
          hackrf_board_id_name(static_cast<hackrf_board_id>(board_id)), version);
  return 0;
}

std::string radio_configure(radio_state& r, const server_settings& s) {
  std::lock_guard lock(r.lock);
  hackrf_device* dev = r.handle;
  if (!dev) return "No radio to configure.\n";
  if (std::string refused = configure_rate(r, dev, s.sample_rate); !refused.empty()) return refused;
  const uint64_t freq = static_cast<uint64_t>(s.frequency);
  r.current_rf = freq;
  const int result = hackrf_set_freq(dev, freq);
  if (result != HACKRF_SUCCESS) {
    return format("The radio refused frequency %lld Hz: %s (%d).\n",
                  static_cast<long long>(s.frequency), error_name(result), result);
  }
  log_err("Tuned to %ld Hz.\n", static_cast<long>(s.frequency));
  return configure_gains(dev, s.gain);
}

radio_failure radio_start_stream(radio_state& r, session& s) {
  std::lock_guard lock(r.lock);
  if (!r.handle) return {"hackrf_open", HACKRF_ERROR_NOT_FOUND};
  const int result = hackrf_start_rx(r.handle, on_samples, &s);
  if (result != HACKRF_SUCCESS) return {"hackrf_start_rx", result};
  r.streaming = true;
  return {};
}

reopen_result radio_reopen(radio_state& r) {
  std::lock_guard lock(r.lock);
  reopen_result result;
  result.stream_over = close_handle(r);
  if (r.closed_for_good) return result;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hackrf_init();
  hackrf_device* fresh = nullptr;
  result.failure = open_chosen(r, &fresh);
  r.handle = result.failure ? nullptr : fresh;
  return result;
}

radio_failure radio_try_stream(radio_state& r) {
  std::lock_guard lock(r.lock);
  if (!r.handle) return {"hackrf_open", HACKRF_ERROR_NOT_FOUND};
  int result = hackrf_start_rx(r.handle, on_trial_samples, nullptr);
  if (result != HACKRF_SUCCESS) return {"hackrf_start_rx", result};
  result = hackrf_stop_rx(r.handle);
  if (result != HACKRF_SUCCESS) {
    r.streaming = true;  // stopped again with the close
    return {"hackrf_stop_rx", result};
  }
  return {};
}

void radio_apply(radio_state& r, const std::vector<radio_action>& actions) {
  std::lock_guard lock(r.lock);
  hackrf_device* dev = r.handle;
  if (!dev) return;
  uint64_t rate_taken = 0;  // the rate just set, if the radio took it
  for (const radio_action& a : actions) {
    switch (a.call) {
      case radio_call::set_freq:
        r.current_rf = a.value;
        hackrf_set_freq(dev, a.value);
        break;
      case radio_call::set_sample_rate:
        rate_taken = hackrf_set_sample_rate(dev, static_cast<double>(a.value)) >= 0 ? a.value : 0;
        break;
      case radio_call::set_decimation:
        // A rate the radio did not take leaves the conversion as it was.
        if (rate_taken > 0) {
          use_rate(r.conversion, static_cast<uint32_t>(rate_taken), static_cast<int>(a.value));
        }
        break;
      case radio_call::set_amp_enable:
        hackrf_set_amp_enable(dev, static_cast<uint8_t>(a.value));
        break;
      case radio_call::set_lna_gain:
        hackrf_set_lna_gain(dev, static_cast<uint32_t>(a.value));
        break;
      case radio_call::set_vga_gain:
        hackrf_set_vga_gain(dev, static_cast<uint32_t>(a.value));
        break;
      case radio_call::set_if_freq: {
        // This library has no hackrf_set_if_freq: tune explicitly instead.
        const if_tuning t = plan_if_tuning(r.current_rf, a.value);
        hackrf_set_freq_explicit(dev, t.if_freq, t.lo_freq, static_cast<rf_path_filter>(t.path));
        break;
      }
    }
  }
}

void radio_close(radio_state& r) {
  std::lock_guard lock(r.lock);
  r.closed_for_good = true;
  close_handle(r);
}

}  // namespace quenna

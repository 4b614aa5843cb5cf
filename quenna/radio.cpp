// The one file of the server that calls libhackrf.
#include "radio.h"

#include <libhackrf/hackrf.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "conversion.h"
#include "device_choice.h"
#include "log.h"
#include "rate_plan.h"
#include "server_state.h"

namespace quenna {

namespace {

std::atomic<hackrf_device*> radio{nullptr};
// Shared: calls on the current handle. Exclusive: closing and reopening it.
std::shared_mutex radio_lock;
// The RF frequency last asked for (-f or command 0x01); command 0xB3 keeps it.
std::atomic<uint64_t> current_rf{0};
// Set by radio_close at shutdown, under radio_lock: no reset opens it again.
bool closed_for_good = false;
// A reset has opened a fresh handle that has not had the operator's settings.
std::atomic<bool> reopened{false};

// The radio -d chose, fixed at start-up before any other thread runs: every
// reopen asks for it by serial number, so a connection never ends up on
// another radio. Without -d it is the first radio the library finds. A
// serial the library could not read leaves only the index to reopen by.
bool chosen = false;
std::string chosen_serial;
int chosen_index = 0;
std::atomic<bool> gain_refusal_reported{false};
std::atomic<bool> rate_reported{false};

const char* error_name(int r) {
  return hackrf_error_name(static_cast<hackrf_error>(r));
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
  const int r = hackrf_device_list_open(list, index, dev);
  hackrf_device_list_free(list);
  return r;
}

// Opens the chosen radio; the library is initialised.
void open_chosen(hackrf_device** dev) {
  if (!chosen) {
    hackrf_open(dev);
  } else if (!chosen_serial.empty()) {
    hackrf_open_by_serial(chosen_serial.c_str(), dev);
  } else {
    open_by_index(chosen_index, dev);
  }
}

// Finds the radio -d names and opens it through the list (dev stays null if
// that fails); false, after its message, when no radio matches.
bool open_named_radio(const std::string& wanted, hackrf_device** dev) {
  hackrf_device_list_t* list = hackrf_device_list();
  const std::vector<std::string> serials = serials_of(list);
  const device_choice c = choose_device(wanted, serials);
  if (c.index >= 0) {
    chosen = true;
    chosen_index = c.index;
    chosen_serial = serials[static_cast<size_t>(c.index)];
    hackrf_device_list_open(list, c.index, dev);
  }
  if (list) hackrf_device_list_free(list);
  if (c.index < 0) log_err("%s", c.message.c_str());
  return c.index >= 0;
}

// The operator's -s, converted, passed on or refused as a client's rate is.
// Said once: the settings are applied again for every connection.
void configure_rate(hackrf_device* dev, int32_t sample_rate) {
  const uint32_t asked = static_cast<uint32_t>(sample_rate);
  const rate_plan plan = plan_rate(asked, conversion_enabled());
  const bool first = !rate_reported.exchange(true);
  if (!plan.accepted) {
    if (first) log_err("%s", describe_rate(asked, plan).refusal.c_str());
    return;
  }
  if (hackrf_set_sample_rate(dev, plan.radio_rate) < 0) {
    log_err("WARNING: Failed to set sample rate.\n");
    return;
  }
  use_rate(plan.radio_rate, plan.factor);
  if (first && plan.factor > 1) log_out_text(describe_rate(asked, plan).trace);
}

}  // namespace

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

int radio_open_and_report(const server_settings& s) {
  std::unique_lock lock(radio_lock);
  hackrf_init();
  hackrf_device* dev = nullptr;
  if (s.device.empty()) {
    open_chosen(&dev);
  } else if (!open_named_radio(s.device, &dev)) {
    return 1;
  }
  radio = dev;
  if (!dev) {
    log_err("Failed to open hackrf device #%d.\n", chosen ? chosen_index : 0);
    return 1;
  }
  uint8_t board_id = 0xFF;
  int r = hackrf_board_id_read(dev, &board_id);
  if (r != 0) {
    log_err("hackrf_board_id_read() failed: %s (%d)\n", error_name(r), r);
    return 1;
  }
  char version[256] = {};
  r = hackrf_version_string_read(dev, version, 255);
  if (r != 0) {
    log_err("hackrf_version_string_read() failed: %s (%d)\n", error_name(r), r);
    return 1;
  }
  log_out("Using HackRF %s with firmware %s\n",
          hackrf_board_id_name(static_cast<hackrf_board_id>(board_id)), version);
  return 0;
}

void radio_configure(const server_settings& s) {
  std::shared_lock lock(radio_lock);
  hackrf_device* dev = radio;
  if (!dev) return;  // an interrupt during start-up reopened it and failed
  configure_rate(dev, s.sample_rate);
  const uint64_t freq = static_cast<uint64_t>(s.frequency);
  current_rf = freq;
  if (hackrf_set_freq(dev, freq) < 0) {
    log_err("WARNING: Failed to set center freq.\n");
  } else {
    log_err("Tuned to %ld Hz.\n", static_cast<long>(s.frequency));
  }
  if (s.gain == 0) {
    hackrf_set_lna_gain(dev, 24);
    hackrf_set_vga_gain(dev, 24);
    hackrf_set_amp_enable(dev, 1);
  } else {
    // Tenths of dB passed on unchanged, as the server has always done.
    hackrf_set_amp_enable(dev, 1);
    const int lna = hackrf_set_lna_gain(dev, static_cast<uint32_t>(s.gain));
    const int vga = hackrf_set_vga_gain(dev, static_cast<uint32_t>(s.gain));
    // Said once: the settings are applied again for every connection, and a
    // refused gain stays refused.
    if ((lna != 0 || vga != 0) && !gain_refusal_reported.exchange(true)) {
      log_err("%s", gain_refusal_text(s.gain, lna != 0 ? error_name(lna) : nullptr,
                                      vga != 0 ? error_name(vga) : nullptr)
                        .c_str());
    }
  }
}

void radio_restore_settings(const server_settings& s) {
  if (!reopened.exchange(false)) return;
  log_out("back to the command line's settings\n");
  radio_configure(s);
}

void radio_reset(void (*after_reopen)()) {
  std::unique_lock lock(radio_lock);
  hackrf_device* dev = radio.exchange(nullptr);
  if (dev) {
    hackrf_stop_rx(dev);
    hackrf_close(dev);
  }
  // A signal handled while the program shut down: the radio stays closed.
  if (closed_for_good) {
    after_reopen();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hackrf_init();
  hackrf_device* fresh = nullptr;
  open_chosen(&fresh);
  radio = fresh;
  if (fresh) reopened = true;
  after_reopen();
}

void radio_start_stream(bool (*skip)()) {
  std::shared_lock lock(radio_lock);
  hackrf_device* dev = radio;
  if (!dev || skip()) return;
  restart_conversion();
  hackrf_start_rx(dev, on_samples, nullptr);
}

void radio_apply(const std::vector<radio_action>& actions) {
  std::shared_lock lock(radio_lock);
  hackrf_device* dev = radio;
  if (!dev) return;
  uint64_t rate_taken = 0;  // the rate just set, if the radio took it
  for (const radio_action& a : actions) {
    switch (a.call) {
      case radio_call::set_freq:
        current_rf = a.value;
        hackrf_set_freq(dev, a.value);
        break;
      case radio_call::set_sample_rate:
        rate_taken = hackrf_set_sample_rate(dev, static_cast<double>(a.value)) >= 0 ? a.value : 0;
        break;
      case radio_call::set_decimation:
        // A rate the radio did not take leaves the conversion as it was.
        if (rate_taken > 0) use_rate(static_cast<uint32_t>(rate_taken), static_cast<int>(a.value));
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
        const if_tuning t = plan_if_tuning(current_rf, a.value);
        hackrf_set_freq_explicit(dev, t.if_freq, t.lo_freq, static_cast<rf_path_filter>(t.path));
        break;
      }
    }
  }
}

void radio_close() {
  std::unique_lock lock(radio_lock);
  closed_for_good = true;
  hackrf_device* dev = radio.exchange(nullptr);
  if (dev) hackrf_close(dev);
}

}  // namespace quenna

#include "radio/hackrf_source.h"

#include <libhackrf/hackrf.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "radio/hardware_limits.h"

namespace radio {

struct hackrf_source::stream {
  block_callback on_block;
};

namespace {

// The serial numbers of a list; the library leaves one null when it could not
// read it.
std::vector<std::string> serials_of(const hackrf_device_list_t* list) {
  std::vector<std::string> serials;
  for (int i = 0; list && i < list->devicecount; ++i) {
    const char* serial = list->serial_numbers[i];
    serials.emplace_back(serial ? serial : "");
  }
  return serials;
}

// The library's receive callback: the transfer as a block, and the program's
// answer passed back unchanged. Only the bytes the USB transfer delivered: a
// short transfer leaves stale bytes of an earlier one in the rest of the
// buffer.
int on_transfer(hackrf_transfer* transfer) {
  const auto* s = static_cast<const hackrf_source::stream*>(transfer->rx_ctx);
  iq_block block;
  block.bytes = transfer->buffer;
  block.format = sample_format::signed8;
  if (transfer->valid_length > 0 && transfer->buffer_length > 0)
    block.length = static_cast<size_t>(std::min(transfer->valid_length, transfer->buffer_length));
  return s->on_block(block);
}

}  // namespace

hackrf_source::hackrf_source() = default;

hackrf_source::~hackrf_source() {
  if (hackrf_device* dev = device_.exchange(nullptr)) hackrf_close(dev);
}

int hackrf_source::start_library() {
  return hackrf_init();
}

int hackrf_source::end_library() {
  return hackrf_exit();
}

int hackrf_source::open(const std::string& name, std::string& refusal) {
  refusal.clear();
  if (is_open()) return HACKRF_ERROR_BUSY;  // one handle per source
  hackrf_device* dev = nullptr;
  int result = HACKRF_SUCCESS;
  if (name.empty()) {
    chosen_ = false;
    chosen_index_ = 0;
    chosen_serial_.clear();
    result = hackrf_open(&dev);
  } else {
    hackrf_device_list_t* list = hackrf_device_list();
    const std::vector<std::string> serials = serials_of(list);
    const device_choice choice = choose_device(name, serials);
    if (choice.index >= 0) {
      chosen_ = true;
      chosen_index_ = choice.index;
      chosen_serial_ = serials[static_cast<size_t>(choice.index)];
      result = hackrf_device_list_open(list, choice.index, &dev);
    }
    if (list) hackrf_device_list_free(list);
    if (choice.index < 0) {
      refusal = choice.message;
      return NO_MATCH;
    }
  }
  if (result == HACKRF_SUCCESS && dev) device_ = dev;
  return result;
}

int hackrf_source::open_chosen() {
  hackrf_device* dev = nullptr;
  int result = HACKRF_SUCCESS;
  if (!chosen_) {
    result = hackrf_open(&dev);
  } else if (!chosen_serial_.empty()) {
    // By serial, so that a reopen never ends up on another radio whose
    // position in the list changed.
    result = hackrf_open_by_serial(chosen_serial_.c_str(), &dev);
  } else {
    hackrf_device_list_t* list = hackrf_device_list();
    if (!list) return HACKRF_ERROR_NOT_FOUND;
    result = hackrf_device_list_open(list, chosen_index_, &dev);
    hackrf_device_list_free(list);
  }
  if (result == HACKRF_SUCCESS && dev) device_ = dev;
  return result;
}

int hackrf_source::reopen() {
  if (hackrf_device* dev = device_.exchange(nullptr)) {
    hackrf_stop_rx(dev);
    hackrf_close(dev);
    std::lock_guard lock(streams_lock_);
    streams_.clear();
  }
  // The USB layer needs a moment between releasing the device and claiming it
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A library that fails to start shows in the open that follows.
  hackrf_init();
  return open_chosen();
}

int hackrf_source::close() {
  hackrf_device* dev = device_.exchange(nullptr);
  if (!dev) return NOT_OPEN;
  // The library frees the handle whatever it reports, and no callback runs
  // once it returns.
  const int result = hackrf_close(dev);
  std::lock_guard lock(streams_lock_);
  streams_.clear();
  return result;
}

bool hackrf_source::is_open() const {
  return device_.load() != nullptr;
}

int hackrf_source::read_board_id(uint8_t& id) {
  hackrf_device* dev = device_;
  return dev ? hackrf_board_id_read(dev, &id) : NOT_OPEN;
}

const char* hackrf_source::board_name(uint8_t id) const {
  return hackrf_board_id_name(static_cast<hackrf_board_id>(id));
}

int hackrf_source::read_firmware(std::string& version) {
  hackrf_device* dev = device_;
  if (!dev) return NOT_OPEN;
  char text[FIRMWARE_TEXT_MAX + 1] = {};
  const int result = hackrf_version_string_read(dev, text, FIRMWARE_TEXT_MAX);
  if (result == HACKRF_SUCCESS) version = text;
  return result;
}

int hackrf_source::set_frequency(uint64_t hz) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_freq(dev, hz) : NOT_OPEN;
}

int hackrf_source::set_frequency_explicit(uint64_t if_hz, uint64_t lo_hz, rf_path path) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_freq_explicit(dev, if_hz, lo_hz, static_cast<rf_path_filter>(path))
             : NOT_OPEN;
}

int hackrf_source::set_sample_rate(double samples_per_second) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_sample_rate(dev, samples_per_second) : NOT_OPEN;
}

int hackrf_source::set_lna_gain(uint32_t db) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_lna_gain(dev, db) : NOT_OPEN;
}

int hackrf_source::set_vga_gain(uint32_t db) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_vga_gain(dev, db) : NOT_OPEN;
}

int hackrf_source::set_amp_enable(uint8_t on) {
  hackrf_device* dev = device_;
  return dev ? hackrf_set_amp_enable(dev, on) : NOT_OPEN;
}

int hackrf_source::start(block_callback on_block) {
  hackrf_device* dev = device_;
  if (!dev) return NOT_OPEN;
  if (!on_block) return HACKRF_ERROR_INVALID_PARAM;
  // A record of its own for each start, written before the library's thread
  // can see it: a refused start (the stream runs already) leaves the running
  // stream's callback untouched.
  stream* s = nullptr;
  {
    std::lock_guard lock(streams_lock_);
    streams_.push_back(std::make_unique<stream>(stream{std::move(on_block)}));
    s = streams_.back().get();
  }
  return hackrf_start_rx(dev, on_transfer, s);
}

int hackrf_source::stop() {
  hackrf_device* dev = device_;
  return dev ? hackrf_stop_rx(dev) : NOT_OPEN;
}

int hackrf_source::is_streaming() {
  hackrf_device* dev = device_;
  return dev ? hackrf_is_streaming(dev) : NOT_OPEN;
}

hackrf_listing list_hackrf_devices() {
  hackrf_listing listing;
  listing.result = hackrf_init();
  if (listing.result != HACKRF_SUCCESS) return listing;
  hackrf_device_list_t* list = hackrf_device_list();
  const std::vector<std::string> serials = serials_of(list);
  for (size_t i = 0; i < serials.size(); ++i)
    listing.radios.push_back({serials[i], hackrf_usb_board_id_name(list->usb_board_ids[i])});
  if (list) hackrf_device_list_free(list);
  hackrf_exit();
  return listing;
}

int print_hackrf_listing(std::FILE* out, std::FILE* err) {
  const hackrf_listing listing = list_hackrf_devices();
  if (listing.result != HACKRF_SUCCESS) {
    std::fprintf(err, "hackrf_init() failed: %s (%d)\n", error_name(listing.result),
                 listing.result);
    return 1;
  }
  if (listing.radios.empty()) std::fputs("No HackRF found.\n", err);
  std::fputs(device_list_text(listing.radios).c_str(), out);
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace radio

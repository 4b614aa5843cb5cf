// The HackRF behind the I/Q source interface, and the device listing of
// -d list. The only code that includes the library's header is the .cpp.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "radio/device_choice.h"
#include "radio/iq_source.h"

// The library's handle type, declared here so that its header stays out.
struct hackrf_device;

namespace radio {

// One library call per interface call, in the order the program makes them,
// so a program's calls are what they were before it used this layer:
//   start_library    hackrf_init
//   end_library      hackrf_exit
//   open("")         hackrf_open
//   open(-d text)    hackrf_device_list, hackrf_device_list_open (unless no
//                    radio matches), hackrf_device_list_free
//   reopen           [hackrf_stop_rx, hackrf_close,] 1 ms, hackrf_init, then
//                    hackrf_open (no -d), hackrf_open_by_serial (the chosen
//                    radio's serial) or the list again (chosen by index, its
//                    serial unreadable)
//   close            hackrf_close (no stop first: the program stops if it wants)
//   read_board_id    hackrf_board_id_read
//   board_name       hackrf_board_id_name
//   read_firmware    hackrf_version_string_read(255)
//   set_frequency    hackrf_set_freq
//   set_frequency_explicit  hackrf_set_freq_explicit
//   set_sample_rate  hackrf_set_sample_rate
//   set_lna_gain, set_vga_gain, set_amp_enable  their hackrf_set_*
//   start            hackrf_start_rx
//   stop             hackrf_stop_rx
//   is_streaming     hackrf_is_streaming
// A call that needs the device when none is open returns NOT_OPEN and calls
// nothing; open on a source that is open already returns the library's BUSY
// (-6) and calls nothing.
class hackrf_source final : public iq_source {
 public:
  hackrf_source();
  // Closes a radio still open (hackrf_close); leaves the library as it is.
  ~hackrf_source() override;
  hackrf_source(const hackrf_source&) = delete;
  hackrf_source& operator=(const hackrf_source&) = delete;

  sample_format format() const override { return sample_format::signed8; }

  int start_library() override;
  int end_library() override;

  int open(const std::string& name, std::string& refusal) override;
  int reopen() override;
  int close() override;
  bool is_open() const override;

  int read_board_id(uint8_t& id) override;
  const char* board_name(uint8_t id) const override;
  int read_firmware(std::string& version) override;

  int set_frequency(uint64_t hz) override;
  int set_frequency_explicit(uint64_t if_hz, uint64_t lo_hz, rf_path path) override;
  int set_sample_rate(double samples_per_second) override;
  int set_lna_gain(uint32_t db) override;
  int set_vga_gain(uint32_t db) override;
  int set_amp_enable(uint8_t on) override;

  int start(block_callback on_block) override;
  int stop() override;
  int is_streaming() override;

  // The list index -d chose, 0 without -d (or before any open): for a
  // message such as "Failed to open hackrf device #1."
  int chosen_index() const { return chosen_index_; }

  // One start's callback, alive until close (defined in hackrf_source.cpp;
  // public only so that the library's callback there can reach it).
  struct stream;

 private:
  int open_chosen();

  std::atomic<hackrf_device*> device_{nullptr};
  // The radio to reopen: by serial when the library read it, else by index;
  // neither without -d (the first radio the library finds).
  bool chosen_ = false;
  std::string chosen_serial_;
  int chosen_index_ = 0;
  // Every start since the last close: the library may still call the newest,
  // and an older one until the stop that ended it returned.
  std::vector<std::unique_ptr<stream>> streams_;
  std::mutex streams_lock_;  // two starts may overlap
};

// The radios the library finds, as -d list shows them. result is
// hackrf_init's; when it failed, nothing else was called and radios is empty.
// Otherwise the list was read, freed, and the library ended (hackrf_exit).
struct hackrf_listing {
  int result = SUCCESS;
  std::vector<listed_radio> radios;
};
hackrf_listing list_hackrf_devices();

// The whole of -d list, the same in both programs; returns the exit status.
// A library that fails to start: "hackrf_init() failed: NAME (CODE)" on err,
// status 1. No radio: "No HackRF found." on err. The listing goes to out,
// which is flushed: status 1 when that fails, 0 otherwise.
int print_hackrf_listing(std::FILE* out, std::FILE* err);

}  // namespace radio

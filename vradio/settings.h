// The virtual radio's settings, read from its VRADIO_* environment variables.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "source.h"

namespace vradio {

// VRADIO_FAIL=NAME:N:CODE: the N-th call of NAME (every call when every_call)
// returns CODE and does nothing else.
// VRADIO_HANG=NAME:N:SECONDS: the N-th call of NAME first waits SECONDS, as a
// call to a device that no longer answers waits out its USB timeouts, and
// then does its work.
struct fail_rule {
  std::string name;
  uint64_t nth = 0;
  bool every_call = false;
  int code = 0;
  double hang_seconds = 0;
};
// Far beyond any test's patience; a longer hang is a mistake in the setting.
constexpr double MAX_HANG_SECONDS = 3600;

constexpr int DEFAULT_BLOCK_BYTES = 262144;
// A transfer length is an int in the library's record; 64 MiB is far beyond use.
constexpr int MAX_BLOCK_BYTES = 64 << 20;

// Serial numbers are 32 lower-case hex digits, as the library reports them.
constexpr size_t SERIAL_LENGTH = 32;
// Far beyond the radios one machine's USB ports hold.
constexpr size_t MAX_RADIOS = 16;
// A pattern of valid lengths longer than this describes no test.
constexpr size_t MAX_VALID_LENGTHS = 4096;
// The stale rest of a short transfer holds this byte pair (signed 127, -128)
// repeated, as far from any quiet signal as bytes go.
constexpr uint8_t STALE_I = 0x7f, STALE_Q = 0x80;
// The one radio present when VRADIO_SERIALS is not set.
constexpr const char* DEFAULT_SERIAL = "0000000000000000088869dc2d8c1c1f";

struct radio_settings {
  source_config source;
  int block_bytes = DEFAULT_BLOCK_BYTES;
  double speed = 1;          // real time divided by this
  bool speed_max = false;    // no pacing at all
  std::string log_path;      // empty: no call log
  std::string capture_path;  // empty: no copy of the blocks
  std::vector<fail_rule> failures;
  std::vector<fail_rule> hangs;
  std::optional<uint64_t> stop_after;  // blocks
  // VRADIO_VALID_LENGTHS: the valid_length of transfer n is valid_lengths[n %
  // size] bytes (the rest of the buffer stale); empty: every transfer is full.
  std::vector<int> valid_lengths;
  // VRADIO_IDEAL_BAND=1: every signal within ±rate/2 at full level, nothing
  // beyond; otherwise the device's baseband filter and folding (band.h).
  bool ideal_band = false;
  bool no_device = false;
  std::vector<std::string> serials{DEFAULT_SERIAL};  // one radio each, in list order
  uint8_t board_id = 2;                              // HackRF One
  std::string firmware = "2022.09.1";
};

// The functions VRADIO_FAIL can name: those that return a result code.
const std::vector<std::string>& failable_functions();

// Reads the settings from the VRADIO_* variables given (name to value; an empty
// value counts as unset). A name the radio does not know is an error too, so a
// misspelt setting cannot go unnoticed. Nothing is opened or read here: the
// scene's WAV files and the capture are checked by the caller. On failure
// returns false with a one-line reason.
bool parse_settings(const std::map<std::string, std::string>& env, radio_settings& out,
                    std::string& error);

}  // namespace vradio

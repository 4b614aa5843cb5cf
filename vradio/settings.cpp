/*
 * Turns the VRADIO_* variables, given as a map of names to values, into one radio_settings, or
 * into the first error met. parse_settings resets the result, refuses unknown names, then takes
 * the variables in a fixed order, with helpers for the longer values that put the reason for a
 * refusal into the shared error string. Two steps lean on earlier ones: the default file format
 * looks at the path found in the source, and the valid lengths are bounded by the block size.
 * After a failure the result may be partly filled, so it counts only when true is returned.
 */
#include "settings.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string_view>

#include "parse.h"

namespace vradio {

namespace {

// constexpr, not a std::vector: the settings are read while the library is
// loaded, possibly before this file's dynamic initialisers have run.
constexpr std::string_view KNOWN[] = {
    "VRADIO_SOURCE",   "VRADIO_FILE_FORMAT", "VRADIO_LOOP",          "VRADIO_BLOCK_BYTES",
    "VRADIO_SPEED",    "VRADIO_LOG",         "VRADIO_CAPTURE",       "VRADIO_FAIL",
    "VRADIO_HANG",     "VRADIO_STOP_AFTER",  "VRADIO_NO_DEVICE",     "VRADIO_BOARD_ID",
    "VRADIO_FIRMWARE", "VRADIO_SERIALS",     "VRADIO_VALID_LENGTHS", "VRADIO_IDEAL_BAND",
};

// The size test comes first because the subtraction is unsigned and would wrap for an s shorter
// than tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool parse_source(const std::string& text, source_config& src, std::string& error) {
  if (text == "silence") {
    src.kind = source_kind::silence;
    return true;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (text.rfind("pair:", 0) == 0) {
    auto parts = split(std::string_view(text).substr(5), ',');
    // Both stay empty when the number of parts is wrong, so one check below covers a bad count and
    // a bad number.
    std::optional<int64_t> i, q;
    if (parts.size() == 2) {
      i = parse_integer(parts[0], -128, 127);
      q = parse_integer(parts[1], -128, 127);
    }
    if (!i || !q) {
      error = "VRADIO_SOURCE=" + text + ": pair takes two signed bytes, as pair:-5,17";
      return false;
    }
    src.kind = source_kind::pair;
    src.pair_i = static_cast<int8_t>(*i);
    src.pair_q = static_cast<int8_t>(*q);
    return true;
  }
  if (text.rfind("file:", 0) == 0) {
    src.kind = source_kind::file;
    // Everything after the prefix is the path, so colons and commas in a file name need no
    // escaping.
    src.path = text.substr(5);
    if (src.path.empty()) {
      error = "VRADIO_SOURCE=file: needs a file name";
      return false;
    }
    return true;
  }
  if (text.rfind("scene:", 0) == 0) {
    // Parsed into a separate object, so src keeps its old kind and scene when the text is refused.
    // The audio is not loaded yet: load_settings does that on a copy and puts the copy in place of
    // this one.
    auto s = std::make_shared<scene>();
    std::string why;
    if (!parse_scene(std::string_view(text).substr(6), *s, why)) {
      error = "VRADIO_SOURCE: " + why;
      return false;
    }
    src.kind = source_kind::scene;
    src.the_scene = std::move(s);
    return true;
  }
  error = "VRADIO_SOURCE=" + text + ": not silence, pair:I,Q, file:PATH or scene:SCENE";
  return false;
}

// VRADIO_FAIL (hang false: the third field is a result code) and VRADIO_HANG
// (hang true: the third field is a wait in seconds).
bool parse_call_rules(const std::string& text, bool hang, std::vector<fail_rule>& rules,
                      std::string& error) {
  const std::string variable = hang ? "VRADIO_HANG" : "VRADIO_FAIL";
  for (auto item : split(text, ',')) {
    auto parts = split(item, ':');
    fail_rule r;
    bool ok = parts.size() == 3;
    if (ok) {
      r.name = std::string(parts[0]);
      const auto& names = failable_functions();
      // An unknown name gets its own message, since such a rule would match no call and silently
      // do nothing.
      ok = std::find(names.begin(), names.end(), r.name) != names.end();
      if (!ok) {
        error = variable + ": '" + r.name + "' is not a radio call that returns a result code";
        return false;
      }
      if (parts[1] == "*") {
        // nth stays 0 here, which matches no call by itself because injected_failure counts from
        // 1. With hackrf_open:2:-5, nth is 2 and only the second hackrf_open returns -5.
        r.every_call = true;
      } else {
        auto n = parse_integer(parts[1], 1, INT64_MAX);
        ok = n.has_value();
        if (ok) r.nth = static_cast<uint64_t>(*n);
      }
      if (hang) {
        auto seconds = parse_number(parts[2]);
        // The wait must be above 0 and at most MAX_HANG_SECONDS; a NaN fails these comparisons
        // too.
        ok = ok && seconds && *seconds > 0 && *seconds <= MAX_HANG_SECONDS;
        if (seconds) r.hang_seconds = *seconds;
      } else {
        auto code = parse_integer(parts[2], INT32_MIN, INT32_MAX);
        ok = ok && code.has_value();
        if (code) r.code = static_cast<int>(*code);
      }
    }
    if (!ok) {
      error =
          variable + ": '" + std::string(item) +
          (hang ? "' is not NAME:N:SECONDS (N counts from 1, or *; SECONDS above 0, at most 3600)"
                : "' is not NAME:N:CODE (N counts from 1, or *; CODE an integer)");
      return false;
    }
    rules.push_back(r);
  }
  return true;
}

bool parse_serials(const std::string& text, std::vector<std::string>& serials, std::string& error) {
  // The defaults already hold DEFAULT_SERIAL; without this the default radio would stay first in
  // the list.
  serials.clear();
  for (auto item : split(text, ',')) {
    std::string serial(item);
    // The exact length matters beyond the format: find_serial compares tails by counting back from
    // SERIAL_LENGTH.
    bool hex = serial.size() == SERIAL_LENGTH &&
               std::all_of(serial.begin(), serial.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) {
      error = "VRADIO_SERIALS: '" + serial +
              "' is not a serial number (32 lower-case hex digits, as the library reports them)";
      return false;
    }
    // find_serial returns the first match, so a repeated serial number would name a radio that
    // cannot be opened by it.
    if (std::find(serials.begin(), serials.end(), serial) != serials.end()) {
      error = "VRADIO_SERIALS: " + serial + " is given twice";
      return false;
    }
    serials.push_back(serial);
  }
  // load_settings copies serial i into radio i of an array of MAX_RADIOS, so a longer list would
  // run past its end.
  if (serials.size() > MAX_RADIOS) {
    error = "VRADIO_SERIALS: at most " + std::to_string(MAX_RADIOS) + " radios";
    return false;
  }
  return true;
}

bool parse_valid_lengths(const std::string& text, int block_bytes, std::vector<int>& lengths,
                         std::string& error) {
  lengths.clear();
  bool any_bytes = false;
  for (auto item : split(text, ',')) {
    auto n = parse_integer(item, 0, block_bytes);
    if (!n || *n % 2 != 0) {
      error = "VRADIO_VALID_LENGTHS: '" + std::string(item) +
              "' is not an even number of bytes from 0 to the transfer size (" +
              std::to_string(block_bytes) + ")";
      return false;
    }
    any_bytes = any_bytes || *n > 0;
    lengths.push_back(static_cast<int>(*n));
  }
  if (lengths.size() > MAX_VALID_LENGTHS) {
    error = "VRADIO_VALID_LENGTHS: at most " + std::to_string(MAX_VALID_LENGTHS) + " lengths";
    return false;
  }
  // Transfers of nothing for ever would spin without a sample arriving.
  if (!any_bytes) {
    error = "VRADIO_VALID_LENGTHS=" + text + ": needs a length above 0";
    return false;
  }
  return true;
}

bool parse_switch(const std::string& name, const std::string& value, bool& out,
                  std::string& error) {
  if (value != "0" && value != "1") {
    error = name + "=" + value + ": takes 0 or 1";
    return false;
  }
  out = value == "1";
  return true;
}

}  // namespace

// A name's position here must equal its call_id in vradio.cpp, because load_settings files each
// rule under the index of its name. For example, hackrf_open at index 2 is CALL_OPEN. The list is
// built on first use, so it is ready even while the library is being loaded.
const std::vector<std::string>& failable_functions() {
  static const std::vector<std::string> names = {
      "hackrf_init",
      "hackrf_exit",
      "hackrf_open",
      "hackrf_close",
      "hackrf_board_id_read",
      "hackrf_version_string_read",
      "hackrf_set_freq",
      "hackrf_set_freq_explicit",
      "hackrf_set_sample_rate",
      "hackrf_set_lna_gain",
      "hackrf_set_vga_gain",
      "hackrf_set_amp_enable",
      "hackrf_start_rx",
      "hackrf_stop_rx",
      "hackrf_is_streaming",
      "hackrf_device_list_open",
      "hackrf_open_by_serial",
      "hackrf_set_baseband_filter_bandwidth",
  };
  return names;
}

bool parse_settings(const std::map<std::string, std::string>& env, radio_settings& out,
                    std::string& error) {
  // Starts from the defaults, so nothing from an earlier parse survives and the rule lists begin
  // empty.
  out = radio_settings{};
  for (const auto& [name, value] : env) {
    if (std::find(std::begin(KNOWN), std::end(KNOWN), name) == std::end(KNOWN)) {
      error = name + " is not a setting of the virtual radio";
      return false;
    }
  }
  // Unset and empty both come back as an empty string, which leaves the default in place below.
  auto get = [&](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  if (auto v = get("VRADIO_SOURCE"); !v.empty() && !parse_source(v, out.source, error))
    return false;
  if (auto v = get("VRADIO_FILE_FORMAT"); !v.empty()) {
    if (v != "s8" && v != "u8") {
      error = "VRADIO_FILE_FORMAT=" + v + ": takes s8 or u8";
      return false;
    }
    out.source.file_unsigned = v == "u8";
  } else {
    // Without an explicit format the suffix decides, case included: file:band.cu8 is read as
    // unsigned, file:band.CU8 as signed. The other sources have an empty path and get false.
    out.source.file_unsigned = ends_with(out.source.path, ".cu8");
  }
  if (auto v = get("VRADIO_LOOP");
      !v.empty() && !parse_switch("VRADIO_LOOP", v, out.source.loop, error))
    return false;
  if (auto v = get("VRADIO_BLOCK_BYTES"); !v.empty()) {
    auto n = parse_integer(v, 2, MAX_BLOCK_BYTES);
    if (!n || *n % 2 != 0) {
      error = "VRADIO_BLOCK_BYTES=" + v + ": takes an even number of bytes from 2 to " +
              std::to_string(MAX_BLOCK_BYTES);
      return false;
    }
    out.block_bytes = static_cast<int>(*n);
  }
  if (auto v = get("VRADIO_SPEED"); !v.empty()) {
    if (v == "max") {
      out.speed_max = true;
    } else {
      auto s = parse_number(v);
      if (!s || *s <= 0) {
        error = "VRADIO_SPEED=" + v + ": takes a number above 0 (1 is real time) or max";
        return false;
      }
      out.speed = *s;
    }
  }
  // Must come after VRADIO_BLOCK_BYTES, or the lengths would be checked against the default block
  // size.
  if (auto v = get("VRADIO_VALID_LENGTHS");
      !v.empty() && !parse_valid_lengths(v, out.block_bytes, out.valid_lengths, error))
    return false;
  out.log_path = get("VRADIO_LOG");
  out.capture_path = get("VRADIO_CAPTURE");
  if (auto v = get("VRADIO_FAIL"); !v.empty() && !parse_call_rules(v, false, out.failures, error))
    return false;
  if (auto v = get("VRADIO_HANG"); !v.empty() && !parse_call_rules(v, true, out.hangs, error))
    return false;
  if (auto v = get("VRADIO_STOP_AFTER"); !v.empty()) {
    // 0 differs from unset: the stream then ends before its first callback, while unset means no
    // limit.
    auto n = parse_integer(v, 0, INT64_MAX);
    if (!n) {
      error = "VRADIO_STOP_AFTER=" + v + ": takes a number of blocks, 0 or more";
      return false;
    }
    out.stop_after = static_cast<uint64_t>(*n);
  }
  if (auto v = get("VRADIO_IDEAL_BAND");
      !v.empty() && !parse_switch("VRADIO_IDEAL_BAND", v, out.ideal_band, error))
    return false;
  if (auto v = get("VRADIO_NO_DEVICE");
      !v.empty() && !parse_switch("VRADIO_NO_DEVICE", v, out.no_device, error))
    return false;
  if (auto v = get("VRADIO_SERIALS"); !v.empty() && !parse_serials(v, out.serials, error))
    return false;
  if (auto v = get("VRADIO_BOARD_ID"); !v.empty()) {
    auto n = parse_integer(v, 0, 255);
    if (!n) {
      error = "VRADIO_BOARD_ID=" + v + ": takes a byte, 0 to 255";
      return false;
    }
    out.board_id = static_cast<uint8_t>(*n);
  }
  if (auto v = get("VRADIO_FIRMWARE"); !v.empty()) {
    // hackrf_version_string_read takes its length as a uint8_t, so a caller could never read more
    // than 255 characters.
    if (v.size() > 255) {
      error = "VRADIO_FIRMWARE: at most 255 characters";
      return false;
    }
    out.firmware = v;
  }
  return true;
}

}  // namespace vradio

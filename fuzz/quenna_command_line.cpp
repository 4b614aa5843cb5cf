// quenna's command line: whatever it is given, it either serves with settings
// the listener and the radio can use, or ends with a message.
//
// Input: the arguments after the program's name, one per line.
#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quenna/rate_plan.h"
#include "quenna/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  std::vector<std::string> words = {"quenna"};
  for (const uint8_t* p = data; p < end;) {
    const uint8_t* line_end = std::find(p, end, uint8_t{'\n'});
    // A NUL ends an argument, as it does for the strings main receives.
    words.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(line_end - p));
    words.back().resize(std::strlen(words.back().c_str()));
    p = line_end == end ? end : line_end + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  opterr = 0;  // getopt's own complaints would only flood the fuzzer's output
  const quenna::parse_result r =
      quenna::parse_command_line(static_cast<int>(words.size()), argv.data());
  if (!r.run) {
    // Ending at once: the usage or version text, or a message and status 1.
    if (r.out_text.empty() && r.err_text.empty()) __builtin_trap();
    if (r.exit_status == 0 && r.out_text.empty()) __builtin_trap();
    return 0;
  }
  const quenna::server_settings& s = r.settings;
  // A port that does not fit must have been refused, never wrapped.
  if (s.listen_port < 1 || s.listen_port > 65535) __builtin_trap();
  in_addr address{};
  if (inet_pton(AF_INET, s.listen_address.c_str(), &address) != 1) __builtin_trap();
  // quenna serves only what its own checks accept: a frequency in the radio's
  // range and a rate it would give a client. (What the radio itself refuses
  // is found at start-up, not here.)
  if (!quenna::RADIO_BAND.holds(s.frequency)) __builtin_trap();
  if (s.sample_rate < 0 ||
      !quenna::plan_rate(static_cast<uint32_t>(s.sample_rate), s.convert_rates).accepted)
    __builtin_trap();
  // A device is an index or a serial number's hex digits.
  if (!common::device_refusal(s.device).empty() && !s.device.empty()) __builtin_trap();
  return 0;
}

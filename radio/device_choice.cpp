#include "radio/device_choice.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace radio {

namespace {

bool ends_with_ignoring_case(const std::string& text, const std::string& tail) {
  if (tail.size() > text.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<long>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// The whole text as decimal digits from 0 to INT_MAX: "+1", " 1" or "-0" are
// no index (they may still be the end of no serial, and are then refused).
bool read_index(const std::string& text, long& out) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  errno = 0;
  out = std::strtol(text.c_str(), nullptr, 10);
  return errno == 0 && out <= INT_MAX;
}

}  // namespace

device_choice choose_device(const std::string& wanted, const std::vector<std::string>& serials) {
  device_choice c;
  const size_t found = serials.size();
  long index = 0;
  if (read_index(wanted, index) && static_cast<size_t>(index) < found) {
    c.index = static_cast<int>(index);
    return c;
  }
  size_t matches = 0;
  for (size_t i = 0; i < found; ++i) {
    if (!wanted.empty() && ends_with_ignoring_case(serials[i], wanted)) {
      if (matches++ == 0) c.index = static_cast<int>(i);
    }
  }
  if (matches == 1) return c;
  c.index = -1;
  if (matches == 0) {
    c.message =
        "No HackRF with index/serial " + wanted + " (" + std::to_string(found) + " found).\n";
  } else {
    // The library would open the first of them; which one that is depends on
    // the USB layer's order, so the choice is left to the user.
    c.message = "Serial number tail " + wanted + " matches " + std::to_string(matches) +
                " of the " + std::to_string(found) + " HackRFs found; give more of it.\n";
  }
  return c;
}

std::string device_list_text(const std::vector<listed_radio>& radios) {
  std::string text;
  for (size_t i = 0; i < radios.size(); ++i) {
    const std::string& serial = radios[i].serial;
    text +=
        std::to_string(i) + " " + (serial.empty() ? "-" : serial) + " " + radios[i].board + "\n";
  }
  return text;
}

}  // namespace radio

/*
 * Turns whole strings into checked numbers and cuts lists into pieces. parse_frequency strips one
 * suffix and leaves the rest to parse_number, while parse_integer applies the same sign rule
 * itself. Bad input comes back as an empty optional. The pieces from split are views, so the
 * source text must outlive them.
 */
#include "parse.h"

#include <charconv>
#include <cmath>

namespace vradio {

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars rejects a leading '+', which people write; accept it once.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // With the plus removed, from_chars would accept a minus, so "+-3" has to be refused here.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> parse_frequency(std::string_view text) {
  double scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
        scale = 1e3;
        break;
      case 'M':
        scale = 1e6;
        break;
      case 'G':
        scale = 1e9;
        break;
      default:
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  auto value = parse_number(text);
  if (!value) return std::nullopt;
  double hz = *value * scale;
  // A finite number can still overflow when scaled: "1e308k" would be 1e311, beyond a double's
  // range.
  if (!std::isfinite(hz)) return std::nullopt;
  return hz;
}

std::optional<int64_t> parse_integer(std::string_view text, int64_t lowest, int64_t highest) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < lowest || value > highest) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // After a trailing separator start equals the text's length, so "a;" gives "a" and an empty
      // piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace vradio

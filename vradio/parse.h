// Text-to-number parsing shared by the settings, the scene syntax and the
// vradio-scene tool. Every parser takes the whole text or fails: "10x" is no 10.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vradio {

// A decimal number ("0.5", "-3", "1e3"), finite.
std::optional<double> parse_number(std::string_view text);
// A decimal number with an optional suffix k (10^3), M (10^6) or G (10^9): "100.1M".
std::optional<double> parse_frequency(std::string_view text);
// A decimal integer within [lowest, highest].
std::optional<int64_t> parse_integer(std::string_view text, int64_t lowest, int64_t highest);

// Splits at every separator; "a,,b" gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace vradio

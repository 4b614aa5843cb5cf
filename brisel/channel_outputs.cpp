/*
 * Splits a file-name pattern once into literal pieces and joins them around a frequency for each
 * name; separately, adds sample blocks in 32 bits and clamps the total to 16. A sum takes
 * reset_mix, then add_to_mix per block, then finish_mix. All state is in the caller's objects.
 */
#include "channel_outputs.h"

#include <algorithm>
#include <limits>

namespace brisel {

namespace {
constexpr int32_t MAX_MIX_BLOCKS = 65536;  // 65536 x 32768 = 2^31: the int32 sum's limit
}  // namespace

bool parse_output_pattern(std::string_view text, output_pattern& pattern, std::string& error) {
  // Starting with one empty piece keeps back() valid and lets a pattern begin with %f: "%f.raw"
  // gives "" and ".raw".
  pattern.pieces.assign(1, std::string());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      pattern.pieces.back() += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      error = "The -O pattern '" + std::string(text) +
              "' ends in a lone %: write %% for a percent sign.\n";
      return false;
    }
    // The increment consumes the character after %, so "%%f" gives the plain text "%f" and no
    // frequency.
    const char next = text[++i];
    if (next == '%') {
      pattern.pieces.back() += '%';
    } else if (next == 'f') {
      pattern.pieces.emplace_back();
    } else {
      error = "The -O pattern '" + std::string(text) + "' has %" + next +
              ": only %f (the channel's frequency in Hz) and %% (a percent sign) are replaced.\n";
      return false;
    }
  }
  if (pattern.pieces.size() < 2) {
    error = "The -O pattern '" + std::string(text) +
            "' has no %f: each channel needs its own file, named by its frequency (air-%f.raw).\n";
    return false;
  }
  return true;
}

std::string output_name(const output_pattern& pattern, uint32_t frequency_hz) {
  const std::string hz = std::to_string(frequency_hz);
  std::string name;
  for (size_t i = 0; i < pattern.pieces.size(); ++i) {
    if (i > 0) name += hz;
    name += pattern.pieces[i];
  }
  return name;
}

void reset_mix(sample_mix& m, size_t length) {
  m.sum.assign(length, 0);
  m.blocks = 0;
}

bool add_to_mix(sample_mix& m, std::span<const int16_t> block) {
  // Both checks precede the first addition, so a refused block leaves no partial sum.
  if (block.size() != m.sum.size() || m.blocks >= MAX_MIX_BLOCKS) return false;
  for (size_t i = 0; i < block.size(); ++i) m.sum[i] += block[i];
  ++m.blocks;
  return true;
}

void finish_mix(const sample_mix& m, std::span<int16_t> out) {
  const size_t n = std::min(out.size(), m.sum.size());
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(m.sum[i], std::numeric_limits<int16_t>::min(),
                                                      std::numeric_limits<int16_t>::max()));
  // A longer out ends in silence; a shorter one drops the sum's tail.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), int16_t{0});
}

}  // namespace brisel

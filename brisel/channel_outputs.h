// Where the channels of a capture go: one file per channel, named from the
// -O pattern, or one stream that sums the channels whose squelch is open.
// Pure: the files are opened and written by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// A parsed -O pattern: the literal text around each %f ("%%" already made a
// single '%'), so pieces.size() is the number of %f plus one, at least 2.
struct output_pattern {
  std::vector<std::string> pieces;
};

// False with a one-line text (ending in '\n') in error for a pattern with no
// %f, a % followed by anything but f or %, or a lone % at the end.
bool parse_output_pattern(std::string_view text, output_pattern& pattern, std::string& error);

// The file name of the channel at frequency_hz: every %f replaced by the
// frequency in Hz, in decimal. Distinct frequencies give distinct names.
std::string output_name(const output_pattern& pattern, uint32_t frequency_hz);

// The saturating sum of equal-length blocks of int16 samples (mono, or
// interleaved channels: the sum is per sample either way). The total is
// clamped once, after every block is added, so the order of the blocks does
// not matter; up to 65536 blocks the int32 sums cannot overflow.
struct sample_mix {
  std::vector<int32_t> sum;
  int32_t blocks = 0;
};

// Starts a new sum of blocks of length samples, all zero.
void reset_mix(sample_mix& m, size_t length);
// Adds one block; false (the sum unchanged) when its length is not the mix's
// or the mix already holds 65536 blocks.
bool add_to_mix(sample_mix& m, std::span<const int16_t> block);
// The clamped sum into out (out.size() samples, the mix's length). With no
// block added: silence.
void finish_mix(const sample_mix& m, std::span<int16_t> out);

}  // namespace brisel

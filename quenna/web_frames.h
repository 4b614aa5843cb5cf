// The live page's binary frames (all integers little-endian): a spectrum row
// and an audio frame, each encoded once into a buffer every page shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenna {

constexpr uint8_t FRAME_SPECTRUM = 1;
constexpr uint8_t FRAME_AUDIO = 2;
constexpr size_t FRAME_HEADER_BYTES = 20;
constexpr uint8_t AUDIO_SQUELCH_OPEN = 1;

// Type 1, 0, u16 bin count, u32 sequence, u64 centre Hz, u32 rate Hz, then one
// u8 per bin from centre - rate/2. At most 65535 bins (more are cut).
std::vector<uint8_t> encode_spectrum_row(uint32_t sequence, uint64_t centre_hz, uint32_t rate,
                                         std::span<const uint8_t> bins);

// Type 2, flags, u16 sample count, u32 rate, u64 index of the first sample,
// f32 level dB, then the samples as s16. At most 65535 samples (more are cut).
std::vector<uint8_t> encode_audio_frame(uint8_t flags, uint32_t rate, uint64_t first_index,
                                        float level_db, std::span<const int16_t> samples);

// Audio of about -1..1 to s16, rounded and saturated.
int16_t audio_sample(float v);

}  // namespace quenna

// The radio's I/Q bytes: the conversion between its signed bytes and the
// unsigned bytes offset by 128 that the narrow-band chain and the dongle
// protocol's clients read, and the quarter-turn rotation of unsigned pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// Copies length bytes while flipping the top bit of each: signed s becomes
// s + 128 and back, the one conversion both ways. 16 bytes at a time; from
// FLIP_STREAMING_FROM bytes on the stores bypass the cache (see iq_bytes.cpp).
// to and from must not overlap.
constexpr size_t FLIP_STREAMING_FROM = 64 * 1024;
void flip_top_bit(uint8_t* to, const uint8_t* from, size_t length);

// Multiplies unsigned pairs by 1, j, -1, -j in turn (groups of 4 pairs), in
// place: a shift by a quarter of the sampling rate. A partial last group is
// rotated as a whole group, so the buffer must hold length rounded up to 8.
void rotate_quarter(uint8_t* bytes, uint32_t length);

}  // namespace dsp

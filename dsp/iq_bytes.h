// The radio's I/Q bytes: the conversion between its signed bytes and the
// unsigned bytes offset by 128 that the narrow-band chain and the dongle
// protocol's clients read, and the quarter-turn rotation of unsigned pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// Where the copy's stores go. A block that is read again at once (the
// narrow-band chain rotates it next) is kept in the cache; one that waits in
// a long queue (a server's) bypasses it from FLIP_STREAMING_FROM bytes on, so
// that it evicts nothing the reader and the socket use and no line is read
// in only to be overwritten whole.
enum class cache_use : uint8_t { keep, bypass };
constexpr size_t FLIP_STREAMING_FROM = 64 * 1024;

// Copies length bytes while flipping the top bit of each: signed s becomes
// s + 128 and back, the one conversion both ways, 16 bytes at a time. to and
// from must not overlap.
void flip_top_bit(uint8_t* to, const uint8_t* from, size_t length, cache_use use = cache_use::keep);

// Multiplies unsigned pairs by 1, j, -1, -j in turn (groups of 4 pairs), in
// place: a shift by a quarter of the sampling rate. A partial last group is
// rotated as a whole group, so the buffer must hold length rounded up to 8.
void rotate_quarter(uint8_t* bytes, uint32_t length);

}  // namespace dsp

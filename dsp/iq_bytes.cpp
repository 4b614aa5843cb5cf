#include "iq_bytes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp {

void flip_top_bit(uint8_t* to, const uint8_t* from, size_t length, cache_use use) {
  // The copy of every block is a server's biggest cost and a fifth of the
  // narrow-band chain's first step, so both paths run 64 bytes at a time in
  // vector registers (-O2 leaves a plain byte loop scalar).
  size_t i = 0;
#if defined(__SSE2__)
  // A server's queue that a slow client lets fill cycles through hundreds of
  // blocks, far more than any cache.
  if (use == cache_use::bypass && length >= FLIP_STREAMING_FROM) {
    for (; i < length && reinterpret_cast<uintptr_t>(to + i) % 16 != 0; ++i) to[i] = from[i] ^ 0x80;
    const __m128i top_bits = _mm_set1_epi8(static_cast<char>(0x80));
    for (; i + 64 <= length; i += 64) {
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i) + k);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i) + k, _mm_xor_si128(v, top_bits));
      }
    }
    // Before the block is handed to another thread: the streamed stores are
    // not ordered with the lock's release.
    _mm_sfence();
  }
#else
  (void)use;
#endif
  // Through a local chunk, so that the compiler needs no overlap check; g++
  // vectorises a loop whose trip count is a known multiple of the vector width.
  constexpr size_t CHUNK = 64;
  uint8_t chunk[CHUNK];
  for (; i + CHUNK <= length; i += CHUNK) {
    std::memcpy(chunk, from + i, CHUNK);
    for (size_t j = 0; j < CHUNK; ++j) chunk[j] = static_cast<uint8_t>(chunk[j] ^ 0x80u);
    std::memcpy(to + i, chunk, CHUNK);
  }
  for (; i < length; ++i) to[i] = static_cast<uint8_t>(from[i] ^ 0x80u);
}

namespace {

// One group of 4 pairs is one 64-bit word (little-endian byte k at bit 8k):
//   pair 0 (b0 b1) unchanged, pair 1 -> (~b3, b2), pair 2 -> (~b4, ~b5),
//   pair 3 -> (b7, ~b6).
inline uint64_t rotate_group(uint64_t w) {
  const uint64_t n = ~w;
  return (w & 0x000000000000FFFFull) | ((n >> 8) & 0x0000000000FF0000ull) |
         ((w << 8) & 0x00000000FF000000ull) | (n & 0x0000FFFF00000000ull) |
         ((w >> 8) & 0x00FF000000000000ull) | ((n << 8) & 0xFF00000000000000ull);
}

}  // namespace

void rotate_quarter(uint8_t* bytes, uint32_t length) {
  // The whole word is rewritten, so a partial last group is rotated whole: the
  // caller's buffer must hold length rounded up to 8 (raw_block always does,
  // its size is a multiple of 8).
  const size_t groups = length / 8 + (length % 8 != 0 ? 1 : 0);
  constexpr size_t CHUNK = 8;
  uint64_t w[CHUNK];
  size_t g = 0;
  for (; g + CHUNK <= groups; g += CHUNK) {
    std::memcpy(w, bytes + 8 * g, sizeof w);
    for (size_t j = 0; j < CHUNK; ++j) w[j] = rotate_group(w[j]);
    std::memcpy(bytes + 8 * g, w, sizeof w);
  }
  for (; g < groups; ++g) {
    std::memcpy(w, bytes + 8 * g, 8);
    w[0] = rotate_group(w[0]);
    std::memcpy(bytes + 8 * g, w, 8);
  }
}

}  // namespace dsp

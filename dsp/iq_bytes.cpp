#include "iq_bytes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsp {

void flip_top_bit(uint8_t* to, const uint8_t* from, size_t length) {
  // 16 bytes at a time in the baseline's vector registers: the copy of every
  // block is the server's biggest cost, and -O2 leaves a plain loop scalar.
  using bytes16 = uint8_t __attribute__((vector_size(16)));
  constexpr bytes16 TOP_BITS = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  size_t i = 0;
#if defined(__SSE2__)
  // A queue that a slow client lets fill cycles through 503 blocks, far more
  // than any cache: stores that bypass the cache keep those blocks from
  // evicting what the sender and the socket are using, and save reading in
  // lines that are about to be overwritten whole.
  if (length >= FLIP_STREAMING_FROM) {
    for (; i < length && reinterpret_cast<uintptr_t>(to + i) % 16 != 0; ++i) to[i] = from[i] ^ 0x80;
    for (; i + 64 <= length; i += 64) {
      bytes16 v[4];
      std::memcpy(v, from + i, 64);
      for (int k = 0; k < 4; ++k)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i) + k, __m128i(v[k] ^ TOP_BITS));
    }
    // Before the chunk is handed to another thread: the streamed stores are
    // not ordered with the lock's release.
    _mm_sfence();
  }
#endif
  for (; i + 64 <= length; i += 64) {
    bytes16 v[4];
    std::memcpy(v, from + i, 64);
    for (bytes16& x : v) x ^= TOP_BITS;
    std::memcpy(to + i, v, 64);
  }
  for (; i + 16 <= length; i += 16) {
    bytes16 v;
    std::memcpy(&v, from + i, 16);
    v ^= TOP_BITS;
    std::memcpy(to + i, &v, 16);
  }
  for (; i < length; ++i) to[i] = from[i] ^ 0x80;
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

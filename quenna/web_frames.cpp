/*
 * Packs spectrum rows and audio into the byte layout a page reads: a fixed 20-byte header, then
 * the bins or samples. Integers pass through put, which takes the field's width from the
 * argument's type, so the casts at the calls are part of the format.
 */
#include "web_frames.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quenna {

namespace {

template <typename T>
void put(uint8_t* at, T v) {
  // Little-endian whatever the host.
  for (size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

void put_f32(uint8_t* at, float v) {
  // The float's bits are sent as a 32-bit integer, which gives them the same byte order as the
  // rest.
  put(at, std::bit_cast<uint32_t>(v));
}

}  // namespace

std::vector<uint8_t> encode_spectrum_row(uint32_t sequence, uint64_t centre_hz, uint32_t rate,
                                         std::span<const uint8_t> bins) {
  // The count field is 16 bits wide; cutting first keeps count and payload in agreement.
  const size_t n = std::min<size_t>(bins.size(), UINT16_MAX);
  std::vector<uint8_t> out(FRAME_HEADER_BYTES + n);
  out[0] = FRAME_SPECTRUM;
  out[1] = 0;
  put(out.data() + 2, static_cast<uint16_t>(n));
  put(out.data() + 4, sequence);
  put(out.data() + 8, centre_hz);
  put(out.data() + 16, rate);
  std::copy_n(bins.begin(), n, out.begin() + FRAME_HEADER_BYTES);
  return out;
}

std::vector<uint8_t> encode_audio_frame(uint8_t flags, uint32_t rate, uint64_t first_index,
                                        float level_db, std::span<const int16_t> samples) {
  const size_t k = std::min<size_t>(samples.size(), UINT16_MAX);
  std::vector<uint8_t> out(FRAME_HEADER_BYTES + 2 * k);
  out[0] = FRAME_AUDIO;
  out[1] = flags;
  put(out.data() + 2, static_cast<uint16_t>(k));
  put(out.data() + 4, rate);
  put(out.data() + 8, first_index);
  put_f32(out.data() + 16, level_db);
  // The cast keeps the two's complement bits: -2 becomes 0xFFFE, sent as FE FF.
  for (size_t i = 0; i < k; ++i)
    put(out.data() + FRAME_HEADER_BYTES + 2 * i, static_cast<uint16_t>(samples[i]));
  return out;
}

int16_t audio_sample(float v) {
  // Only NaN differs from itself. It must go before the cast, where it has no defined integer
  // value.
  if (!(v == v)) return 0;
  const float s = std::round(v * 32767.0f);
  // 0.5 gives 16384, -1 gives -32767, and 1.2 is held at 32767.
  return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

}  // namespace quenna

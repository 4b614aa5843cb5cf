// Block stages before and after the demodulator: byte conversion, quarter-turn
// rotation, the decimating low-pass filters, the squelch and the chain that the
// demodulation thread runs on every block.
#include "stages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "am.h"
#include "audio_filters.h"
#include "broadcast.h"
#include "fm.h"

namespace brisel {

// At -O2 g++ vectorises only loops whose trip count is a known multiple of the
// vector width, so the hot loops below run in chunks of a fixed size with a
// short scalar tail.

void copy_block_unsigned(uint8_t* dst, const uint8_t* src, size_t length) {
  // Signed s becomes s + 128: only the top bit differs.
  // Through a local chunk, so that the compiler needs no overlap check.
  constexpr size_t CHUNK = 64;
  uint8_t chunk[CHUNK];
  size_t i = 0;
  for (; i + CHUNK <= length; i += CHUNK) {
    std::memcpy(chunk, src + i, CHUNK);
    for (size_t j = 0; j < CHUNK; ++j) chunk[j] = static_cast<uint8_t>(chunk[j] ^ 0x80u);
    std::memcpy(dst + i, chunk, CHUNK);
  }
  for (; i < length; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ 0x80u);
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

namespace {

// Input pairs still needed to complete the current output pair. An
// input_oversampling below 1 emits a pair for every input pair, as the test
// acc_count >= input_oversampling does after each increment.
inline uint32_t pairs_to_complete(const receiver_state& s) {
  const int64_t need = static_cast<int64_t>(s.input_oversampling) - s.acc_count;
  return need < 1 ? 1u : static_cast<uint32_t>(need);
}

inline void emit_pair(receiver_state& s, int32_t& count) {
  s.baseband[count] = s.acc_i;
  s.baseband[count + 1] = s.acc_q;
  count += 2;
  s.acc_i = 0;
  s.acc_q = 0;
  s.acc_count = 0;
}

// Whole output pairs of exactly N input pairs each, for the small factors of
// the wide-band preset (2) and of rates above 1 MHz (1), where the per-pair
// bookkeeping of the general loop would dominate. Returns the pairs consumed.
template <int N>
uint32_t decimate_whole_groups(const uint8_t* p, uint32_t pairs, int32_t* out, int32_t& count) {
  constexpr uint32_t CHUNK = 8;
  const uint32_t groups = pairs / N;
  uint32_t g = 0;
  for (; g + CHUNK <= groups; g += CHUNK) {
    for (uint32_t j = 0; j < CHUNK; ++j) {
      int32_t si = 0;
      int32_t sq = 0;
      for (int n = 0; n < N; ++n) {
        si += p[2 * (N * (g + j) + n)];
        sq += p[2 * (N * (g + j) + n) + 1];
      }
      out[count + 2 * (g + j)] = si - 128 * N;
      out[count + 2 * (g + j) + 1] = sq - 128 * N;
    }
  }
  for (; g < groups; ++g) {
    int32_t si = 0;
    int32_t sq = 0;
    for (int n = 0; n < N; ++n) {
      si += p[2 * (N * g + n)];
      sq += p[2 * (N * g + n) + 1];
    }
    out[count + 2 * g] = si - 128 * N;
    out[count + 2 * g + 1] = sq - 128 * N;
  }
  count += static_cast<int32_t>(2 * groups);
  return groups * N;
}

}  // namespace

// A block of ceil(length / 2) pairs gives at most that many output pairs
// (input_oversampling 1), so 1,048,576 bytes fill the 1,048,576 baseband values
// exactly and never more.
void decimate_box(receiver_state& s, const uint8_t* bytes, uint32_t length) {
  const uint32_t pairs = length / 2 + (length % 2);
  int32_t count = 0;
  uint32_t k = 0;
  while (k < pairs) {
    if (s.acc_count == 0 && (s.input_oversampling == 1 || s.input_oversampling == 2)) {
      const uint8_t* p = bytes + 2 * static_cast<size_t>(k);
      k += s.input_oversampling == 1 ? decimate_whole_groups<1>(p, pairs - k, s.baseband, count)
                                     : decimate_whole_groups<2>(p, pairs - k, s.baseband, count);
      if (k == pairs) break;
    }
    const uint32_t take = std::min(pairs_to_complete(s), pairs - k);
    const uint8_t* p = bytes + 2 * static_cast<size_t>(k);
    // The bytes are summed uncentred (at most 255 per byte, so a 32-bit sum
    // holds 8 million pairs) and the offset is taken off once.
    int32_t sum_i = 0;
    int32_t sum_q = 0;
    for (uint32_t j = 0; j < take; ++j) {
      sum_i += p[2 * j];
      sum_q += p[2 * j + 1];
    }
    const int32_t offset = 128 * static_cast<int32_t>(take);
    s.acc_i += sum_i - offset;
    s.acc_q += sum_q - offset;
    s.acc_count += static_cast<int32_t>(take);
    k += take;
    if (s.acc_count >= s.input_oversampling) emit_pair(s, count);
  }
  s.baseband_length = count;
}

void decimate_fir(receiver_state& s, const uint8_t* bytes, uint32_t length) {
  const uint32_t pairs = length / 2 + (length % 2);
  const int32_t n = s.input_oversampling;
  const int32_t weight_sum = s.fir_weight_sum;
  // factor[k] = weight k x input_oversampling, as a double: the product of a
  // centred byte (|c| <= 128), a weight (<= 128) and input_oversampling (<= 256)
  // is below 2^23, exact in a double, and the correctly rounded quotient of two
  // such integers truncates to the integer quotient (the quotient's distance to
  // the next integer, >= 1 / weight_sum, is far above its rounding error).
  double factor[FIR_WEIGHTS_SIZE];
  const int32_t positions = std::clamp(n, 1, FIR_WEIGHTS_SIZE);
  for (int32_t k = 0; k < positions; ++k) {
    factor[k] = static_cast<double>(s.fir_weights[k]) * static_cast<double>(n);
  }
  // Weights exist for input_oversampling 1..256 only (the command line refuses
  // rates that need more); positions beyond the table, or a zero weight sum,
  // add nothing instead of reading past the weights or dividing by zero.
  const bool usable = weight_sum != 0;
  const double divisor = usable ? static_cast<double>(weight_sum) : 1.0;

  int32_t count = 0;
  uint32_t k = 0;
  while (k < pairs) {
    const uint32_t take = std::min(pairs_to_complete(s), pairs - k);
    const uint8_t* p = bytes + 2 * static_cast<size_t>(k);
    int32_t first = s.acc_count;
    int32_t last = first + static_cast<int32_t>(take);  // one past
    int32_t sum_i = 0;
    int32_t sum_q = 0;
    if (usable && first >= 0) {
      const int32_t stop = std::min(last, positions);
      for (int32_t pos = first; pos < stop; ++pos) {
        const uint8_t* b = p + 2 * static_cast<size_t>(pos - first);
        sum_i += static_cast<int32_t>(static_cast<double>(b[0] - 128) * factor[pos] / divisor);
        sum_q += static_cast<int32_t>(static_cast<double>(b[1] - 128) * factor[pos] / divisor);
      }
    }
    s.acc_i += sum_i;
    s.acc_q += sum_q;
    s.acc_count = last;
    k += take;
    if (s.acc_count >= s.input_oversampling) emit_pair(s, count);
  }
  s.baseband_length = count;
}

void build_fir_weights(receiver_state& s) {
  // n above 256 does not fit the table (the command line refuses such rates);
  // the weights are then cut at the table's end rather than written past it.
  const int32_t n = s.input_oversampling;
  const int32_t filled = std::min(n, FIR_WEIGHTS_SIZE);
  int32_t sum = 0;
  for (int32_t i = 0; i < filled; ++i) {
    s.fir_weights[i] = i < n / 2 ? i : n - i;
    sum += s.fir_weights[i];
  }
  s.fir_weight_sum = sum;
}

int32_t mean_deviation(const int32_t* values, int32_t length) {
  if (length <= 0) return 0;
  // 64-bit sums: identical to 32-bit ones for every block the decimators can
  // produce (|sum| < 2^27), and free of overflow for any other input.
  int64_t sum = 0;
  for (int32_t i = 0; i < length; i += 2) sum += values[i];
  // The mean is divided by 2 x length, not by the number of terms.
  const int64_t mean = sum / (2 * static_cast<int64_t>(length));
  int64_t deviation = 0;
  for (int32_t i = 0; i < length; i += 2) deviation += std::llabs(values[i] - mean);
  const int64_t terms = length / 2;
  if (terms == 0) return 0;
  return static_cast<int32_t>(deviation / terms);
}

void demodulate_raw(receiver_state& s) {
  const int32_t length = std::clamp(s.baseband_length, 0, AUDIO_SIZE);
  for (int32_t i = 0; i < length; ++i) s.audio[i] = static_cast<int16_t>(s.baseband[i]);
  s.audio_length = length;
}

namespace {

// Baseband values below this bound (the decimators produce at most 32768) let
// the squelch measure sum in 32-bit chunks: |v - mean| < 2^20, 64 terms per
// chunk lane.
constexpr int32_t SQUELCH_FAST_LIMIT = 1 << 19;

bool all_below(const int32_t* values, int32_t length, int32_t limit) {
  constexpr int32_t CHUNK = 16;
  int32_t i = 0;
  for (; i + CHUNK <= length; i += CHUNK) {
    int32_t inside = 0;
    for (int32_t j = 0; j < CHUNK; ++j) {
      inside += (values[i + j] > -limit && values[i + j] < limit) ? 1 : 0;
    }
    if (inside != CHUNK) return false;
  }
  for (; i < length; ++i) {
    if (values[i] <= -limit || values[i] >= limit) return false;
  }
  return true;
}

// mean_deviation of the I values and of the Q values of one block in one pass
// each, for small values (all_below SQUELCH_FAST_LIMIT); the same results as
// the two calls of mean_deviation. Four lanes: I, Q, I, Q.
void squelch_deviations(const int32_t* values, int32_t length, int32_t& dev_i, int32_t& dev_q) {
  constexpr int32_t CHUNK = 256;  // values, 64 per lane
  const int32_t pairs = length / 2;
  const int32_t whole = (length / 4) * 4;
  int64_t sum[4] = {0, 0, 0, 0};
  int32_t i = 0;
  for (; i + CHUNK <= whole; i += CHUNK) {
    int32_t part[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < CHUNK; j += 4) {
      for (int32_t l = 0; l < 4; ++l) part[l] += values[i + j + l];
    }
    for (int32_t l = 0; l < 4; ++l) sum[l] += part[l];
  }
  for (; i < length; ++i) sum[i % 4] += values[i];
  const int64_t divisor = 2 * static_cast<int64_t>(length);
  const int32_t mean_i = static_cast<int32_t>((sum[0] + sum[2]) / divisor);
  const int32_t mean_q = static_cast<int32_t>((sum[1] + sum[3]) / divisor);
  const int32_t mean[4] = {mean_i, mean_q, mean_i, mean_q};
  int64_t dev[4] = {0, 0, 0, 0};
  for (i = 0; i + CHUNK <= whole; i += CHUNK) {
    int32_t part[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < CHUNK; j += 4) {
      for (int32_t l = 0; l < 4; ++l) {
        const int32_t d = values[i + j + l] - mean[l];
        part[l] += d < 0 ? -d : d;
      }
    }
    for (int32_t l = 0; l < 4; ++l) dev[l] += part[l];
  }
  for (; i < length; ++i) dev[i % 4] += std::abs(values[i] - mean[i % 4]);
  dev_i = pairs > 0 ? static_cast<int32_t>((dev[0] + dev[2]) / pairs) : 0;
  dev_q = pairs > 0 ? static_cast<int32_t>((dev[1] + dev[3]) / pairs) : 0;
}

}  // namespace

bool apply_squelch(receiver_state& s) {
  const int32_t length = std::clamp(s.baseband_length, 0, BASEBAND_SIZE);
  int32_t dev_i = 0;
  int32_t dev_q = 0;
  if (length >= 2 && all_below(s.baseband, length, SQUELCH_FAST_LIMIT)) {
    squelch_deviations(s.baseband, length, dev_i, dev_q);
  } else if (length >= 2) {
    dev_i = mean_deviation(s.baseband, length);
    dev_q = mean_deviation(s.baseband + 1, length);
  }
  if (dev_i > s.squelch_level || dev_q > s.squelch_level) {
    s.quiet_blocks = 0;
    return false;
  }
  // Saturating count: a very long silence must not wrap back to 0.
  if (s.quiet_blocks < INT32_MAX) ++s.quiet_blocks;
  if (s.quiet_blocks <= s.squelch_delay) return false;
  if (s.exit_on_squelch) s.stop_requested = 1;
  if (s.channel_count == 1) {
    // baseband_length entries: twice the demodulated samples, so every one of
    // them is silenced; bounded by the audio array.
    const int32_t muted = std::min(std::max(length, s.audio_length), AUDIO_SIZE);
    std::fill(s.audio, s.audio + std::max(muted, 0), int16_t{0});
    return false;
  }
  return true;
}

void rotate_and_decimate(receiver_state& s) {
  const uint32_t length = std::min<uint32_t>(s.raw_length, RAW_BLOCK_SIZE);
  rotate_quarter(s.raw_block, length);
  if (s.use_fir) {
    decimate_fir(s, s.raw_block, length);
  } else {
    decimate_box(s, s.raw_block, length);
  }
}

bool demodulate_and_squelch(receiver_state& s) {
  demodulator_fn demodulator = s.demodulator != nullptr ? s.demodulator : demodulate_fm;
  demodulator(s);
  if (demodulator == demodulate_raw) return false;
  return apply_squelch(s);
}

void apply_post_filters(receiver_state& s) {
  // The broadcast receiver has filtered, resampled and de-emphasised already;
  // only the DC blocker is left, per channel.
  if (s.demodulator == demodulate_broadcast) {
    if (s.dc_blocking) block_dc_broadcast(s);
    return;
  }
  if (s.output_oversampling > 1) {
    s.audio_length = sum_decimate(s.audio, s.audio_length, s.output_oversampling);
  }
  if (s.output_rate > 0) reduce_rate(s);
  if (s.deemphasis) apply_deemphasis(s);
  if (s.dc_blocking) block_dc(s);
}

bool demodulate_block(receiver_state& s) {
  const bool hop = demodulate_and_squelch(s);
  if (s.demodulator != demodulate_raw) apply_post_filters(s);
  return hop;
}

}  // namespace brisel

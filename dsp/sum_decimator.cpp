#include "sum_decimator.h"

#include <algorithm>

namespace dsp {

namespace {

// Input pairs still needed to complete the current output pair. A factor
// below 1 emits a pair for every input pair, as the test
// acc_count >= the factor does after each increment.
inline uint32_t pairs_to_complete(const sum_decimator& s) {
  const int64_t need = static_cast<int64_t>(s.factor) - s.acc_count;
  return need < 1 ? 1u : static_cast<uint32_t>(need);
}

inline void emit_pair(sum_decimator& s, int32_t* out, int32_t& count) {
  out[count] = s.acc_i;
  out[count + 1] = s.acc_q;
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

int32_t decimate_box(sum_decimator& s, const uint8_t* bytes, uint32_t length, int32_t* out) {
  const uint32_t pairs = length / 2 + (length % 2);
  int32_t count = 0;
  uint32_t k = 0;
  while (k < pairs) {
    if (s.acc_count == 0 && (s.factor == 1 || s.factor == 2)) {
      const uint8_t* p = bytes + 2 * static_cast<size_t>(k);
      k += s.factor == 1 ? decimate_whole_groups<1>(p, pairs - k, out, count)
                         : decimate_whole_groups<2>(p, pairs - k, out, count);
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
    if (s.acc_count >= s.factor) emit_pair(s, out, count);
  }
  return count;
}

int32_t decimate_triangle(sum_decimator& s, const uint8_t* bytes, uint32_t length, int32_t* out) {
  const uint32_t pairs = length / 2 + (length % 2);
  const int32_t n = s.factor;
  const int32_t weight_sum = s.weight_sum;
  // factor[k] = weight k x the factor, as a double: the product of a
  // centred byte (|c| <= 128), a weight (<= 128) and the factor (<= 256)
  // is below 2^23, exact in a double, and the correctly rounded quotient of two
  // such integers truncates to the integer quotient (the quotient's distance to
  // the next integer, >= 1 / weight_sum, is far above its rounding error).
  double factor[SUM_DECIMATOR_MAX_WEIGHTS];
  const int32_t positions = std::clamp(n, 1, SUM_DECIMATOR_MAX_WEIGHTS);
  for (int32_t k = 0; k < positions; ++k) {
    factor[k] = static_cast<double>(s.weights[k]) * static_cast<double>(n);
  }
  // Weights exist for the factor 1..256 only (the command line refuses
  // rates that need more); positions beyond the table, or a zero weight sum,
  // add nothing instead of reading past the weights or dividing by zero.
  const bool usable = weight_sum != 0;
  const double divisor = usable ? static_cast<double>(weight_sum) : 1.0;

  // The carried sums in locals: out may point anywhere, and stores through it
  // would otherwise make the compiler reload and store the record each time.
  int32_t acc_i = s.acc_i;
  int32_t acc_q = s.acc_q;
  int32_t acc_count = s.acc_count;
  int32_t count = 0;
  uint32_t k = 0;
  while (k < pairs) {
    const int64_t need = static_cast<int64_t>(n) - acc_count;
    const uint32_t take = std::min(need < 1 ? 1u : static_cast<uint32_t>(need), pairs - k);
    const uint8_t* p = bytes + 2 * static_cast<size_t>(k);
    int32_t first = acc_count;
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
    acc_i += sum_i;
    acc_q += sum_q;
    acc_count = last;
    k += take;
    if (acc_count >= n) {
      out[count] = acc_i;
      out[count + 1] = acc_q;
      count += 2;
      acc_i = 0;
      acc_q = 0;
      acc_count = 0;
    }
  }
  s.acc_i = acc_i;
  s.acc_q = acc_q;
  s.acc_count = acc_count;
  return count;
}

}  // namespace

void design_sum_decimator(sum_decimator& s, int32_t factor, bool triangle) {
  s.factor = factor;
  s.triangle = triangle;
  // n above 256 does not fit the table (the command line refuses such rates);
  // the weights are then cut at the table's end rather than written past it.
  const int32_t n = s.factor;
  const int32_t filled = std::min(n, SUM_DECIMATOR_MAX_WEIGHTS);
  int32_t sum = 0;
  for (int32_t i = 0; i < filled; ++i) {
    s.weights[i] = i < n / 2 ? i : n - i;
    sum += s.weights[i];
  }
  s.weight_sum = sum;
  reset_sum_decimator(s);
}

void reset_sum_decimator(sum_decimator& s) {
  s.acc_i = 0;
  s.acc_q = 0;
  s.acc_count = 0;
}

int32_t sum_decimator_capacity(int32_t factor, uint32_t length) {
  // A block of ceil(length / 2) pairs completes at most that many output pairs
  // over the factor, plus the one its carried partial sum completes.
  const int64_t pairs = length / 2 + (length % 2);
  return static_cast<int32_t>(pairs / (factor < 1 ? 1 : factor) + 1);
}

int32_t run_sum_decimator(sum_decimator& s, const uint8_t* bytes, uint32_t length, int32_t* out) {
  return s.triangle ? decimate_triangle(s, bytes, length, out)
                    : decimate_box(s, bytes, length, out);
}

}  // namespace dsp

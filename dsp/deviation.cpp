#include "deviation.h"

#include <cstdlib>

namespace dsp {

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

void measure_deviation(const int32_t* values, int32_t length, int32_t& dev_i, int32_t& dev_q) {
  dev_i = 0;
  dev_q = 0;
  if (length < 2) return;
  if (all_below(values, length, SQUELCH_FAST_LIMIT)) {
    squelch_deviations(values, length, dev_i, dev_q);
  } else {
    dev_i = mean_deviation(values, length);
    dev_q = mean_deviation(values + 1, length);
  }
}

}  // namespace dsp

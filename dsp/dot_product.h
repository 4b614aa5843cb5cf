// The dot-product kernels of the FIR stages, inline so that each stage's loop
// is compiled (and vectorised) where it runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// sum a[k] b[k] for k < n, n a multiple of 8: eight partial sums in a fixed
// order, so the result depends on n and the inputs only (never on alignment
// or on the caller), and g++ keeps them in one vector register.
inline float dot_product(const float* a, const float* b, int32_t n) {
  float acc[8] = {};
  for (int32_t k = 0; k < n; k += 8) {
    for (int32_t j = 0; j < 8; ++j) acc[j] += a[k + j] * b[k + j];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// The same taps against two lines at once (I and Q), in 32-bit integers: exact
// while sum |taps| x max |x| stays below 2^31, which the caller guarantees.
inline void dot_product_pair(const int16_t* taps, const int16_t* a, const int16_t* b, size_t n,
                             int32_t& sum_a, int32_t& sum_b) {
  int32_t acc_a = 0;
  int32_t acc_b = 0;
  for (size_t k = 0; k < n; ++k) {
    acc_a += int32_t{taps[k]} * a[k];
    acc_b += int32_t{taps[k]} * b[k];
  }
  sum_a = acc_a;
  sum_b = acc_b;
}

}  // namespace dsp

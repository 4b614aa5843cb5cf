// The narrow-band chain's first low-pass: input_oversampling unsigned pairs
// summed into one centred pair, either with equal weights (the box) or with
// triangular ones (-F). Their arithmetic is fixed byte for byte.
#pragma once

#include <cstdint>

namespace dsp {

// Factors up to this have triangle weights (the command line refuses rates
// that need more).
constexpr int32_t SUM_DECIMATOR_MAX_WEIGHTS = 256;

struct sum_decimator {
  int32_t factor;  // input pairs per output pair; below 1 acts as 1
  bool triangle;
  int32_t weights[SUM_DECIMATOR_MAX_WEIGHTS];
  int32_t weight_sum;
  // Carried from block to block: the partial sums of the current output pair.
  int32_t acc_i;
  int32_t acc_q;
  int32_t acc_count;
};

// Sets the factor, the kind and (for the triangle) the weights, and resets.
void design_sum_decimator(sum_decimator& d, int32_t factor, bool triangle);
void reset_sum_decimator(sum_decimator& d);

// Output pairs that length input bytes give at most: out must hold twice this.
int32_t sum_decimator_capacity(int32_t factor, uint32_t length);

// Decimates the unsigned pairs of a block (a trailing odd byte counts as a
// pair with the next byte of the buffer, as the radio's blocks always come in
// whole pairs) into out, I and Q interleaved; returns the values written.
int32_t run_sum_decimator(sum_decimator& d, const uint8_t* bytes, uint32_t length, int32_t* out);

}  // namespace dsp

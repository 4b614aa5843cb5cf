// The squelch's measure of a block: the mean absolute deviation of the I
// values and of the Q values. Its arithmetic is fixed byte for byte.
#pragma once

#include <cstdint>

namespace dsp {

// The mean absolute deviation of values[0], values[2], ... up to length: the
// mean is taken as the sum over 2 x length (not over the terms), the
// deviation's sum over the terms. 0 for fewer than two values.
int32_t mean_deviation(const int32_t* values, int32_t length);

// mean_deviation of the I values and of the Q values of a block of pairs (I,
// Q interleaved), in one pass each for the values the decimators produce.
void measure_deviation(const int32_t* values, int32_t length, int32_t& dev_i, int32_t& dev_q);

}  // namespace dsp

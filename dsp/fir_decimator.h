// Decimation of a real signal by a whole factor through a linear-phase FIR
// low-pass: the multiplex from the discriminator's rate down to the rate the
// stereo decoder works at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

constexpr int32_t DECIMATOR_MAX_TAPS = 1024;
// Inputs taken per pass; any count is processed in passes of at most this.
constexpr int32_t DECIMATOR_CHUNK = 4096;

struct fir_decimator {
  int32_t factor;  // 1 passes the input through
  int32_t taps;    // multiple of 8, at most DECIMATOR_MAX_TAPS
  // Carried from block to block: the last taps - 1 inputs and how many inputs
  // the next output still waits for.
  int32_t wait;
  float coefficients[DECIMATOR_MAX_TAPS];  // oldest input first
  float line[DECIMATOR_MAX_TAPS + DECIMATOR_CHUNK];
};

// Designs the filter for inputs at rate_hz, flat to pass_hz and at least
// 80 dB down from stop_hz on, and resets the state. False (the record
// unusable) when the factor is below 1 or the filter needs more taps than the
// record holds.
bool design_fir_decimator(fir_decimator& d, int32_t factor, double rate_hz, double pass_hz,
                          double stop_hz);

// Back to the state after the design: no input seen.
void reset_fir_decimator(fir_decimator& d);

// Filters count inputs and writes every factor-th output to out, which holds at
// least count / factor + 1 values. Returns the outputs written. The outputs do
// not depend on how the input is cut into calls.
size_t run_fir_decimator(fir_decimator& d, const float* in, size_t count, float* out);

}  // namespace dsp

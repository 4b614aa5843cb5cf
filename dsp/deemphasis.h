// De-emphasis of broadcast FM: the first-order low-pass 1 / (1 + j w tau)
// (tau 50 us in Europe and most of the world, 75 us in the Americas and
// Korea), as a one-pole, one-zero digital filter designed for the rate it runs
// at.
#pragma once

#include <cstddef>

namespace dsp {

struct deemphasis_filter {
  // y[n] = b0 x[n] + b1 x[n-1] + a1 y[n-1], DC gain 1.
  double b0;
  double b1;
  double a1;
  // Carried from block to block.
  double last_in;
  double last_out;
};

// The pole and the zero are chosen so that the magnitude follows the analog
// curve as closely as possible (least largest error in dB) from 50 Hz to 16 kHz
// or 0.45 of the rate, whichever is lower: within 0.05 dB at 48 kHz, 0.5 dB at
// 8 kHz. Resets the state. False for a tau or rate that is not positive.
bool design_deemphasis(deemphasis_filter& f, double tau_seconds, double rate_hz);

void reset_deemphasis(deemphasis_filter& f);

// Filters count samples, stride apart, in place.
void run_deemphasis(deemphasis_filter& f, float* samples, size_t count, size_t stride);

// The filter's gain at freq_hz for rate_hz, in dB (for the tests and the notes).
double deemphasis_gain_db(const deemphasis_filter& f, double freq_hz, double rate_hz);

}  // namespace dsp

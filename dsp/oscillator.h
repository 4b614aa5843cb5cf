// A complex oscillator that shifts a signal down by a frequency given as an
// exact fraction of the sample rate. Its phase is a function of the sample
// index alone (kept as an integer remainder), so two oscillators of the same
// frequency agree at every index whenever they were started, and a run of any
// length never drifts.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace dsp {

// Samples between re-anchorings on the exact integer phase.
constexpr size_t OSCILLATOR_SPAN = 256;

struct oscillator {
  // Cycles per sample = num / den, den > 0, |num| < den after design.
  int64_t num = 0;
  int64_t den = 1;
  // The phase of the next sample in cycles, exactly: acc / den, 0 <= acc < den.
  int64_t acc = 0;
  int64_t index = 0;  // the next sample's index
  // exp(-j 2 pi (num/den) i) for i < OSCILLATOR_SPAN, each from the exact
  // phase, so a run multiplies by the anchor and the table and never
  // accumulates rounding.
  std::complex<float> ramp[OSCILLATOR_SPAN];
};

// Shift by shift_num / shift_den cycles per sample (shift_hz / rate_hz for a
// shift in Hz: a signal at +shift_hz comes out at 0 Hz). Positions the
// oscillator at index 0. False, with the record left at no shift, for
// shift_den <= 0.
bool design_oscillator(oscillator& o, int64_t shift_num, int64_t shift_den);

// Moves to sample index n (any, also backwards); the phase is that of index n.
void seek_oscillator(oscillator& o, int64_t n);

// out[i] = in[i] * exp(-j 2 pi (num/den) (index + i)); in and out may be the
// same array. Advances the index by count. The error stays at float rounding
// (a few 1e-7 of the amplitude) for any count and any index.
void run_oscillator(oscillator& o, const std::complex<float>* in, std::complex<float>* out,
                    size_t count);

}  // namespace dsp

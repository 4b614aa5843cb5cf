// Design of the linear-phase low-pass filters of the broadcast receiver:
// Kaiser-windowed sinc prototypes, computed once when a run is set up.
#pragma once

#include <cstdint>

namespace brisel {

// Every filter's length is a multiple of this, so that the dot products run in
// whole chunks that g++ vectorises at -O2 (the extra taps are part of the
// design, not zero padding).
constexpr int32_t TAP_MULTIPLE = 8;

// Stop-band attenuation of every designed filter, dB.
constexpr double STOPBAND_DB = 80.0;

// The Kaiser window's shape parameter for the attenuation.
double kaiser_beta(double attenuation_db);

// Taps for a transition band of transition_hz at rate_hz, rounded up to a
// multiple of TAP_MULTIPLE; 0 when the transition is not positive.
int32_t kaiser_taps(double transition_hz, double rate_hz, double attenuation_db);

// The prototype at u samples from its centre: an ideal low-pass of cutoff
// (cycles per sample, 0..0.5) under a Kaiser window of half_length samples.
// Zero at and beyond |u| = half_length.
double windowed_sinc(double u, double cutoff, double half_length, double beta);

}  // namespace brisel

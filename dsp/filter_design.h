// Design of linear-phase low-pass filters: Kaiser-windowed sinc prototypes,
// computed once when a stage is set up.
#pragma once

#include <cstdint>

namespace dsp {

// Every filter of the broadcast chain has a length that is a multiple of this,
// so that the dot products run in whole chunks that g++ vectorises at -O2 (the
// extra taps are part of the design, not zero padding).
constexpr int32_t TAP_MULTIPLE = 8;

// Stop-band attenuation of the broadcast chain's filters, dB.
constexpr double STOPBAND_DB = 80.0;

// Modified Bessel function of the first kind, order 0, by its power series;
// 60 terms are far beyond what beta < 20 needs (the terms fall below 1e-30).
double bessel_i0(double x);

// The Kaiser window's shape parameter for the attenuation.
double kaiser_beta(double attenuation_db);

// Kaiser's estimate of the order (taps less one) for a transition band of
// transition_hz at rate_hz, unrounded; 0 when the transition is not positive.
double kaiser_order(double transition_hz, double rate_hz, double attenuation_db);

// Taps for a transition band of transition_hz at rate_hz, rounded up to a
// multiple of TAP_MULTIPLE; 0 when the transition is not positive.
int32_t kaiser_taps(double transition_hz, double rate_hz, double attenuation_db);

// The Kaiser window at u samples from its centre, 1 there: I0(beta sqrt(1 -
// (u / half_length)^2)) / I0(beta), i0_beta being I0(beta). Defined up to and
// including |u| = half_length.
double kaiser_window(double u, double half_length, double beta, double i0_beta);

// The ideal low-pass of cutoff (cycles per sample, 0..0.5) at u samples from
// its centre: 2 cutoff sinc(2 cutoff u).
double ideal_lowpass(double u, double cutoff);

// The prototype at u samples from its centre: the ideal low-pass of cutoff
// under a Kaiser window of half_length samples. Zero at and beyond |u| =
// half_length.
double windowed_sinc(double u, double cutoff, double half_length, double beta);

}  // namespace dsp

// Complex I/Q signals for the tests of rate conversion: spectra, tone levels,
// a rational resampler and the normalised cross-correlation. Pure maths; no
// program is run, so unit tests link it too.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

using iq = std::complex<double>;

// Unsigned bytes offset by 128 (clients' format) or signed bytes (the radio's),
// in pairs I, Q, as complex values in units of one step. A trailing odd byte is dropped.
std::vector<iq> iq_from_u8(const std::vector<uint8_t>& bytes);
std::vector<iq> iq_from_s8(const std::vector<int8_t>& bytes);
// Back to signed bytes, rounded and clamped to -128..127.
std::vector<int8_t> iq_to_s8(const std::vector<iq>& x);

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::vector<iq>& a);

// The amplitude of the complex exponential at freq (Hz; negative below the
// centre) in x, Hann-windowed over the whole of x; a pure e^(j 2 pi f t) of
// amplitude A gives A.
double tone_level(const std::vector<iq>& x, double rate, double freq);
inline double db(double ratio) {
  return 20.0 * std::log10(ratio);
}

// Changes the rate by up / down with a Kaiser-windowed sinc interpolator and no
// delay: output n is the band-limited input at time n x down / up. Relative to
// the narrower of the two Nyquist limits it is flat to about 85 % and about
// 80 dB down from 105 % on.
std::vector<iq> resample(const std::vector<iq>& x, int up, int down);

// SINAD of a tone of freq in real samples x at rate, in dB: the least-squares
// fit of the tone and DC (three parameters, solved jointly) against what is
// left over. A windowed spectrum would not do for the best receivers: the
// leakage of a Hann window from a tone between bins is itself near -45 dB.
double fitted_sinad_db(const std::vector<double>& x, double rate, double freq);

// |sum a conj(b)| / sqrt(sum |a|^2 sum |b|^2) over the first count samples of
// each (count = the shorter length when 0).
double normalised_correlation(const std::vector<iq>& a, const std::vector<iq>& b, size_t count = 0);

// The lag l in 0..max_lag at which a[l..] matches b best, and the correlation there.
struct alignment {
  size_t lag = 0;
  double correlation = 0.0;
};
alignment align(const std::vector<iq>& a, const std::vector<iq>& b, size_t max_lag);

}  // namespace testsupport

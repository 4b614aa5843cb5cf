// The time-domain down-converter of one channel: a mixer at the capture rate,
// a Kaiser-windowed low-pass and decimation by a whole factor, each output
// computed only where it is kept. Its cost grows with the capture rate times
// the filter's length, which is what the channel bank avoids; it stays as the
// simple reference implementation and for single channels of narrow captures.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oscillator.h"

namespace dsp {

struct iq_decimator {
  int32_t factor = 0;  // input samples per output
  int32_t taps = 0;    // a multiple of 4
  // Each real tap twice (the I and the Q lane), oldest input first.
  std::vector<float> coeffs;
  oscillator mixer;
  // The last taps - 1 mixed inputs, then the current call's inputs.
  std::vector<std::complex<float>> line;
  // Global input index of line[0], and of the next output's newest input.
  int64_t line_start = 0;
  int64_t next_newest = 0;
};

// Channel at centre_hz (relative to the capture's centre) and capture_rate /
// factor: flat to 0.4 x the output rate, at least attenuation_db down from
// 0.5 x it. The first input fed has index first_index, and output r is the
// filtered signal around input r x factor - (taps - 1) / 2 (a fixed delay of
// (taps - 1) / 2 input samples); outputs whose window reaches before the
// first input are not produced. False for a factor below 1, a rate below 1, or
// a filter longer than max_taps.
bool design_iq_decimator(iq_decimator& d, int64_t capture_rate, int64_t centre_hz, int32_t factor,
                         double attenuation_db = 75.0, int64_t first_index = 0,
                         int32_t max_taps = 1 << 17);

// Appends the outputs of count more inputs to out. Identical for any split.
void run_iq_decimator(iq_decimator& d, const std::complex<float>* in, size_t count,
                      std::vector<std::complex<float>>& out);

}  // namespace dsp

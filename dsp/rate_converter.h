// Decimation of the radio's I/Q bytes by a whole factor: a captured stream is
// low-pass filtered and every factor-th sample kept, so that nothing outside
// the narrower band folds into it, and it comes out as unsigned bytes offset by
// 128. Pure computation: no threads, locks or I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

// Decimation factors above this are not offered: the filter grows with the
// factor (about 40 taps per unit) and a client rate below 7813 Hz is of no use
// to a client of the dongle protocol anyway.
constexpr int MAX_DECIMATION = 256;

// The anti-aliasing low-pass for decimating by factor (2..MAX_DECIMATION): a
// Kaiser-windowed sinc, odd length and symmetric (linear phase), gain 1 at
// DC. Its delay, (length - 1) / 2 input samples, is a whole number of output
// samples: filter_delay(factor). In units of the input rate it
// passes up to 0.4 / factor within 0.5 dB and rejects from 0.5 / factor by at
// least 60 dB, so everything that would fold into the client's band is 60 dB
// down and the band's outer fifth is kept, if tilted.
std::vector<double> design_decimation_filter(int factor);
// The filter's delay in output samples: converted output m is centred on input
// sample (m - filter_delay) x factor.
int filter_delay(int factor);

// Filter and decimation state of one stream. The filter runs in integers: taps
// scaled by 2^shift and summing to exactly 2^shift, so a constant passes
// unchanged.
struct rate_converter {
  int factor = 1;
  int shift = 0;
  std::vector<int16_t> taps;  // odd length; empty when factor is 1
  // Delay lines for I and Q: the last taps.size() - 1 samples, then room for
  // one slice of new ones.
  std::vector<int16_t> i_line, q_line;
  size_t phase = 0;  // new samples to take before the next output
  int pending = -1;  // an I byte whose Q byte is still to come, or -1
};

// Starts a stream afresh for the factor (1..MAX_DECIMATION): the delay lines
// hold zeros, and the first input sample is the first one kept.
void reset_converter(rate_converter& c, int factor);

// The most bytes convert_block writes for length input bytes.
size_t converted_size_bound(const rate_converter& c, size_t length);

// Converts the radio's signed I/Q bytes to the clients' unsigned bytes offset
// by 128. Factor 1 flips the top bit of every byte; above 1 every factor-th
// sample of the filtered stream is kept, rounded to nearest and saturated to
// 0..255. The output depends only on the bytes, never on how they are split
// over calls (an odd byte waits for its partner). Returns the bytes written.
size_t convert_block(rate_converter& c, const uint8_t* in, size_t length, uint8_t* out);

}  // namespace dsp

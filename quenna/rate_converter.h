// Rates below what the radio delivers: the radio captures at a whole multiple
// of the client's rate and the server low-pass filters and decimates, so that
// nothing outside the client's band folds into it. Pure computation: no
// threads, locks or I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenna {

// The rates a HackRF delivers, in samples per second.
constexpr uint32_t RADIO_MIN_RATE = 2000000;
constexpr uint32_t RADIO_MAX_RATE = 20000000;
// Decimation factors above this are not offered: the filter grows with the
// factor (about 40 taps per unit) and a client rate below 7813 Hz is of no use
// to a client of this protocol anyway.
constexpr int MAX_DECIMATION = 256;

// How a client's rate is served.
struct rate_plan {
  bool accepted = false;  // false: the radio keeps the rate it has
  uint32_t radio_rate = 0;
  int factor = 1;  // 1: the radio's bytes go out as they are
  bool operator==(const rate_plan&) const = default;
};

// With convert set, a rate below RADIO_MIN_RATE is captured at the smallest
// whole multiple N x rate that is at least RADIO_MIN_RATE and decimated by N.
// Without it every accepted rate goes to the radio as asked. 0 and rates above
// RADIO_MAX_RATE are refused either way (the library's arithmetic overflows
// from 2^27 Hz), as are rates that would need a factor above MAX_DECIMATION.
rate_plan plan_rate(uint32_t client_rate, bool convert);

// The line that explains a plan: "set sample rate R (radio at S, decimating by N)\n"
// when it converts, "set sample rate R\n" otherwise (R printed signed, as the
// command trace has always done), and for a refused rate the warning
// "Refusing sample rate R Hz: ...\n" in refusal.
struct rate_messages {
  std::string trace;
  std::string refusal;
};
rate_messages describe_rate(uint32_t client_rate, const rate_plan& plan);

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

}  // namespace quenna

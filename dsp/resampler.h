// Rate conversion by any rational ratio (input rate to output rate, both whole
// Hz): a windowed-sinc low-pass evaluated at each output's exact position
// between the inputs, for one or two channels that share the position (so the
// two see the same filter and the same delay).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

constexpr int32_t RESAMPLER_MAX_TAPS = 2048;
// The prototype is tabulated at most at this many points per input sample;
// between them it is interpolated linearly (error below 1e-5 of its peak for
// every cutoff below a quarter of the input rate). A ratio whose outputs fall
// on at most this many positions between two inputs (48 kHz from 170 kHz: 24)
// gets a row for each of them and needs no interpolation.
constexpr int32_t RESAMPLER_PHASES = 128;
constexpr int32_t RESAMPLER_CHUNK = 4096;

struct resampler {
  int32_t taps;  // multiple of 8, at most RESAMPLER_MAX_TAPS
  // The ratio, reduced: each output advances the position by step / unit
  // input samples.
  int64_t step;
  int64_t unit;
  int32_t phases;  // rows of the table, less one
  // Carried from block to block: the last taps - 1 inputs of each channel, and
  // where the next output lies: at the input index next_index of the line
  // plus next_fraction / unit.
  int64_t next_index;
  int64_t next_fraction;
  // Row p (taps values) holds the prototype at phase p / phases, oldest input
  // first: at most (RESAMPLER_PHASES + 1) x RESAMPLER_MAX_TAPS values, sized
  // by the design.
  std::vector<float> table;
  float line[2][RESAMPLER_MAX_TAPS + RESAMPLER_CHUNK];
  float blended[RESAMPLER_MAX_TAPS];  // work space: the coefficients of one output
};

// Designs the low-pass (flat to pass_hz, at least 80 dB down from stop_hz) for
// input_rate to output_rate and resets the state. False (the record unusable)
// for a rate below 1, an output rate above the input rate, edges that leave no
// transition band, or a filter longer than the record holds.
bool design_resampler(resampler& r, int64_t input_rate, int64_t output_rate, double pass_hz,
                      double stop_hz);

void reset_resampler(resampler& r);

// Converts count inputs of one channel (b null) or two (a and b), writing the
// outputs to out_a (and out_b), which hold at least max_outputs values; a
// call never writes more than count x output / input rate + 1 outputs.
// Returns the outputs written. The outputs do not depend on how the input is
// cut into calls.
size_t run_resampler(resampler& r, const float* a, const float* b, size_t count, float* out_a,
                     float* out_b);

// Outputs that count more inputs can produce at most.
size_t resampler_capacity(const resampler& r, size_t count);

}  // namespace dsp

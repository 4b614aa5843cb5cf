// The broadcast receiver (-B): the exact angle of each baseband pair against
// the previous one gives the multiplex at the demodulation rate; a real FIR
// low-pass decimates it to the multiplex rate; with stereo (-S) the pilot loop
// recovers L-R; a windowed-sinc resampler takes L+R (and L-R) to the output
// rate with one filter, the matrix forms left and right, and a designed
// first-order filter de-emphasises each channel. Signed 16-bit output, mono or
// interleaved left/right.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deemphasis.h"
#include "fir_decimator.h"
#include "resampler.h"
#include "stereo_decoder.h"

namespace dsp {

constexpr int32_t BROADCAST_OUTPUT_RATE = 48000;
constexpr int32_t BROADCAST_MIN_OUTPUT_RATE = 8000;
constexpr int32_t BROADCAST_MAX_OUTPUT_RATE = 96000;
// The multiplex rate (demodulation rate / output oversampling) it accepts:
// enough for the stereo multiplex up to 53 kHz, small enough for the filters'
// tables.
constexpr int32_t BROADCAST_MIN_MULTIPLEX_RATE = 120000;
constexpr int32_t BROADCAST_MAX_MULTIPLEX_RATE = 256000;
// Deviation that gives full scale at the output.
constexpr double BROADCAST_FULL_DEVIATION_HZ = 75000.0;
// Baseband pairs per pass through the chain: the work buffers stay small.
constexpr int32_t BROADCAST_CHUNK = 4096;
constexpr int32_t BROADCAST_MAX_EVENTS = 16;

struct broadcast_receiver {
  int32_t stereo;      // -S
  int32_t tau_us;      // -e: 50 or 75
  double angle_scale;  // radians per sample -> multiplex units
  int32_t input_rate;  // demodulation rate
  int32_t multiplex_rate;
  int32_t output_rate;
  // Carried from block to block.
  int32_t last_i;
  int32_t last_q;
  fir_decimator decimator;
  stereo_decoder decoder;
  resampler converter;
  deemphasis_filter deemphasis[2];
  // Each change of the pilot decision, for the caller to tell once.
  pilot_status events[BROADCAST_MAX_EVENTS];
  int32_t event_count;
  pilot_status announced;
  // Work buffers of one pass.
  float multiplex[BROADCAST_CHUNK];
  float decimated[BROADCAST_CHUNK];
  float difference[BROADCAST_CHUNK];
  float left[BROADCAST_CHUNK];
  float right[BROADCAST_CHUNK];
};

// Designs every stage for input_rate (the demodulation rate), decimation
// factor, output rate, stereo and tau, and resets the state. False when a
// stage cannot be built for these rates (see the limits above).
bool design_broadcast(broadcast_receiver& b, int32_t input_rate, int32_t factor,
                      int32_t output_rate, bool stereo, int32_t tau_us);

void reset_broadcast(broadcast_receiver& b);

// The angle of (x, y), as atan2(y, x) in double precision: the same value to
// within two steps of a double near pi (4.5e-16 radians), computed so that a
// loop of them vectorises.
double exact_angle(double y, double x);

// Turns pairs baseband pairs (I, Q interleaved) into output samples in out
// (mono, or left/right interleaved), which holds at least 2 x pairs values.
// Returns the samples written.
size_t run_broadcast(broadcast_receiver& b, const int32_t* baseband, size_t pairs, int16_t* out);

}  // namespace dsp

// The stereo decoder of the broadcast multiplex: a phase-locked loop on the
// 19 kHz pilot, the L-R signal demodulated from its 38 kHz suppressed carrier
// (twice the pilot's phase), and the pilot detector that decides between
// stereo and mono.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsp {

// Pilot detection, on the pilot's amplitude as the loop measures it, in units
// of the multiplex (1 = 75 kHz deviation; a broadcast pilot is 0.09 to 0.10).
// The pilot is found above STEREO_PILOT_FOUND and lost below
// STEREO_PILOT_LOST, each only after the level has stayed there for
// STEREO_PILOT_HOLD seconds, so that neither noise nor a fading signal makes
// the decision flap.
constexpr double STEREO_PILOT_FOUND = 0.04;  // 3 kHz of deviation
constexpr double STEREO_PILOT_LOST = 0.02;   // 1.5 kHz
constexpr double STEREO_PILOT_HOLD = 0.1;
// The loop follows the pilot within this distance of 19 kHz.
constexpr double STEREO_PULL_IN_HZ = 50.0;

enum class pilot_status : int8_t { unknown, absent, present };

// The loop's filter, the amplitude and the decision are updated once per
// STEREO_UPDATE samples from the detector's smoothed output (far faster than
// the loop's 20 Hz); the phase advances every sample.
constexpr int32_t STEREO_UPDATE = 16;

struct stereo_decoder {
  // Set by the design.
  double rate;
  double nominal;  // 19 kHz in turns per sample
  double limit;    // the pull-in range, in turns per sample
  double smooth;   // coefficient of the detector's low-pass stages
  double slow;     // coefficient of the amplitude's smoothing, per update
  double gain_p;   // loop filter: proportional and integral (per update) gains
  double gain_i;
  int32_t hold;  // samples
  // Carried from block to block.
  uint32_t phase;        // of the pilot, in 2^-32 turns
  uint32_t step;         // the phase's advance per sample until the next update
  double frequency;      // turns per sample
  double error[2];       // the phase detector's two low-pass stages
  double level[2];       // the same for the in-phase product
  double amplitude;      // the pilot's amplitude, smoothed
  int32_t until_update;  // samples
  int32_t count;         // samples the level has stayed beyond a threshold
  pilot_status status;
};

// For a multiplex at rate_hz (at least 60 kHz, so that the 38 kHz carrier and
// its sidebands fit). Resets the state. False when the rate is too low.
bool design_stereo_decoder(stereo_decoder& d, double rate_hz);

void reset_stereo_decoder(stereo_decoder& d);

// For each multiplex sample, the L-R product (twice the multiplex times the
// 38 kHz carrier: its low part is L-R at the scale of L+R) in difference, or 0
// while no pilot is present, so that the output is mono then. The caller
// low-passes both the multiplex (L+R) and difference with the same filter.
// The decision may change within the call: see status.
void decode_stereo(stereo_decoder& d, const float* multiplex, size_t count, float* difference);

}  // namespace dsp

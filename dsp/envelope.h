// Envelope (AM) and sideband (USB, LSB) demodulators of the narrow-band chain:
// one output per baseband pair, scaled, saturated to 16 bits.
#pragma once

#include <cstdint>

namespace dsp {

// sqrt(I^2 + Q^2) x scale for each pair of the values (I, Q interleaved);
// returns the samples written (length / 2).
int32_t run_envelope(const int32_t* values, int32_t length, int32_t scale, int16_t* audio);

// (I + Q) x scale for the upper sideband, (I - Q) x scale for the lower.
int32_t run_upper_sideband(const int32_t* values, int32_t length, int32_t scale, int16_t* audio);
int32_t run_lower_sideband(const int32_t* values, int32_t length, int32_t scale, int16_t* audio);

}  // namespace dsp

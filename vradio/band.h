// The receiver's band as a HackRF shapes it: the MAX2837's baseband low-pass
// filter ahead of the ADC, and the ADC folding everything that filter passes
// beyond ±rate/2 back into the band. Pure: the library calls and the scene
// synthesis share it, and the tests call it directly.
#pragma once

#include <cstdint>
#include <optional>

namespace vradio {

// The filter's bandwidths (two-sided, Hz), narrowest first.
inline constexpr uint32_t FILTER_BANDWIDTHS[] = {
    1750000, 2500000,  3500000,  5000000,  5500000,  6000000,  7000000,  8000000,
    9000000, 10000000, 12000000, 14000000, 15000000, 20000000, 24000000, 28000000,
};

// hackrf_compute_baseband_filter_bw: the widest bandwidth at or below hz, the
// narrowest when hz is below it; 0 above 28 MHz, as the library's table walk
// ends on its terminator there.
uint32_t compute_filter_bandwidth(uint32_t hz);

// hackrf_compute_baseband_filter_bw_round_down_lt: the widest bandwidth below
// hz (the narrowest when none is).
uint32_t compute_filter_bandwidth_round_down_lt(uint32_t hz);

// What the firmware sets when asked for hz: the narrowest bandwidth at or
// above it; nothing (the request is refused) above 28 MHz.
std::optional<uint32_t> firmware_filter_bandwidth(uint32_t hz);

// The bandwidth hackrf_set_sample_rate sets with a rate: the firmware's choice
// for the library's pick at three quarters of the rate.
uint32_t filter_for_rate(double rate);

// A pass band this far down is not received at all: a full-scale signal there
// is below half a step of the 8-bit samples.
constexpr double FILTER_FLOOR_DB = -60;

// The filter's amplitude response at offset_hz from the tuned frequency: a
// fifth-order Butterworth with its -3 dB corner at half the bandwidth; 0 below
// FILTER_FLOOR_DB.
double filter_gain(double offset_hz, uint32_t filter_hz);

// The amplitude at which a signal offset_hz from the tuned frequency reaches
// the samples. filter_hz 0 is an ideal band: 1 within ±rate/2, 0 beyond it.
// Otherwise filter_gain, wherever the signal lies: sampled at rate, a signal
// beyond ±rate/2 lands at its offset modulo rate, as an ADC folds it.
double band_gain(double offset_hz, double rate, uint32_t filter_hz);

}  // namespace vradio

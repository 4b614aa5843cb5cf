// What the HackRF takes, in one place: the programs check their options and
// clients' commands against these before the radio is asked, and word their
// messages from them. The virtual radio keeps its own model of the device.
#pragma once

#include <cstdint>

namespace radio {

// Sample rates the radio delivers, in samples per second. Slower rates are
// captured faster and decimated by the programs; above 20 MS/s the samples
// come with gaps (and from 2^27 the library's own arithmetic overflows).
constexpr uint32_t MIN_SAMPLE_RATE = 2000000;
constexpr uint32_t MAX_SAMPLE_RATE = 20000000;

// The frequencies it tunes, in Hz. The firmware refuses MAX_FREQUENCY itself
// (it takes everything below 7250 MHz), so that one value is left to the
// radio's own answer.
constexpr int64_t MIN_FREQUENCY = 1000000;
constexpr int64_t MAX_FREQUENCY = 7250000000;

// The receive amplifiers, in dB. The library refuses a gain above the
// maximum and rounds one within the range down to the step.
constexpr uint32_t LNA_GAIN_MAX = 40;
constexpr uint32_t LNA_GAIN_STEP = 8;
constexpr uint32_t VGA_GAIN_MAX = 62;
constexpr uint32_t VGA_GAIN_STEP = 2;

// The RF amplifier is off (0) or on (1); the firmware refuses other values.
constexpr uint8_t AMP_OFF = 0;
constexpr uint8_t AMP_ON = 1;

// The firmware's version text is at most this long (its buffer holds one more
// byte for the end).
constexpr int FIRMWARE_TEXT_MAX = 255;

constexpr bool frequency_in_range(int64_t hz) {
  return hz >= MIN_FREQUENCY && hz <= MAX_FREQUENCY;
}
constexpr bool lna_gain_valid(uint32_t db) {
  return db <= LNA_GAIN_MAX && db % LNA_GAIN_STEP == 0;
}
constexpr bool vga_gain_valid(uint32_t db) {
  return db <= VGA_GAIN_MAX && db % VGA_GAIN_STEP == 0;
}

}  // namespace radio

// The waterfall's rows: the power of each bin of the bank's forward FFT,
// summed into display bins from centre - rate/2 to centre + rate/2 and averaged
// over the blocks of a row, as u8 dB values (v / 2 - 127.5 is dB, 0 dB being a
// complex tone of magnitude 1, i.e. a full-scale one).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp {

struct spectrum_display {
  int32_t fft_size = 0;  // N: the bins of one block, in the FFT's order (DC first)
  int32_t bins = 0;      // display bins, 1..N
  // Display bin b sums the FFT bins [first[b], first[b + 1]) counted from
  // -rate/2 (the FFT's bin (j + N/2) mod N for j from there).
  std::vector<int32_t> first;
  // Per FFT bin, in the FFT's order, summed over the blocks taken: the sum per
  // bin vectorises, the reduction to display bins waits for the row.
  std::vector<float> power;
  int32_t blocks = 0;  // blocks taken since the last row
};

// False (the record unusable) unless 1 <= bins <= fft_size.
bool design_spectrum_display(spectrum_display& d, int32_t fft_size, int32_t bins);
void reset_spectrum_display(spectrum_display& d);

// Adds one block's unscaled forward FFT of fft_size samples (inputs in units
// of full scale).
void add_spectrum_block(spectrum_display& d, const std::complex<float>* fft);

// The mean over the blocks taken as u8 values into out (bins of them), then
// starts the next row. With no block taken the row is all 0.
void take_spectrum_row(spectrum_display& d, uint8_t* out);

// clamp(round(2 * (dB + 127.5)), 0, 255) for a power (1 = 0 dB).
uint8_t display_value(double power);

}  // namespace dsp

// A fast-convolution (overlap-save) channel bank: one forward FFT of the
// capture shared by every channel, and per channel its bins, its filter
// response, a small inverse FFT at its own rate, a block-phase correction, a
// fine shift for the offset between its centre and the nearest bin, and where
// its rate needs it a short fractional resampler.
//
// Threads: the front end and the channels are separate records. One thread
// feeds the front end, which fills spectrum blocks; any number of threads run
// channels on a filled block (read-only), each channel owned by one thread at
// a time (retunes too are made by the thread that owns the channel, between
// blocks). A spectrum block must stay unchanged until every channel run on it
// has returned: the front end writes into whatever block it is given, so a
// program keeps a few blocks and reuses one when its count of pending channel
// runs is zero. FFT plans come from one process-wide cache guarded by a mutex (the
// FFT library's planner is process-wide and not thread-safe); executing a plan
// is safe from any thread.
//
// Time: channel output index r (at its rate R) is the channel's signal at
// capture index r x fs / R - delay, delay = bank_layout::delay capture
// samples, the same for every channel and rate. Everything follows the
// capture's sample index, so two channels of the same centre and rate give the
// same samples at the same indices whenever they were created.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oscillator.h"
#include "resampler.h"

namespace dsp {

using cf32 = std::complex<float>;

struct fft_free {
  void operator()(cf32* p) const { fftwf_free(p); }
};
// Aligned as the FFT plans expect.
using fft_array = std::unique_ptr<cf32[], fft_free>;
fft_array make_fft_array(size_t count);

// The usable band, the same for every program: a channel fits when
// |centre - capture centre| + rate / 2 <= 0.4 x capture rate.
bool channel_fits(int64_t capture_rate, int64_t centre_offset_hz, int64_t rate);

// The shared block structure of one capture rate.
struct bank_layout {
  int64_t capture_rate = 0;
  int32_t size = 0;      // N, the forward FFT's size
  int32_t advance = 0;   // L = 3N/4 new samples per block
  int32_t overlap = 0;   // V = N/4: every channel filter spans at most V + 1 inputs
  int32_t delay = 0;     // V/2: every channel's delay in capture samples
  bool measure = false;  // plan with FFTW_MEASURE (slower start, faster runs)
};

// N = fs / 500 (500 Hz bins) when that is a whole multiple of 4; otherwise the
// multiple of 4 nearest fs / 500 whose prime factors are at most 13 (the bins
// are then fs / N Hz wide and every rate goes through the resampler). False for
// a capture rate below 8 kHz or above 200 MS/s.
bool design_bank_layout(bank_layout& layout, int64_t capture_rate, bool measure);

// One block's spectrum: the FFT of capture samples [bL - V, bL - V + N).
struct spectrum_block {
  int64_t sequence = -1;  // b; -1 while empty
  fft_array bins;         // N values
};
void make_spectrum_block(const bank_layout& layout, spectrum_block& block);

struct front_end {
  bank_layout layout;
  fftwf_plan plan = nullptr;
  fft_array window;      // the block being gathered: V old samples, then new ones
  int32_t filled = 0;    // samples in window
  int64_t sequence = 0;  // the next block's b
};

// False when the layout is unusable. Resets the capture index to 0 (the
// samples before it count as zeros).
bool design_front_end(front_end& f, const bank_layout& layout);
void reset_front_end(front_end& f);

// Takes inputs until one block is complete or the input runs out, and returns
// how many it took. When a block completes, out (made by make_spectrum_block)
// holds it and ready is set; otherwise out is untouched and ready cleared.
// The blocks do not depend on how the input is cut. Bytes: signed I/Q pairs
// (value / 128) or unsigned ones ((value - 128) / 128); count is in pairs.
size_t feed_front_end(front_end& f, const cf32* in, size_t count, spectrum_block& out, bool& ready);
size_t feed_front_end(front_end& f, const int8_t* in, size_t count, spectrum_block& out,
                      bool& ready);
size_t feed_front_end(front_end& f, const uint8_t* in, size_t count, spectrum_block& out,
                      bool& ready);

struct bank_channel {
  bank_layout layout;
  int64_t centre_hz = 0;  // relative to the capture's centre
  int64_t rate = 0;       // output rate, Hz
  // The bank's own rate for this channel: bins x fs / N, exact; equal to rate
  // unless the resampler is used.
  int32_t bins = 0;           // M, a multiple of 4
  int32_t kept = 0;           // 3M/4 new outputs per block at the bank's rate
  int64_t bin = 0;            // nearest bin to the centre, signed
  double attenuation_db = 0;  // the bank filter's design attenuation
  fftwf_plan inverse = nullptr;
  fft_array response;  // M: the filter, the fine shift folded in, 1/N scaling
  fft_array work;      // M
  fft_array time;      // M
  fft_array ramp;      // 3M/4: the fine shift across one block, from its start
  oscillator fine;     // the residual offset, at the bank's rate
  std::unique_ptr<dsp::resampler> resampler;  // null when the bank's rate is the rate
  int64_t resample_in = 0;                    // bank rate x N (the resampler's scaled input rate)
  int64_t resample_out = 0;                   // rate x N
  std::vector<float> split[4];                // resampler work: I, Q in and out
  int64_t expected = -1;                      // the next block's sequence; -1 to start afresh
  int64_t next_index = 0;                     // output index of the next sample appended
};

// A channel at centre_hz from the capture's centre and rate Hz. It may sit
// anywhere the band [centre - rate/2, centre + rate/2] lies inside
// (-fs/2, fs/2); the usable band is the program's policy (channel_fits).
// Rates whose M = rate x N / fs is a multiple of 4 (with 500 Hz bins: the
// multiples of 2 kHz) from 94 kHz up come straight from the bank, exact; below
// that the M / 4 + 1 taps the overlap allows cannot reach 75 dB over the
// 0.4 - 0.5 x rate transition. Any other rate from 1 kHz up to 0.8 x fs comes
// from the bank at the nearest higher exact rate whose filter does, and whose
// size has no prime factor above 7, followed by the resampler (flat to 0.4 x
// rate, 80 dB from 0.5 x rate). False (the record unusable)
// for a rate or centre out of those bounds.
bool design_channel(bank_channel& c, const bank_layout& layout, int64_t centre_hz, int64_t rate);

// A new centre and rate, effective from the next block the channel runs. With
// the rate unchanged the output index runs on (a resampled channel's filter
// still holds up to its length of the old centre's samples); with a new rate
// it continues at the first index of the new rate after the current capture
// position, as a new channel would. False (the channel unchanged) where
// design_channel would refuse.
bool retune_channel(bank_channel& c, int64_t centre_hz, int64_t rate);

// Appends the channel's outputs from one block. A block that does not follow
// the previous one (the first, or after a gap) starts the channel afresh at
// that block; its output index jumps accordingly.
void run_channel(bank_channel& c, const spectrum_block& block, std::vector<cf32>& out);

// Scale, round, saturate and offset by 128 into unsigned I/Q bytes: out[2i] =
// clamp(round(scale x re) + 128, 0, 255). With inputs made from bytes (units
// of 1/128), scale = 128 x gain.
void convert_to_u8(const cf32* in, size_t count, float scale, uint8_t* out);

}  // namespace dsp

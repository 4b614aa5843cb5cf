// The block stages of the receiver, free of threads, locks and I/O, so that a
// test or a benchmark can call each one directly on a receiver_state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "receiver_state.h"

namespace brisel {

// Copies a receive block into dst while turning the radio's signed bytes into
// unsigned bytes offset by 128 (flip the top bit): every stage below reads
// unsigned bytes.
void copy_block_unsigned(uint8_t* dst, const uint8_t* src, size_t length);

// Multiplies the pairs by 1, j, -1, -j in turn (groups of 4 pairs), in place.
// A partial last group is rotated as a whole group.
void rotate_quarter(uint8_t* bytes, uint32_t length);

// Sums input_oversampling pairs into one baseband pair; partial sums carry
// over to the next block through acc_i, acc_q, acc_count.
void decimate_box(receiver_state& s, const uint8_t* bytes, uint32_t length);
// The same with triangular weights (use_fir).
void decimate_fir(receiver_state& s, const uint8_t* bytes, uint32_t length);
void build_fir_weights(receiver_state& s);

int32_t mean_deviation(const int32_t* values, int32_t length);

void demodulate_raw(receiver_state& s);

// Squelch of one demodulated block: updates quiet_blocks and stop_requested and
// mutes the block when one channel is quiet for too long. Returns true when the
// scanner must hop to the next channel after this block is written.
bool apply_squelch(receiver_state& s);

// Everything the demodulation thread does to raw_block under the block lock:
// rotation, then the box or FIR decimator.
void rotate_and_decimate(receiver_state& s);

// Everything after the lock: demodulator, squelch (not in raw mode) and the
// enabled post-filters. Returns true when a hop must follow the write.
bool demodulate_block(receiver_state& s);

// The two halves of demodulate_block, for a caller that reports audio_length
// between them ("Read %d bytes (%d demod)..."): the demodulator and, unless it
// is the raw one, the squelch (returns the hop flag) ...
bool demodulate_and_squelch(receiver_state& s);
// ... then sum decimation (-o), rate reduction (-r), de-emphasis (-D) and DC
// blocking (-C), each only when enabled. Not for raw mode.
void apply_post_filters(receiver_state& s);

}  // namespace brisel

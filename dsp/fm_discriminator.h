// The narrow-band FM discriminator: the phase step between consecutive
// baseband pairs, with pi = 16384, by the library arctangent (std), an octant
// estimate (fast) or a table of the arctangent (lut). Their arithmetic is fixed
// byte for byte.
#pragma once

#include <cstdint>
#include <memory>

namespace dsp {

// The angle methods (the settings' atan_math).
constexpr int ANGLE_STD = 0;
constexpr int ANGLE_FAST = 1;
constexpr int ANGLE_TABLE = 2;

constexpr int ATAN_TABLE_SIZE = 131072;
constexpr int ATAN_TABLE_SHIFT = 8;

// atan(i / 256) for i < ATAN_TABLE_SIZE, in units of pi / 16384: 512 KiB that
// never change once designed, so every discriminator of a run shares one.
struct angle_table {
  std::unique_ptr<int32_t[]> entries;  // null until designed
};

// Fills the table (a designed one is kept); false when it cannot be allocated.
bool design_angle_table(angle_table& t);

// The angle of one step (x, y) by each method; phase_table takes the two
// pairs and falls back to the library arctangent without a designed table.
int phase_atan2(int64_t y, int64_t x);
int phase_fast(int64_t y, int64_t x);
int phase_table(const angle_table* table, int32_t ar, int32_t aj, int32_t br, int32_t bj);

struct fm_discriminator {
  int method;                // ANGLE_*; the table method without a table is std
  const angle_table* table;  // shared, not owned; may be null
  // Carried from block to block: the last pair of the previous block.
  int32_t last_i;
  int32_t last_q;
};

void design_fm_discriminator(fm_discriminator& d, int method, const angle_table* table);
// Back to a run's start: the pair before the first is 0, 0.
void reset_fm_discriminator(fm_discriminator& d);

// One angle per pair of the values (I, Q interleaved) into audio, which holds
// values / 2 samples; returns the samples written. The first pair of every
// block is measured against the previous block's last pair, always with the
// library arctangent.
int32_t run_fm_discriminator(fm_discriminator& d, const int32_t* values, int32_t length,
                             int16_t* audio);

}  // namespace dsp

// FM discriminator: the phase step between consecutive baseband pairs, with
// pi = 16384.
#pragma once

#include <cstdint>
#include <memory>

#include "receiver_state.h"

namespace brisel {

constexpr int ATAN_TABLE_SIZE = 131072;
constexpr int ATAN_TABLE_SHIFT = 8;

// Built when -A lut is read; null until then.
extern std::unique_ptr<int32_t[]> atan_table;

// Returns false when the table cannot be allocated.
bool build_atan_table();

int phase_atan2(int64_t y, int64_t x);
int phase_fast(int64_t y, int64_t x);
int phase_table(int32_t ar, int32_t aj, int32_t br, int32_t bj);

void demodulate_fm(receiver_state& s);

}  // namespace brisel

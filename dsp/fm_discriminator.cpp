// FM discriminator: the angle of a x conj(b) for consecutive baseband pairs a, b,
// in units where 16384 = pi. The products are formed in 64 bits or more, so no
// input wraps into a wrong angle.
#include "fm_discriminator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace dsp {

namespace {

// The angle scale divides by this rounded pi, not by full-precision pi (a
// quarter turn then truncates to 8192, a half turn to 16384).
constexpr double ROUNDED_PI = 3.14159;

using wide = __int128;

// Baseband values below this bound keep x and y of the phase step below 2^39,
// so every step of the fast angle is exact in doubles (see fast_angle_small).
// The decimators produce at most 128 x 256 = 32768.
constexpr int32_t SMALL_VALUE_LIMIT = 1 << 19;
constexpr int64_t SMALL_PRODUCT_LIMIT = int64_t{1} << 40;

inline int angle_atan2(double y, double x) {
  return static_cast<int>(std::atan2(y, x) / ROUNDED_PI * 16384.0);
}

// Integer approximation of the angle: octant by the signs, then a linear
// estimate (|y| - |x|) / (|y| + |x|) within it. Exact for |x|, |y| < 2^40: the
// numerator (< 2^53) and denominator are exact doubles, the quotient's
// magnitude is at most 4096, so its rounding error (< 2^-41) never crosses an
// integer whose distance is at least 1 / denominator (> 2^-41). Branch-free so
// that the block loop vectorises.
inline double fast_angle_small(double y, double x) {
  const double ya = std::fabs(y);
  const double xa = std::fabs(x);
  const double den = ya + xa;
  const double num = (ya - xa) * 4096.0;
  const double zero = den == 0.0 ? 1.0 : 0.0;  // x = y = 0
  // Truncation through int32 (|t| <= 4096): a plain conversion that SSE2 has.
  const double t = static_cast<double>(static_cast<int32_t>(num / (den + zero)));
  // x >= 0 gives 4096 + t, x < 0 gives 12288 - t, y < 0 negates; written with
  // signs instead of selects so that g++ vectorises it. Adding 0.0 turns -0.0
  // into +0.0, which counts as x >= 0 and y >= 0.
  const double sx = std::copysign(1.0, x + 0.0);
  const double sy = std::copysign(1.0, y + 0.0);
  return (8192.0 + sx * (t - 4096.0)) * sy * (1.0 - zero);
}

int fast_angle_wide(wide y, wide x) {
  if (x == 0 && y == 0) return 0;
  const wide ya = y < 0 ? -y : y;
  const wide xa = x < 0 ? -x : x;
  const int t = static_cast<int>(((ya - xa) * 4096) / (ya + xa));
  const int angle = x >= 0 ? 4096 + t : 12288 - t;
  return y < 0 ? -angle : angle;
}

// Table lookup of atan(y / x) with the tangent in steps of 1/256. Integer is
// int64_t when |y| < 2^54 (y x 256 then fits), wide otherwise.
template <typename Integer>
int table_angle(const int32_t* atan_table, Integer y, Integer x) {
  if (x == 0) return y == 0 ? 0 : (y > 0 ? 8192 : -8192);
  if (y == 0) return x > 0 ? 0 : 16384;
  const Integer q = (y * 256) / x;
  if (q >= ATAN_TABLE_SIZE || q <= -ATAN_TABLE_SIZE) return y > 0 ? 8192 : -8192;
  const int32_t qi = static_cast<int32_t>(q);
  const bool same_signs = (x > 0) == (y > 0);
  if (qi > 0 || (qi == 0 && same_signs)) {
    return y > 0 ? atan_table[qi] : atan_table[qi] - 16384;
  }
  return y > 0 ? 16384 - atan_table[-qi] : -atan_table[-qi];
}

// x and y of a x conj(b), exact for any 32-bit inputs.
inline void phase_step(int32_t ar, int32_t aj, int32_t br, int32_t bj, wide& x, wide& y) {
  x = static_cast<wide>(ar) * br + static_cast<wide>(aj) * bj;
  y = static_cast<wide>(aj) * br - static_cast<wide>(ar) * bj;
}

int table_angle_any(const int32_t* atan_table, wide y, wide x) {
  constexpr wide limit = wide{1} << 54;
  if (y > -limit && y < limit && x > -(wide{1} << 62) && x < (wide{1} << 62)) {
    return table_angle<int64_t>(atan_table, static_cast<int64_t>(y), static_cast<int64_t>(x));
  }
  return table_angle<wide>(atan_table, y, x);
}

int angle_by_method(int method, const int32_t* atan_table, int32_t ar, int32_t aj, int32_t br,
                    int32_t bj) {
  wide x;
  wide y;
  phase_step(ar, aj, br, bj, x, y);
  switch (method) {
    case ANGLE_FAST:
      return fast_angle_wide(y, x);
    case ANGLE_TABLE:
      return table_angle_any(atan_table, y, x);
    default:
      return angle_atan2(static_cast<double>(y), static_cast<double>(x));
  }
}

bool values_are_small(const int32_t* values, int32_t length) {
  // Chunks of a fixed size let g++ vectorise the scan at -O2.
  constexpr int32_t CHUNK = 16;
  int32_t i = 0;
  bool small = true;
  for (; i + CHUNK <= length && small; i += CHUNK) {
    int32_t inside = 0;
    for (int32_t j = 0; j < CHUNK; ++j) {
      const int32_t v = values[i + j];
      inside += (v > -SMALL_VALUE_LIMIT && v < SMALL_VALUE_LIMIT) ? 1 : 0;
    }
    small = inside == CHUNK;
  }
  for (; i < length && small; ++i) {
    small = values[i] > -SMALL_VALUE_LIMIT && values[i] < SMALL_VALUE_LIMIT;
  }
  return small;
}

// Pairs 1 .. pairs-1 of the block with the fast method, all values small.
void demodulate_fast_small(const int32_t* bb, int16_t* audio, int32_t pairs) {
  constexpr int32_t CHUNK = 8;
  auto one = [bb](int32_t k) {
    const double ar = bb[2 * k];
    const double aj = bb[2 * k + 1];
    const double br = bb[2 * k - 2];
    const double bj = bb[2 * k - 1];
    const double x = ar * br + aj * bj;
    const double y = aj * br - ar * bj;
    return static_cast<int16_t>(static_cast<int32_t>(fast_angle_small(y, x)));
  };
  int32_t k = 1;
  for (; k + CHUNK <= pairs; k += CHUNK) {
    for (int32_t j = 0; j < CHUNK; ++j) audio[k + j] = one(k + j);
  }
  for (; k < pairs; ++k) audio[k] = one(k);
}

}  // namespace

bool design_angle_table(angle_table& t) {
  // The content never changes, so a table designed already is kept.
  if (t.entries) return true;
  std::unique_ptr<int32_t[]> table;
  try {
    table = std::make_unique_for_overwrite<int32_t[]>(ATAN_TABLE_SIZE);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < ATAN_TABLE_SIZE; ++i) {
    table[i] = static_cast<int32_t>(std::atan(i / 256.0) / ROUNDED_PI * 16384.0);
  }
  t.entries = std::move(table);
  return true;
}

int phase_atan2(int64_t y, int64_t x) {
  return angle_atan2(static_cast<double>(y), static_cast<double>(x));
}

int phase_fast(int64_t y, int64_t x) {
  if (y > -SMALL_PRODUCT_LIMIT && y < SMALL_PRODUCT_LIMIT && x > -SMALL_PRODUCT_LIMIT &&
      x < SMALL_PRODUCT_LIMIT) {
    return static_cast<int>(fast_angle_small(static_cast<double>(y), static_cast<double>(x)));
  }
  return fast_angle_wide(y, x);
}

int phase_table(const angle_table* table, int32_t ar, int32_t aj, int32_t br, int32_t bj) {
  wide x;
  wide y;
  phase_step(ar, aj, br, bj, x, y);
  // Without a table the library arctangent stands in.
  if (!table || !table->entries) return angle_atan2(static_cast<double>(y), static_cast<double>(x));
  return table_angle_any(table->entries.get(), y, x);
}

void design_fm_discriminator(fm_discriminator& d, int method, const angle_table* table) {
  d.method = method;
  d.table = table;
  reset_fm_discriminator(d);
}

void reset_fm_discriminator(fm_discriminator& d) {
  d.last_i = 0;
  d.last_q = 0;
}

int32_t run_fm_discriminator(fm_discriminator& s, const int32_t* bb, int32_t values,
                             int16_t* audio) {
  const int32_t pairs = std::max(values, 0) / 2;
  if (pairs == 0) return 0;

  // The first value of every block always uses the library arctangent.
  {
    wide x;
    wide y;
    phase_step(bb[0], bb[1], s.last_i, s.last_q, x, y);
    audio[0] = static_cast<int16_t>(angle_atan2(static_cast<double>(y), static_cast<double>(x)));
  }

  const int32_t* atan_table = s.table && s.table->entries ? s.table->entries.get() : nullptr;
  int method = s.method;
  if (method == ANGLE_TABLE && !atan_table) method = ANGLE_STD;
  if (method != ANGLE_FAST && method != ANGLE_TABLE) method = ANGLE_STD;

  if (method == ANGLE_FAST && values_are_small(bb, 2 * pairs)) {
    demodulate_fast_small(bb, audio, pairs);
  } else if (method == ANGLE_STD && values_are_small(bb, 2 * pairs)) {
    // x and y stay below 2^39: exact in 64 bits and in doubles.
    for (int32_t k = 1; k < pairs; ++k) {
      const int64_t ar = bb[2 * k];
      const int64_t aj = bb[2 * k + 1];
      const int64_t br = bb[2 * k - 2];
      const int64_t bj = bb[2 * k - 1];
      audio[k] = static_cast<int16_t>(angle_atan2(static_cast<double>(aj * br - ar * bj),
                                                  static_cast<double>(ar * br + aj * bj)));
    }
  } else {
    for (int32_t k = 1; k < pairs; ++k) {
      audio[k] = static_cast<int16_t>(angle_by_method(method, atan_table, bb[2 * k], bb[2 * k + 1],
                                                      bb[2 * k - 2], bb[2 * k - 1]));
    }
  }

  s.last_i = bb[2 * pairs - 2];
  s.last_q = bb[2 * pairs - 1];
  return pairs;
}

}  // namespace dsp

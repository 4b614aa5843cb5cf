/*
 * Multiplies complex samples by a rotating unit phasor whose phase is held as an integer modulo
 * den. Design fills one span of factors; a run cuts its input at span boundaries and multiplies
 * each piece by one anchor and that table. The index and acc must always describe the same sample,
 * so seeking and running update both.
 */
#include "oscillator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp {

namespace {

int64_t positive_mod(__int128 v, int64_t m) {
  __int128 r = v % m;
  // C++ remainders take the dividend's sign: -3 mod 10 gives -3, then 7 here. m must be positive.
  if (r < 0) r += m;
  return static_cast<int64_t>(r);
}

}  // namespace

bool design_oscillator(oscillator& o, int64_t shift_num, int64_t shift_den) {
  o = oscillator{};
  if (shift_den <= 0) return false;
  o.den = shift_den;
  // A negative shift becomes its equivalent positive one: -1/4 is stored as 3/4.
  o.num = positive_mod(shift_num, shift_den);
  for (size_t i = 0; i < OSCILLATOR_SPAN; ++i) {
    const int64_t acc = positive_mod(static_cast<__int128>(o.num) * static_cast<int64_t>(i), o.den);
    const double cycles = static_cast<double>(acc) / static_cast<double>(o.den);
    const std::complex<double> v = std::polar(1.0, -2 * std::numbers::pi * cycles);
    o.ramp[i] = std::complex<float>(static_cast<float>(v.real()), static_cast<float>(v.imag()));
  }
  return true;
}

void seek_oscillator(oscillator& o, int64_t n) {
  o.index = n;
  o.acc = positive_mod(static_cast<__int128>(o.num) * n, o.den);
}

void run_oscillator(oscillator& o, const std::complex<float>* in, std::complex<float>* out,
                    size_t count) {
  // Anchors sit at indices that are multiples of the span, so each sample's
  // factor depends on its index alone, not on where a call began.
  constexpr int64_t span = static_cast<int64_t>(OSCILLATOR_SPAN);
  size_t done = 0;
  while (done < count) {
    const int64_t offset = positive_mod(o.index, span);
    const size_t n = std::min(static_cast<size_t>(span - offset), count - done);
    // Steps back to the anchor's phase: for 1/10 at index 260, acc is 0 and offset 4, so base is
    // 6, which is 256 mod 10.
    const int64_t base =
        positive_mod(static_cast<__int128>(o.acc) - static_cast<__int128>(o.num) * offset, o.den);
    const double cycles = static_cast<double>(base) / static_cast<double>(o.den);
    const std::complex<double> a = std::polar(1.0, -2 * std::numbers::pi * cycles);
    const std::complex<float> anchor(static_cast<float>(a.real()), static_cast<float>(a.imag()));
    const std::complex<float>* ramp = o.ramp + offset;
    for (size_t i = 0; i < n; ++i) out[done + i] = in[done + i] * (anchor * ramp[i]);
    o.acc = positive_mod(
        static_cast<__int128>(o.acc) + static_cast<__int128>(o.num) * static_cast<int64_t>(n),
        o.den);
    o.index += static_cast<int64_t>(n);
    done += n;
  }
}

}  // namespace dsp

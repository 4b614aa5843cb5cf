#include "oscillator.h"

#include <cmath>
#include <numbers>

namespace dsp {

namespace {

// Samples between re-anchorings on the exact phase: a double-precision
// rotation drifts by about 1e-16 per step, far below float rounding here.
constexpr size_t ANCHOR = 512;

int64_t positive_mod(__int128 v, int64_t m) {
  __int128 r = v % m;
  if (r < 0) r += m;
  return static_cast<int64_t>(r);
}

}  // namespace

bool design_oscillator(oscillator& o, int64_t shift_num, int64_t shift_den) {
  o = oscillator{};
  if (shift_den <= 0) return false;
  o.den = shift_den;
  o.num = positive_mod(shift_num, shift_den);
  return true;
}

void seek_oscillator(oscillator& o, int64_t n) {
  o.index = n;
  o.acc = positive_mod(static_cast<__int128>(o.num) * n, o.den);
}

void run_oscillator(oscillator& o, const std::complex<float>* in, std::complex<float>* out,
                    size_t count) {
  const double step_cycles = static_cast<double>(o.num) / static_cast<double>(o.den);
  const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * step_cycles);
  size_t done = 0;
  while (done < count) {
    const size_t n = std::min(ANCHOR, count - done);
    const double cycles = static_cast<double>(o.acc) / static_cast<double>(o.den);
    std::complex<double> phasor = std::polar(1.0, -2 * std::numbers::pi * cycles);
    for (size_t i = 0; i < n; ++i) {
      const std::complex<double> x(in[done + i].real(), in[done + i].imag());
      const std::complex<double> y = x * phasor;
      out[done + i] =
          std::complex<float>(static_cast<float>(y.real()), static_cast<float>(y.imag()));
      phasor *= step;
    }
    o.acc = positive_mod(static_cast<__int128>(o.acc) + static_cast<__int128>(o.num) * n, o.den);
    o.index += static_cast<int64_t>(n);
    done += n;
  }
}

}  // namespace dsp

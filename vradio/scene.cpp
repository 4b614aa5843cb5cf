#include "scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>

#include "band.h"
#include "parse.h"

namespace vradio {

namespace {

// ---- parsing ---------------------------------------------------------------

struct kind_name {
  std::string_view name;
  element_kind kind;
  std::string_view keys;  // the keys it takes, space-separated
};

constexpr kind_name KINDS[] = {
    {"carrier", element_kind::carrier, "freq level from until"},
    {"fm", element_kind::fm, "freq level tone dev from until"},
    {"am", element_kind::am, "freq level tone depth from until"},
    {"usb", element_kind::usb, "freq level tone from until"},
    {"lsb", element_kind::lsb, "freq level tone from until"},
    {"bandnoise", element_kind::bandnoise, "freq level width from until"},
    {"wavfm", element_kind::wavfm, "freq level file dev loop from until"},
    {"wavam", element_kind::wavam, "freq level file depth loop from until"},
    {"noise", element_kind::noise, "level from until"},
    {"stereo", element_kind::stereo,
     "freq level left right file dev pilot pilotoff emphasis loop from until"},
};

// More tones than this only make a scene slower; nobody needs them.
constexpr size_t MAX_TONES = 16;

// bandnoise is a comb of tones this far apart with phases drawn at random: a
// sum of that many is Gaussian to the eye of any receiver, its spectrum flat
// across the width and nothing beyond, and it repeats every 1 / spacing (10
// ms, the period of tones on a 100 Hz grid).
constexpr double NOISE_SPACING = 100;
// 501 tones: a wide voice channel; beyond it the comb only costs time.
constexpr double MAX_NOISE_WIDTH = 50000;

bool takes_key(std::string_view keys, std::string_view key) {
  for (auto k : split(keys, ' '))
    if (k == key) return true;
  return false;
}

bool parse_element(std::string_view text, scene_element& e, std::string& error) {
  size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon);
  std::string_view body = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  const kind_name* kind = nullptr;
  for (const auto& k : KINDS)
    if (k.name == name) kind = &k;
  if (kind == nullptr) {
    error = "unknown kind '" + std::string(name) +
            "' (carrier, fm, am, usb, lsb, bandnoise, wavfm, wavam, noise, stereo or periodic)";
    return false;
  }
  e = scene_element{};
  e.kind = kind->kind;
  if (e.kind == element_kind::noise || e.kind == element_kind::bandnoise) e.level = 0.05;
  if (e.kind == element_kind::stereo) e.dev = 75000;
  // stereo: the tones of each channel, 1 kHz on both unless given; 0 is silence.
  std::vector<double> left{1000}, right{1000};
  std::vector<std::string_view> seen;
  if (!body.empty()) {
    for (auto pair : split(body, ',')) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        error = "'" + std::string(pair) + "' is not KEY=VALUE";
        return false;
      }
      std::string_view key = pair.substr(0, eq);
      std::string_view value = pair.substr(eq + 1);
      if (!takes_key(kind->keys, key)) {
        error = std::string(name) + " has no key '" + std::string(key) + "' (it takes " +
                std::string(kind->keys) + ")";
        return false;
      }
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        error = "key '" + std::string(key) + "' given twice";
        return false;
      }
      seen.push_back(key);
      auto bad = [&](const char* what) {
        error = std::string(key) + "=" + std::string(value) + ": " + what;
        return false;
      };
      if (key == "freq") {
        auto v = parse_frequency(value);
        if (!v || *v < 0) return bad("needs a frequency of 0 Hz or more (suffixes k, M, G)");
        e.freq = *v;
      } else if (key == "level") {
        auto v = parse_number(value);
        if (!v || *v < 0) return bad("needs a number of 0 or more");
        e.level = *v;
      } else if (key == "tone") {
        e.tones.clear();
        for (auto t : split(value, '+')) {
          auto v = parse_frequency(t);
          if (!v || *v <= 0) return bad("needs positive frequencies joined by '+'");
          e.tones.push_back(*v);
        }
        if (e.tones.size() > MAX_TONES) return bad("takes at most 16 tones");
      } else if (key == "left" || key == "right") {
        std::vector<double>& tones = key == "left" ? left : right;
        tones.clear();
        if (value == "0") continue;
        for (auto t : split(value, '+')) {
          auto v = parse_frequency(t);
          if (!v || *v <= 0) return bad("needs positive frequencies joined by '+', or 0");
          tones.push_back(*v);
        }
        if (tones.size() > MAX_TONES) return bad("takes at most 16 tones");
      } else if (key == "pilot") {
        auto v = parse_number(value);
        if (!v || *v < 0 || *v > 0.2) return bad("needs a share of the deviation from 0 to 0.2");
        e.pilot = *v;
      } else if (key == "pilotoff") {
        auto v = parse_number(value);
        if (!v || *v < 0) return bad("needs seconds, 0 or more");
        e.pilot_off = *v;
      } else if (key == "emphasis") {
        auto v = parse_number(value);
        if (!v || *v < 0 || *v > 1000) return bad("needs microseconds from 0 to 1000");
        e.emphasis = *v;
      } else if (key == "width") {
        auto v = parse_frequency(value);
        if (!v || *v < 0 || *v > MAX_NOISE_WIDTH) return bad("needs a width from 0 to 50k (Hz)");
        e.width = *v;
      } else if (key == "dev") {
        auto v = parse_frequency(value);
        if (!v || *v < 0) return bad("needs a deviation of 0 Hz or more");
        e.dev = *v;
      } else if (key == "depth") {
        auto v = parse_number(value);
        if (!v || *v < 0 || *v > 1) return bad("needs a number from 0 to 1");
        e.depth = *v;
      } else if (key == "from") {
        auto v = parse_number(value);
        if (!v || *v < 0) return bad("needs seconds, 0 or more");
        e.from = *v;
      } else if (key == "until") {
        auto v = parse_number(value);
        if (!v || *v < 0) return bad("needs seconds, 0 or more");
        e.until = *v;
      } else if (key == "file") {
        if (value.empty()) return bad("needs a file name");
        e.file = std::string(value);
      } else if (key == "loop") {
        if (value != "0" && value != "1") return bad("needs 0 or 1");
        e.loop = value == "1";
      }
    }
  }
  auto given = [&](std::string_view key) {
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  };
  if (e.kind != element_kind::noise && !given("freq")) {
    error = std::string(name) + " needs freq=";
    return false;
  }
  if ((e.kind == element_kind::wavfm || e.kind == element_kind::wavam) && !given("file")) {
    error = std::string(name) + " needs file=";
    return false;
  }
  if (e.kind == element_kind::stereo) {
    if (given("file") && (given("left") || given("right"))) {
      error = "stereo takes file= or tones (left=, right=), not both";
      return false;
    }
    e.tones.clear();
    if (!given("file")) {
      e.tones = left;
      e.tones.insert(e.tones.end(), right.begin(), right.end());
      e.left_tones = left.size();
    }
  }
  if (e.kind == element_kind::bandnoise) {
    // Tones NOISE_SPACING apart across the width, the middle one at freq.
    e.tones.clear();
    const int half = static_cast<int>(std::floor(e.width / 2 / NOISE_SPACING + 1e-9));
    for (int k = -half; k <= half; ++k) e.tones.push_back(k * NOISE_SPACING);
  }
  if (e.until <= e.from) {
    error = "until must come after from";
    return false;
  }
  return true;
}

// ---- tables ----------------------------------------------------------------

// 2^14 entries: the phase error of at most half a step (1.9e-4 rad) is below a
// tenth of one 8-bit step at full scale.
constexpr int SIN_BITS = 14;
constexpr uint32_t SIN_SIZE = 1u << SIN_BITS;
constexpr int SIN_SHIFT = 32 - SIN_BITS;
constexpr uint32_t QUARTER = SIN_SIZE / 4;

// Noise is drawn from the inverse normal distribution at 4096 evenly spaced
// probabilities: a Gaussian cut at ±3.5 sigma, which 8-bit samples cannot
// tell from the real thing, for one table look-up per value.
constexpr int GAUSS_BITS = 12;
constexpr uint32_t GAUSS_SIZE = 1u << GAUSS_BITS;

struct tables {
  std::array<float, SIN_SIZE + QUARTER> sine;  // sine[i + QUARTER] is the cosine
  std::array<float, GAUSS_SIZE> gauss;         // unit variance
};

double inverse_normal(double p) {
  double lo = -10, hi = 10;
  for (int i = 0; i < 200; ++i) {
    double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p)
      lo = mid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

tables make_tables() {
  tables t{};
  for (uint32_t i = 0; i < t.sine.size(); ++i)
    t.sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / SIN_SIZE));
  double sum_squares = 0;
  std::array<double, GAUSS_SIZE> g{};
  for (uint32_t i = 0; i < GAUSS_SIZE; ++i) {
    g[i] = inverse_normal((i + 0.5) / GAUSS_SIZE);
    sum_squares += g[i] * g[i];
  }
  double scale = 1 / std::sqrt(sum_squares / GAUSS_SIZE);
  for (uint32_t i = 0; i < GAUSS_SIZE; ++i) t.gauss[i] = static_cast<float>(g[i] * scale);
  return t;
}

const tables& the_tables() {
  static const tables t = make_tables();
  return t;
}

// ---- rendering -------------------------------------------------------------

// Samples per pass over the elements: the work buffers stay in the L1 cache.
constexpr size_t CHUNK = 2048;

uint32_t phase_step(double hz, double rate) {
  // hz/rate turns per sample, as a 32-bit fraction; wraps as phases do.
  double turns = hz / rate;
  turns -= std::floor(turns);
  return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(turns * 4294967296.0)));
}

uint64_t wav_step(const wav_audio& a, double rate) {
  return static_cast<uint64_t>(std::llround(a.rate / rate * 4294967296.0));
}

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool uses_tones(element_kind k) {
  return k == element_kind::fm || k == element_kind::am || k == element_kind::usb ||
         k == element_kind::lsb || k == element_kind::stereo;
}
bool uses_wav(const scene_element& e) {
  return e.kind == element_kind::wavfm || e.kind == element_kind::wavam ||
         (e.kind == element_kind::stereo && !e.file.empty());
}

// The multiplex of a stereo broadcast: L+R, the 19 kHz pilot, and L-R on the
// 38 kHz carrier (twice the pilot's phase, so the two stay locked).
constexpr double PILOT_HZ = 19000;

// Pre-emphasis 1 + j w tau as a one-pole, one-zero filter at the WAV's rate:
// the inverse of the de-emphasis whose magnitude follows 1 / (1 + (w tau)^2)
// most closely (least largest error in dB) from 50 Hz to 16 kHz or 0.45 of
// the rate. y[n] = (x[n] - p x[n-1]) / g + q y[n-1], g = (1 - p) / (1 - q).
struct emphasis_filter {
  double p = 0;
  double q = 0;
};

emphasis_filter design_emphasis(double tau, double rate) {
  auto error = [&](double p, double q) {
    const double top = std::min(16000.0, 0.45 * rate);
    const double g = (1 - p) / (1 - q);
    double worst = 0;
    for (double f = 50; f <= top; f *= 1.03) {
      const double c = std::cos(2 * std::numbers::pi * f / rate);
      const double w = 2 * std::numbers::pi * f * tau;
      const double digital =
          10 * std::log10(g * g * (1 + q * q - 2 * q * c) / (1 + p * p - 2 * p * c));
      worst = std::max(worst, std::fabs(digital + 10 * std::log10(1 + w * w)));
    }
    return worst;
  };
  emphasis_filter best{std::exp(-1 / (rate * tau)), 0};
  double best_error = error(best.p, best.q);
  for (double step = 0.05; step > 1e-7;) {
    bool better = false;
    for (int dp = -1; dp <= 1; ++dp) {
      for (int dq = -1; dq <= 1; ++dq) {
        const double p = best.p + dp * step, q = best.q + dq * step;
        if (!(p > 0 && p < 1 && q > -1 && q < 1)) continue;
        const double e = error(p, q);
        if (e < best_error) {
          best_error = e;
          best = {p, q};
          better = true;
        }
      }
    }
    if (!better) step /= 2;
  }
  return best;
}

void pre_emphasise(std::vector<float>& x, double tau, double rate) {
  if (!(tau > 0) || !(rate > 0)) return;
  const emphasis_filter f = design_emphasis(tau, rate);
  const double g = (1 - f.p) / (1 - f.q);
  double x1 = 0, y1 = 0;
  for (float& v : x) {
    const double y = (v - f.p * x1) / g + f.q * y1;
    x1 = v;
    y1 = y;
    v = static_cast<float>(y);
  }
}

// usb, lsb and bandnoise: each tone a complex signal of its own, beside freq.
bool is_comb(element_kind k) {
  return k == element_kind::usb || k == element_kind::lsb || k == element_kind::bandnoise;
}

// Each tone's amplitude: usb and lsb share their level, bandnoise's tones add
// up to its RMS level.
float comb_share(const scene_element& e) {
  if (e.kind == element_kind::bandnoise)
    return static_cast<float>(e.level / std::sqrt(static_cast<double>(e.tones.size())));
  return static_cast<float>(e.level) / static_cast<float>(e.tones.size());
}

// Signed distance of the usb/lsb/bandnoise tone from the element's frequency.
double sideband_offset(const scene_element& e, size_t tone) {
  return e.kind == element_kind::lsb ? -e.tones[tone] : e.tones[tone];
}

void advance_wav(const wav_audio& a, bool loop, uint64_t& position, uint64_t step, uint64_t count) {
  uint64_t end = static_cast<uint64_t>(a.samples.size()) << 32;
  if (end == 0) return;
  if (loop) {
    // (position + step * count) mod end, without overflow for long skips.
    unsigned __int128 p = position + static_cast<unsigned __int128>(step) * count;
    position = static_cast<uint64_t>(p % end);
  } else {
    unsigned __int128 p = position + static_cast<unsigned __int128>(step) * count;
    position = p > end ? end : static_cast<uint64_t>(p);
  }
}

// Moves an element's state over count samples that are not received.
void skip(const scene_element& e, element_state& s, double offset, double rate, uint64_t count) {
  if (count == 0) return;
  uint32_t n = static_cast<uint32_t>(count);  // phases wrap at 2^32 samples anyway
  if (is_comb(e.kind)) {
    for (size_t k = 0; k < e.tones.size(); ++k)
      s.tone_phase[k] += phase_step(offset + sideband_offset(e, k), rate) * n;
    return;
  }
  if (e.kind == element_kind::noise) return;
  if (e.kind == element_kind::stereo) s.pilot_phase += phase_step(PILOT_HZ, rate) * n;
  s.carrier_phase += phase_step(offset, rate) * n;
  if (uses_tones(e.kind))
    for (size_t k = 0; k < e.tones.size(); ++k) s.tone_phase[k] += phase_step(e.tones[k], rate) * n;
  if (uses_wav(e) && e.audio)
    advance_wav(*e.audio, e.loop, s.wav_position, wav_step(*e.audio, rate), count);
}

// The stereo multiplex, -1..1, for n samples: each channel's tones (with the
// exact pre-emphasis of a tone, gain |1 + j w tau| and its phase) or its WAV
// audio (pre-emphasised when loaded), then (1 - pilot) x ((L+R)/2 + (L-R)/2 x
// sin 2theta) + pilot x sin theta while the pilot is on.
void multiplex(const scene_element& e, element_state& s, double rate, float* m, size_t n) {
  const auto& sine = the_tables().sine;
  const float share = static_cast<float>(1 - e.pilot);
  const float pilot = static_cast<float>(e.pilot);
  const uint32_t pilot_step = phase_step(PILOT_HZ, rate);
  uint32_t pilot_phase = s.pilot_phase;
  // Tones: per tone its step, gain, phase lead and channel weight.
  const size_t count = e.tones.size();
  std::array<uint32_t, 2 * MAX_TONES> step{}, lead{};
  std::array<float, 2 * MAX_TONES> gain{};
  const size_t right_tones = count - e.left_tones;
  for (size_t k = 0; k < count; ++k) {
    const double w = 2 * std::numbers::pi * e.tones[k] * e.emphasis * 1e-6;
    step[k] = phase_step(e.tones[k], rate);
    lead[k] =
        static_cast<uint32_t>(std::llround(std::atan(w) / (2 * std::numbers::pi) * 4294967296.0));
    gain[k] = static_cast<float>(
        std::hypot(1.0, w) / static_cast<double>(k < e.left_tones ? e.left_tones : right_tones));
  }
  const wav_audio* a = e.audio.get();
  const size_t length = a ? a->samples.size() : 0;
  const uint64_t end = static_cast<uint64_t>(length) << 32;
  const uint64_t wstep = a ? wav_step(*a, rate) : 0;
  uint64_t p = s.wav_position;
  for (size_t i = 0; i < n; ++i) {
    float l = 0, r = 0;
    if (a) {
      if (p < end) {
        const std::vector<float>& right = a->right.empty() ? a->samples : a->right;
        size_t at = static_cast<size_t>(p >> 32);
        float frac = static_cast<float>(static_cast<uint32_t>(p)) * (1.0f / 4294967296.0f);
        size_t next = at + 1 < length ? at + 1 : 0;
        bool has_next = at + 1 < length || e.loop;
        l = a->samples[at] + frac * ((has_next ? a->samples[next] : 0.0f) - a->samples[at]);
        r = right[at] + frac * ((has_next ? right[next] : 0.0f) - right[at]);
        p += wstep;
        if (p >= end && e.loop) p %= end;
      }
    } else {
      for (size_t k = 0; k < count; ++k) {
        const float v = gain[k] * sine[(s.tone_phase[k] + lead[k]) >> SIN_SHIFT];
        (k < e.left_tones ? l : r) += v;
        s.tone_phase[k] += step[k];
      }
    }
    const float sum = 0.5f * (l + r);
    const float difference = 0.5f * (l - r);
    const float carrier = sine[static_cast<uint32_t>(2 * pilot_phase) >> SIN_SHIFT];
    const float tone = i < s.pilot_samples ? pilot * sine[pilot_phase >> SIN_SHIFT] : 0.0f;
    m[i] = share * (sum + difference * carrier) + tone;
    pilot_phase += pilot_step;
  }
  s.pilot_phase = pilot_phase;
  s.wav_position = p;
}

// The modulating signal, -1..1, for n samples.
void modulation(const scene_element& e, element_state& s, double rate, float* m, size_t n) {
  const auto& sine = the_tables().sine;
  if (e.kind == element_kind::stereo) {
    multiplex(e, s, rate, m, n);
    return;
  }
  if (uses_tones(e.kind)) {
    std::fill(m, m + n, 0.0f);
    float scale = 1.0f / static_cast<float>(e.tones.size());
    for (size_t k = 0; k < e.tones.size(); ++k) {
      uint32_t phase = s.tone_phase[k];
      uint32_t step = phase_step(e.tones[k], rate);
      for (size_t i = 0; i < n; ++i) {
        m[i] += scale * sine[phase >> SIN_SHIFT];
        phase += step;
      }
      s.tone_phase[k] = phase;
    }
    return;
  }
  // WAV audio, resampled by linear interpolation between its samples.
  const wav_audio& a = *e.audio;
  const size_t length = a.samples.size();
  const uint64_t end = static_cast<uint64_t>(length) << 32;
  const uint64_t step = wav_step(a, rate);
  uint64_t p = s.wav_position;
  for (size_t i = 0; i < n; ++i) {
    if (p >= end) {
      m[i] = 0;
      continue;
    }
    size_t at = static_cast<size_t>(p >> 32);
    float frac = static_cast<float>(static_cast<uint32_t>(p)) * (1.0f / 4294967296.0f);
    float next = at + 1 < length ? a.samples[at + 1] : (e.loop ? a.samples[0] : 0.0f);
    m[i] = a.samples[at] + frac * (next - a.samples[at]);
    p += step;
    if (p >= end && e.loop) p %= end;
  }
  s.wav_position = p;
}

// Adds n received samples of the element to mix (interleaved I, Q), its level
// times gain, the band's response at its frequency.
void render(const scene_element& e, element_state& s, double offset, double rate,
            uint32_t filter_hz, float gain, float* mix, size_t n, float* m) {
  const auto& t = the_tables();
  const float* sine = t.sine.data();
  const float* cosine = t.sine.data() + QUARTER;
  const float level = static_cast<float>(e.level) * gain;
  switch (e.kind) {
    case element_kind::carrier: {
      uint32_t phase = s.carrier_phase;
      const uint32_t step = phase_step(offset, rate);
      for (size_t i = 0; i < n; ++i) {
        uint32_t at = phase >> SIN_SHIFT;
        mix[2 * i] += level * cosine[at];
        mix[2 * i + 1] += level * sine[at];
        phase += step;
      }
      s.carrier_phase = phase;
      return;
    }
    case element_kind::fm:
    case element_kind::wavfm:
    case element_kind::stereo: {
      modulation(e, s, rate, m, n);
      uint32_t phase = s.carrier_phase;
      const uint32_t step = phase_step(offset, rate);
      // Deviation as a phase step per unit of modulation; int64 so that a
      // deviation beyond rate/2 wraps as phases do instead of overflowing.
      const float dev_step = static_cast<float>(e.dev / rate * 4294967296.0);
      for (size_t i = 0; i < n; ++i) {
        uint32_t at = phase >> SIN_SHIFT;
        mix[2 * i] += level * cosine[at];
        mix[2 * i + 1] += level * sine[at];
        phase += step + static_cast<uint32_t>(static_cast<int64_t>(m[i] * dev_step));
      }
      s.carrier_phase = phase;
      return;
    }
    case element_kind::am:
    case element_kind::wavam: {
      modulation(e, s, rate, m, n);
      uint32_t phase = s.carrier_phase;
      const uint32_t step = phase_step(offset, rate);
      // The envelope peaks at level when the modulation peaks at 1.
      const float scale = level / static_cast<float>(1 + e.depth);
      const float depth = static_cast<float>(e.depth);
      for (size_t i = 0; i < n; ++i) {
        uint32_t at = phase >> SIN_SHIFT;
        float envelope = scale * (1.0f + depth * m[i]);
        mix[2 * i] += envelope * cosine[at];
        mix[2 * i + 1] += envelope * sine[at];
        phase += step;
      }
      s.carrier_phase = phase;
      return;
    }
    case element_kind::usb:
    case element_kind::lsb:
    case element_kind::bandnoise: {
      // Each tone is a signal of its own, at its own place in the band.
      const float each = comb_share(e);
      for (size_t k = 0; k < e.tones.size(); ++k) {
        double tone_offset = offset + sideband_offset(e, k);
        uint32_t step = phase_step(tone_offset, rate);
        const float tone_level = each * static_cast<float>(band_gain(tone_offset, rate, filter_hz));
        if (tone_level == 0) {
          s.tone_phase[k] += step * static_cast<uint32_t>(n);
          continue;
        }
        uint32_t phase = s.tone_phase[k];
        for (size_t i = 0; i < n; ++i) {
          uint32_t at = phase >> SIN_SHIFT;
          mix[2 * i] += tone_level * cosine[at];
          mix[2 * i + 1] += tone_level * sine[at];
          phase += step;
        }
        s.tone_phase[k] = phase;
      }
      return;
    }
    case element_kind::noise: {
      // Complex noise of RMS level: each of I and Q carries level/sqrt(2).
      const float sigma = level * static_cast<float>(1 / std::numbers::sqrt2);
      const float* gauss = t.gauss.data();
      uint64_t state = s.rng;
      for (size_t i = 0; i < n; ++i) {
        uint64_t r = splitmix(state);
        mix[2 * i] += sigma * gauss[r >> (64 - GAUSS_BITS)];
        mix[2 * i + 1] += sigma * gauss[(r >> 20) & (GAUSS_SIZE - 1)];
      }
      s.rng = state;
      return;
    }
  }
}

// The amplitude at which the element reaches the samples; 0: not received.
// The band is judged at the element's frequency (a modulated signal's
// sidebands share its gain), a sideband signal's at each of its tones.
double received_gain(const scene_element& e, double offset, double rate, uint32_t filter_hz) {
  // Noise stands for what the receiver delivers: white over the sampled band.
  if (e.kind == element_kind::noise) return 1;
  // A WAV with no samples is audio that ended at once: the carrier stays.
  if (uses_wav(e) && !e.audio) return 0;
  if (is_comb(e.kind)) {
    double gain = 0;
    for (size_t k = 0; k < e.tones.size(); ++k)
      gain = std::max(gain, band_gain(offset + sideband_offset(e, k), rate, filter_hz));
    return gain;
  }
  return band_gain(offset, rate, filter_hz);
}

// First sample index (counted at the current rate) at or after the given stream time.
uint64_t index_at(const scene_state& st, double seconds) {
  if (std::isinf(seconds)) return UINT64_MAX;
  // A millionth of a sample of slack, so that 0.00025 s at 1 MHz is sample 250
  // even when the product rounds to 250.00000000000003.
  double at = std::ceil((seconds - st.time_base) * st.rate - 1e-6);
  if (at <= 0) return 0;
  if (at >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(at);
}

void render_chunk(const scene& sc, scene_state& st, double tuned_hz, double rate,
                  uint32_t filter_hz, int8_t* out, size_t n, float* m) {
  float* mix = st.mix.data();
  const uint64_t first = st.samples_at_rate;
  if (st.period > 0) {
    // The repeating elements' sum, from where the stream is in the period.
    size_t at = static_cast<size_t>(first % st.period);
    for (size_t done = 0; done < n;) {
      size_t take = std::min(n - done, static_cast<size_t>(st.period) - at);
      std::memcpy(mix + 2 * done, st.period_mix.data() + 2 * at, 2 * take * sizeof(float));
      done += take;
      at = 0;
    }
  } else {
    std::fill(mix, mix + 2 * n, 0.0f);
  }
  for (size_t k = 0; k < sc.elements.size(); ++k) {
    const scene_element& e = sc.elements[k];
    element_state& s = st.elements[k];
    double offset = e.freq - tuned_hz;
    if (st.period > 0 && repeats(e)) {
      // In the period already; its phases go on, for a retune that leaves no period.
      skip(e, s, offset, rate, n);
      continue;
    }
    // The part of this chunk where the element is on, as indices into the chunk.
    uint64_t on = index_at(st, e.from), off = index_at(st, e.until);
    size_t begin = on <= first ? 0 : static_cast<size_t>(std::min<uint64_t>(on - first, n));
    size_t end = off <= first ? 0 : static_cast<size_t>(std::min<uint64_t>(off - first, n));
    double gain = begin < end ? received_gain(e, offset, rate, filter_hz) : 0;
    if (gain == 0) {
      skip(e, s, offset, rate, n);
      continue;
    }
    skip(e, s, offset, rate, begin);
    if (e.kind == element_kind::stereo) {
      const uint64_t pilot_off = index_at(st, e.pilot_off);
      s.pilot_samples = pilot_off <= first + begin ? 0 : pilot_off - (first + begin);
    }
    render(e, s, offset, rate, filter_hz, static_cast<float>(gain), mix + 2 * begin, end - begin,
           m);
    skip(e, s, offset, rate, n - end);
  }
  for (size_t i = 0; i < 2 * n; ++i) {
    float v = std::clamp(mix[i] * 127.0f, -128.0f, 127.0f);
    // Half away from zero, without a branch: noise makes the sign unpredictable.
    out[i] = static_cast<int8_t>(static_cast<int>(v + std::copysign(0.5f, v)));
  }
  st.samples_at_rate += n;
}

// The tones' phases at stream time 0: 0, but bandnoise's at random, the same
// for every stream, each element of its own (seeded by its place in the scene).
std::vector<uint32_t> start_phases(const scene& sc, const scene_element& e) {
  std::vector<uint32_t> phases(e.tones.size(), 0);
  if (e.kind != element_kind::bandnoise) return phases;
  uint64_t seed = 0xB0A1D5EEDull + static_cast<uint64_t>(&e - sc.elements.data());
  for (uint32_t& p : phases) p = static_cast<uint32_t>(splitmix(seed) >> 32);
  return phases;
}

// ---- periodic scenes ------------------------------------------------------

// hz in whole Hz, or nothing: a frequency given with a fraction of a Hz (beyond
// what decimal suffixes leave, as 100.025M parses to 100025000.000000015).
std::optional<int64_t> whole_hz(double hz) {
  double r = std::round(hz);
  if (!(std::fabs(hz - r) <= 1e-6) || std::fabs(r) > 9e15) return std::nullopt;
  return static_cast<int64_t>(r);
}

// hz as a 64-bit fraction of a turn per sample at the whole rate: over a
// period of at most 2^24 samples it drifts by less than 2^-40 turn, so the
// period ends where it began.
uint64_t step64(int64_t hz, uint64_t rate) {
  const int64_t r = static_cast<int64_t>(rate);
  const uint64_t f = static_cast<uint64_t>(((hz % r) + r) % r);
  return static_cast<uint64_t>(((static_cast<unsigned __int128>(f) << 64) + rate / 2) / rate);
}

uint64_t step64(double hz, uint64_t rate) {
  return step64(*whole_hz(hz), rate);
}

float sine64(uint64_t phase) {
  return the_tables().sine[phase >> (64 - SIN_BITS)];
}
float cosine64(uint64_t phase) {
  return the_tables().sine[(phase >> (64 - SIN_BITS)) + QUARTER];
}

// The modulation of an fm or am element, -1..1, as modulation() makes it, from
// 64-bit tone phases.
void period_tones(const scene_element& e, uint64_t rate, uint64_t* phase, float* m, size_t n) {
  std::fill(m, m + n, 0.0f);
  const float scale = 1.0f / static_cast<float>(e.tones.size());
  for (size_t k = 0; k < e.tones.size(); ++k) {
    const uint64_t step = step64(e.tones[k], rate);
    uint64_t p = phase[k];
    for (size_t i = 0; i < n; ++i) {
      m[i] += scale * sine64(p);
      p += step;
    }
    phase[k] = p;
  }
}

// Adds one period (samples) of a repeating element to mix, as render() would
// render it with gain, but with phases that come back to their start at the
// period's end: 64-bit oscillators, and for fm the modulation's phase less its
// mean over the period (what the table's rounding leaves of it).
void render_period(const scene_element& e, const std::vector<uint32_t>& first_phase, double offset,
                   uint64_t rate, uint64_t samples, uint32_t filter_hz, float gain, float* mix) {
  const float level = static_cast<float>(e.level) * gain;
  const uint64_t carrier_step = step64(offset, rate);
  std::array<float, CHUNK> m;
  if (is_comb(e.kind)) {
    const float each = comb_share(e);
    for (size_t k = 0; k < e.tones.size(); ++k) {
      const double tone_offset = offset + sideband_offset(e, k);
      const float tone_level =
          each * static_cast<float>(band_gain(tone_offset, static_cast<double>(rate), filter_hz));
      if (tone_level == 0) continue;
      const uint64_t step = step64(tone_offset, rate);
      uint64_t p = static_cast<uint64_t>(first_phase[k]) << 32;
      for (uint64_t i = 0; i < samples; ++i, p += step) {
        mix[2 * i] += tone_level * cosine64(p);
        mix[2 * i + 1] += tone_level * sine64(p);
      }
    }
    return;
  }
  if (e.kind == element_kind::carrier) {
    uint64_t p = 0;
    for (uint64_t i = 0; i < samples; ++i, p += carrier_step) {
      mix[2 * i] += level * cosine64(p);
      mix[2 * i + 1] += level * sine64(p);
    }
    return;
  }
  std::array<uint64_t, MAX_TONES> tone_phase{};
  // fm: the modulation's mean over the period, in turns per sample, from a
  // first pass over the same tones.
  const double turns_per_unit = e.dev / static_cast<double>(rate);
  double mean = 0;
  if (e.kind == element_kind::fm) {
    double sum = 0;
    for (uint64_t done = 0; done < samples; done += CHUNK) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, samples - done));
      period_tones(e, rate, tone_phase.data(), m.data(), n);
      for (size_t i = 0; i < n; ++i) sum += m[i];
    }
    mean = sum / static_cast<double>(samples);
    tone_phase.fill(0);
  }
  const float am_scale = level / static_cast<float>(1 + e.depth);
  const float depth = static_cast<float>(e.depth);
  uint64_t carrier = 0;
  double swing = 0;  // fm: the modulation's phase, turns
  for (uint64_t done = 0; done < samples; done += CHUNK) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, samples - done));
    period_tones(e, rate, tone_phase.data(), m.data(), n);
    float* out = mix + 2 * done;
    if (e.kind == element_kind::am) {
      for (size_t i = 0; i < n; ++i, carrier += carrier_step) {
        const float envelope = am_scale * (1.0f + depth * m[i]);
        out[2 * i] += envelope * cosine64(carrier);
        out[2 * i + 1] += envelope * sine64(carrier);
      }
      continue;
    }
    for (size_t i = 0; i < n; ++i, carrier += carrier_step) {
      const double fraction = swing - std::floor(swing);
      const uint64_t p =
          carrier + (static_cast<uint64_t>(fraction * 4294967296.0) << 32);  // wraps as turns do
      out[2 * i] += level * cosine64(p);
      out[2 * i + 1] += level * sine64(p);
      swing += (m[i] - mean) * turns_per_unit;
    }
  }
}

// Makes the period for the tuning, rate and filter, or none.
void prepare_period(const scene& sc, scene_state& st, double tuned_hz, double rate,
                    uint32_t filter_hz) {
  st.period_tuned = tuned_hz;
  st.period_rate = rate;
  st.period_filter = filter_hz;
  st.period = scene_period(sc, tuned_hz, rate, filter_hz);
  if (st.period == 0) {
    st.period_mix = {};
    return;
  }
  st.period_mix.assign(2 * st.period, 0.0f);
  const uint64_t whole_rate = static_cast<uint64_t>(*whole_hz(rate));
  std::vector<uint32_t> first_phase;
  for (const scene_element& e : sc.elements) {
    if (!repeats(e)) continue;
    const double offset = e.freq - tuned_hz;
    const double gain = received_gain(e, offset, rate, filter_hz);
    if (gain == 0) continue;
    first_phase = start_phases(sc, e);
    render_period(e, first_phase, offset, whole_rate, st.period, filter_hz,
                  static_cast<float>(gain), st.period_mix.data());
  }
}

}  // namespace

bool repeats(const scene_element& e) {
  const bool kind = e.kind == element_kind::carrier || e.kind == element_kind::fm ||
                    e.kind == element_kind::am || is_comb(e.kind);
  return kind && e.from == 0 && std::isinf(e.until);
}

uint64_t scene_period(const scene& s, double tuned_hz, double rate, uint32_t filter_hz) {
  if (!s.periodic) return 0;
  const auto whole_rate = whole_hz(rate);
  if (!whole_rate || *whole_rate <= 0) return 0;
  const uint64_t r = static_cast<uint64_t>(*whole_rate);
  uint64_t period = 1;
  bool any = false;
  // Each frequency repeats after rate / gcd(hz, rate) samples; all of them
  // after the least common multiple of those.
  auto include = [&](double hz) {
    const auto whole = whole_hz(hz);
    if (!whole) return false;
    const uint64_t f = static_cast<uint64_t>(*whole < 0 ? -*whole : *whole) % r;
    period = std::lcm(period, r / std::gcd(f, r));
    return period <= s.max_period;
  };
  for (const scene_element& e : s.elements) {
    if (!repeats(e)) continue;
    const double offset = e.freq - tuned_hz;
    if (received_gain(e, offset, rate, filter_hz) == 0) continue;
    any = true;
    if (!include(offset)) return 0;
    if (e.kind != element_kind::carrier)
      for (double tone : e.tones)
        if (!include(tone)) return 0;
  }
  return any ? period : 0;
}

bool parse_scene(std::string_view text, scene& out, std::string& error) {
  out.elements.clear();
  out.periodic = false;
  out.max_period = DEFAULT_MAX_PERIOD;
  int number = 0;
  for (auto piece : split(text, ';')) {
    if (piece.empty()) continue;  // "a;b;" and "a;;b" are harmless slips
    ++number;
    scene_element e;
    std::string why;
    if (piece == "periodic" || piece.substr(0, 9) == "periodic:") {
      auto fail = [&](const std::string& reason) {
        error =
            "scene element " + std::to_string(number) + " '" + std::string(piece) + "': " + reason;
        return false;
      };
      if (out.periodic) return fail("periodic given twice");
      out.periodic = true;
      if (piece.size() > 9) {
        std::string_view body = piece.substr(9);
        if (body.substr(0, 4) != "max=") return fail("periodic has only the key 'max'");
        auto v = parse_integer(body.substr(4), 1, static_cast<int64_t>(MAX_PERIOD));
        if (!v)
          return fail("max=" + std::string(body.substr(4)) + ": needs samples, 1 to 16777216");
        out.max_period = static_cast<uint64_t>(*v);
      }
      continue;
    }
    if (!parse_element(piece, e, why)) {
      error = "scene element " + std::to_string(number) + " '" + std::string(piece) + "': " + why;
      return false;
    }
    out.elements.push_back(std::move(e));
  }
  if (out.elements.empty()) {
    error = "the scene has no elements";
    return false;
  }
  return true;
}

bool load_scene_audio(scene& s, std::string& error) {
  for (auto& e : s.elements) {
    if (!uses_wav(e)) continue;
    auto audio = std::make_shared<wav_audio>();
    if (!read_wav_file(e.file, *audio, error)) return false;
    if (e.kind == element_kind::stereo) {
      if (audio->right.empty()) audio->right = audio->samples;
      pre_emphasise(audio->samples, e.emphasis * 1e-6, audio->rate);
      pre_emphasise(audio->right, e.emphasis * 1e-6, audio->rate);
    }
    e.audio = std::move(audio);
  }
  return true;
}

void reset_scene_state(const scene& s, scene_state& state) {
  state.elements.assign(s.elements.size(), element_state{});
  uint64_t noise_seed = 0x5EED5EED5EED5EEDull;
  for (size_t k = 0; k < s.elements.size(); ++k) {
    state.elements[k].tone_phase = start_phases(s, s.elements[k]);
    if (s.elements[k].kind == element_kind::noise) {
      state.elements[k].rng = noise_seed;
      // The next noise element starts elsewhere in the sequence: uncorrelated.
      noise_seed = splitmix(noise_seed);
    }
  }
  state.rate = 0;
  state.time_base = 0;
  state.samples_at_rate = 0;
  state.mix.assign(2 * CHUNK, 0.0f);
  state.period_mix = {};
  state.period = 0;
  state.period_tuned = -1;
  state.period_rate = 0;
  state.period_filter = 0;
}

void render_scene(const scene& s, scene_state& state, double tuned_hz, double rate,
                  uint32_t filter_hz, int8_t* out, size_t samples) {
  if (rate != state.rate) {
    if (state.rate > 0) state.time_base += static_cast<double>(state.samples_at_rate) / state.rate;
    state.rate = rate;
    state.samples_at_rate = 0;
  }
  if (state.mix.size() < 2 * CHUNK) state.mix.assign(2 * CHUNK, 0.0f);
  if (s.periodic && (tuned_hz != state.period_tuned || rate != state.period_rate ||
                     filter_hz != state.period_filter))
    prepare_period(s, state, tuned_hz, rate, filter_hz);
  std::array<float, CHUNK> m;
  for (size_t done = 0; done < samples; done += CHUNK) {
    size_t n = std::min(CHUNK, samples - done);
    render_chunk(s, state, tuned_hz, rate, filter_hz, out + 2 * done, n, m.data());
  }
}

double scene_time(const scene_state& state) {
  if (state.rate <= 0) return state.time_base;
  return state.time_base + static_cast<double>(state.samples_at_rate) / state.rate;
}

}  // namespace vradio

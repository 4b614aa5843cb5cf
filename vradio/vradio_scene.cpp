// vradio-scene: writes a synthesized scene to a capture file, the same bytes
// the virtual radio delivers for that scene, frequency and rate.
//   vradio-scene --scene SCENE --freq F --rate R --seconds S [--format s8|u8] OUT

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "band.h"
#include "capture.h"
#include "parse.h"
#include "scene.h"

namespace {

// Gathers the options as text and checks them, then parses the scene and loads its audio. Only
// after that is OUT opened and truncated, so a bad argument or scene leaves an existing file as it
// was. The samples are rendered block by block into one reused buffer, with a single scene state
// running through the calls.
const char USAGE[] =
    "usage: vradio-scene --scene SCENE --freq F --rate R --seconds S [--format s8|u8]\n"
    "                    [--ideal-band] OUT\n"
    "  Writes the scene SCENE (as after VRADIO_SOURCE=scene:) received at F Hz with R\n"
    "  samples per second for S seconds, as 8-bit I/Q: s8 (signed, the HackRF's bytes)\n"
    "  or u8 (offset 128). The format defaults to u8 for a name ending in .cu8, else s8.\n"
    "  F and R take the suffixes k, M and G. The band is the device's: the baseband\n"
    "  filter the library sets for R, and what it passes beyond R/2 folded into the band;\n"
    "  --ideal-band receives exactly the signals within R/2, at full level (as\n"
    "  VRADIO_IDEAL_BAND=1).\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "vradio-scene: %s\n%s", message.c_str(), USAGE);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scene_text, freq_text, rate_text, seconds_text, format, out_path;
  bool ideal_band = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own i on, so the next argument is taken as the value even if it starts with
    // '-': "--freq -5" gets as far as the range check. At the end of argv it returns false and
    // leaves the target alone.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    // Anything else starting with '-' is refused below, so an output name like "-x" has to be
    // given as "./-x".
    if (arg == "--scene")
      ok = value(scene_text);
    else if (arg == "--freq")
      ok = value(freq_text);
    else if (arg == "--rate")
      ok = value(rate_text);
    else if (arg == "--seconds")
      ok = value(seconds_text);
    else if (arg == "--format")
      ok = value(format);
    else if (arg == "--ideal-band")
      ideal_band = true;
    else if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] == '-')
      return fail("unknown option " + arg);
    else if (out_path.empty())
      out_path = arg;
    else
      return fail("more than one output file");
    if (!ok) return fail(arg + " needs a value");
  }
  // Empty counts as missing, so --scene "" ends here as well.
  if (scene_text.empty() || freq_text.empty() || rate_text.empty() || seconds_text.empty() ||
      out_path.empty())
    return fail("--scene, --freq, --rate, --seconds and OUT are all needed");
  if (scene_text.rfind("scene:", 0) == 0) scene_text.erase(0, 6);

  auto freq = vradio::parse_frequency(freq_text);
  auto rate = vradio::parse_frequency(rate_text);
  auto seconds = vradio::parse_number(seconds_text);
  if (!freq || *freq < 0 || *freq >= 7.25e9)
    return fail("--freq " + freq_text + ": not a frequency the radio tunes to (0 to 7250M)");
  // The radio is tuned in whole Hz.
  const double tuned = std::round(*freq);
  // The radio takes rates up to 10^12 (hackrf_set_sample_rate refuses more).
  if (!rate || *rate <= 0 || *rate > 1e12)
    return fail("--rate " + rate_text + ": not a sample rate (above 0, at most 10^12)");
  // 0 seconds is accepted and gives an empty file.
  if (!seconds || *seconds < 0) return fail("--seconds " + seconds_text + ": not a duration");
  // 2^62 samples is beyond any disk; above it the count would not fit.
  if (*seconds * *rate > 4.6e18) return fail("--seconds " + seconds_text + ": too long");
  if (format.empty()) {
    // The match is case-sensitive: "a.cu8" gives u8, "a.CU8" gives s8.
    bool cu8 = out_path.size() >= 4 && out_path.compare(out_path.size() - 4, 4, ".cu8") == 0;
    format = cu8 ? "u8" : "s8";
  }
  if (format != "s8" && format != "u8") return fail("--format takes s8 or u8");

  vradio::scene scene;
  std::string error;
  if (!vradio::parse_scene(scene_text, scene, error) || !vradio::load_scene_audio(scene, error))
    return fail("--scene: " + error);

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "vradio-scene: cannot write %s: %s\n", out_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  vradio::scene_state state;
  // Done once, before the loop: a reset between blocks would restart the scene at each block
  // boundary.
  vradio::reset_scene_state(scene, state);
  // Rounded to the nearest sample: 0.5 s at 3 samples per second is 1.5, which gives 2.
  const uint64_t total = static_cast<uint64_t>(std::llround(*seconds * *rate));
  const uint32_t filter = ideal_band ? 0 : vradio::filter_for_rate(*rate);
  // The radio's own transfer size; the bytes do not depend on it.
  constexpr size_t BLOCK_SAMPLES = 131072;
  std::vector<int8_t> block(2 * BLOCK_SAMPLES);
  // A total of 300000 samples goes out as 131072, 131072 and 37856.
  for (uint64_t done = 0; done < total;) {
    // The minimum is taken in 64 bits, since the remainder may not fit a narrower size_t; the
    // result always does.
    size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK_SAMPLES, total - done));
    vradio::render_scene(scene, state, tuned, *rate, filter, block.data(), n);
    // Flipping the top bit turns signed bytes into offset-128 ones as well.
    if (format == "u8") vradio::convert_u8_to_s8(reinterpret_cast<uint8_t*>(block.data()), 2 * n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(2 * n));
    done += n;
  }
  // A failed write leaves the stream in its error state, so one check after the loop covers every
  // block. The flush comes first because the last bytes may still be buffered, and an error in the
  // destructor would go unseen.
  out.flush();
  if (!out) {
    std::fprintf(stderr, "vradio-scene: writing %s failed\n", out_path.c_str());
    return 1;
  }
  return 0;
}

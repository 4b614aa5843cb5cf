// Reading 16-bit PCM WAV files for the scene elements wavfm and wavam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vradio {

// Mono audio as the modulators use it: samples scaled to -1..1 (divided by 32768).
struct wav_audio {
  double rate = 0;  // samples per second
  std::vector<float> samples;
  std::vector<float> right;  // the second channel of a file with several, else empty
};

// Parses a whole RIFF/WAVE file held in memory. Accepts 16-bit integer PCM
// (format 1, or WAVE_FORMAT_EXTENSIBLE with the PCM sub-format), any channel
// count (the first channel is kept, and the second as right for the stereo
// element). Chunks it does not know are skipped. On
// failure returns false and says why in error.
bool parse_wav(std::string_view bytes, wav_audio& audio, std::string& error);

// Reads the file and parses it; error names the file.
bool read_wav_file(const std::string& path, wav_audio& audio, std::string& error);

}  // namespace vradio

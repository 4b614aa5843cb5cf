/*
 * Turns 16-bit PCM WAV data into float samples for one or two channels. The parser walks the
 * chunks in file order, keeps the channel count and rate from the format chunk and converts the
 * first data chunk it meets, which ends the walk. The output is first written there, so a failed
 * parse leaves it untouched.
 */
#include "wav.h"

#include <fstream>
#include <iterator>

namespace vradio {

namespace {

// The caller checks the range, as indexing a string_view does not. Going through uint8_t keeps a
// byte of 0x80 or more from being sign-extended over the others.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

}  // namespace

bool parse_wav(std::string_view bytes, wav_audio& audio, std::string& error) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    error = "not a RIFF/WAVE file";
    return false;
  }
  bool have_format = false;
  uint16_t channels = 0;
  uint32_t rate = 0;
  size_t at = 12;
  // Chunks are padded to an even length.
  while (at + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(at, 4);
    uint64_t size = le32(bytes, at + 4);
    size_t body = at + 8;
    // Cannot wrap: the loop condition guarantees that body is within the file.
    uint64_t available = bytes.size() - body;
    if (id == "fmt ") {
      if (size < 16 || size > available) {
        error = "short format chunk";
        return false;
      }
      uint16_t format = le16(bytes, body);
      channels = le16(bytes, body + 2);
      rate = le32(bytes, body + 4);
      uint16_t bits = le16(bytes, body + 14);
      // The extensible form keeps the actual code in the first two bytes of the GUID at offset 24,
      // hence 26 bytes; a shorter chunk keeps 0xFFFE and is refused.
      if (format == FORMAT_EXTENSIBLE && size >= 26) format = le16(bytes, body + 24);
      if (format != FORMAT_PCM || bits != 16) {
        error = "only 16-bit integer PCM is supported";
        return false;
      }
      // A channel count of 0 would make the frame size below a zero divisor.
      if (channels == 0 || rate == 0) {
        error = "no channels or a sample rate of 0";
        return false;
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) {
        error = "data chunk before the format chunk";
        return false;
      }
      // A writer that streamed the file may leave the size too large (or
      // 0xFFFFFFFF); take what is there.
      uint64_t length = size < available ? size : available;
      size_t frame = 2u * channels;
      // A partial last frame is dropped: 10 bytes of stereo give 2 frames.
      size_t frames = static_cast<size_t>(length / frame);
      audio.rate = rate;
      audio.samples.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        int16_t v = static_cast<int16_t>(le16(bytes, body + i * frame));
        audio.samples[i] = static_cast<float>(v) / 32768.0f;
      }
      // Left empty for mono, which also skips the loop below; channels after the second are
      // ignored.
      audio.right.assign(channels > 1 ? frames : 0, 0.0f);
      for (size_t i = 0; i < audio.right.size(); ++i) {
        int16_t v = static_cast<int16_t>(le16(bytes, body + i * frame + 2));
        audio.right[i] = static_cast<float>(v) / 32768.0f;
      }
      return true;
    }
    // A 5-byte chunk with its body at 44 puts the next header at 50.
    at = body + size + (size & 1);
  }
  error = have_format ? "no data chunk" : "no format chunk";
  return false;
}

bool read_wav_file(const std::string& path, wav_audio& audio, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!parse_wav(bytes, audio, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace vradio

// Capture files as a source: 8-bit I/Q read block by block, optionally looped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vradio {

// Unsigned bytes (offset 128, as RTL2832 captures are stored) to the HackRF's
// signed two's complement bytes: x - 128, which is x with its top bit flipped.
void convert_u8_to_s8(uint8_t* bytes, size_t count);

// Owns a file descriptor.
struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(unique_fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();
};

// The radio's files are opened when the library loads, before the program's
// main runs; the device library opens nothing then, so they must not take the
// place of a standard descriptor the program was started without. Moves f
// above 2 if it is one of them (it stays where it is if the move fails).
unique_fd above_standard_descriptors(unique_fd f);

struct capture_reader {
  unique_fd file;
  uint64_t usable = 0;    // whole I/Q pairs: a trailing odd byte is never delivered
  uint64_t position = 0;  // next byte to read
  bool is_unsigned = false;
  bool loop = false;
};

// Opens the capture at its start. On failure returns false with the reason.
bool open_capture(const std::string& path, bool is_unsigned, bool loop, capture_reader& reader,
                  std::string& error);

struct fill_result {
  size_t bytes = 0;     // bytes written to the buffer (an even number)
  bool at_end = false;  // the source has nothing more after these bytes
};

// Fills up to count bytes (signed). Without looping the last block of a file
// whose length is no whole number of blocks is short, and at_end is set with
// the block that holds the last byte. With looping the file continues from its
// start within the same block, no byte lost or repeated. A read error ends it.
fill_result read_capture(capture_reader& reader, uint8_t* buffer, size_t count);

}  // namespace vradio

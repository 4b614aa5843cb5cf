/*
 * Opens a capture and hands out its bytes as signed I/Q blocks. open_capture has to succeed first,
 * since it gives the reader its descriptor, its even length and its starting position.
 * read_capture then carries that position from call to call and reads with pread, which leaves the
 * descriptor's own offset alone. Unsigned bytes are converted in place once the block is gathered.
 */
#include "capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vradio {

void convert_u8_to_s8(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] ^= 0x80;
}

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd >= 0) ::close(fd);
}

unique_fd above_standard_descriptors(unique_fd f) {
  if (f.fd < 0 || f.fd > 2) return f;
  // This takes the lowest free descriptor from 3 up; the old one is closed when f is destroyed.
  unique_fd moved(::fcntl(f.fd, F_DUPFD_CLOEXEC, 3));
  return moved.fd >= 0 ? std::move(moved) : std::move(f);
}

bool open_capture(const std::string& path, bool is_unsigned, bool loop, capture_reader& reader,
                  std::string& error) {
  unique_fd f = above_standard_descriptors(unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  reader.file = std::move(f);
  reader.usable = static_cast<uint64_t>(st.st_size) & ~uint64_t{1};
  reader.position = 0;
  reader.is_unsigned = is_unsigned;
  reader.loop = loop;
  return true;
}

fill_result read_capture(capture_reader& reader, uint8_t* buffer, size_t count) {
  fill_result r;
  count &= ~size_t{1};
  while (r.bytes < count) {
    // With looping, 6 usable bytes and a count of 16 are read as 6, 6 and 4, leaving position at
    // 4.
    if (reader.position >= reader.usable) {
      if (!reader.loop || reader.usable == 0) break;
      reader.position = 0;
    }
    uint64_t left = reader.usable - reader.position;
    size_t want = count - r.bytes;
    if (want > left) want = static_cast<size_t>(left);
    ssize_t got =
        ::pread(reader.file.fd, buffer + r.bytes, want, static_cast<off_t>(reader.position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank or cannot be read: the source ends here, on a pair boundary.
      r.bytes &= ~size_t{1};
      r.at_end = true;
      // With position at the end and loop off, later calls return 0 bytes with at_end set instead
      // of reading again.
      reader.position = reader.usable;
      reader.loop = false;
      break;
    }
    r.bytes += static_cast<size_t>(got);
    reader.position += static_cast<uint64_t>(got);
  }
  if (reader.is_unsigned) convert_u8_to_s8(buffer, r.bytes);
  if (!reader.loop || reader.usable == 0) r.at_end = r.at_end || reader.position >= reader.usable;
  return r;
}

}  // namespace vradio

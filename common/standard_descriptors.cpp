#include "common/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

closed_descriptors hold_closed_standard_descriptors() {
  closed_descriptors closed;
  bool* const flags[3] = {&closed.input, &closed.output, &closed.error};
  // In order: the lowest free descriptor is the one open() takes.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    *flags[fd] = true;
    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
  return closed;
}

}  // namespace common

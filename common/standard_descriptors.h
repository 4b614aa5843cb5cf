// A standard descriptor the caller left closed would be taken by the next
// file or socket opened: the output file, or a client's stream, would then
// get the messages meant for standard output or error. /dev/null holds its
// place instead.
#pragma once

namespace common {

// Which of the three were closed when the guard ran.
struct closed_descriptors {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (reading
// for 0, writing for 1 and 2). Call it first in main, before anything opens a
// file. A program that writes its data to standard output still refuses to
// when output says it was closed.
closed_descriptors hold_closed_standard_descriptors();

}  // namespace common

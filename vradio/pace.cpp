/*
 * Adds up block durations into due times on the caller's clock, starting over when the caller has
 * fallen too far behind.
 */
#include "pace.h"

#include <algorithm>

namespace vradio {

pace_schedule start_pace(double now) {
  return {now, 0};
}

double pace_block(pace_schedule& s, size_t bytes, double rate, double speed, double now) {
  s.due += static_cast<double>(bytes) / (2 * rate * speed);
  const double due = s.start + std::min(s.due, PACE_NEVER_SECONDS);
  if (now - due > PACE_RESTART_SECONDS) {
    s = start_pace(now);
    return now;
  }
  return due;
}

}  // namespace vradio

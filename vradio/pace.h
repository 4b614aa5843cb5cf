// The stream's pacing: each block is due when its last sample would have
// arrived at the sample rate in force, on an absolute schedule, so that the
// mean rate stays exact whatever the callback costs. Pure arithmetic on the
// caller's clock (seconds), so that the tests check it without waiting.
#pragma once

#include <cstddef>

namespace vradio {

// A callback that holds the stream up for longer than this: a real device
// would have dropped those samples, so the schedule starts afresh.
constexpr double PACE_RESTART_SECONDS = 1;
// A block due further ahead than this (a rate of a few samples a year) is as
// good as never; only a stop ends the wait.
constexpr double PACE_NEVER_SECONDS = 1e9;

struct pace_schedule {
  double start = 0;  // clock time at which the schedule began
  double due = 0;    // seconds after start when the last block is due
};

// A fresh schedule beginning at now.
pace_schedule start_pace(double now);

// Adds a block of bytes (2 a sample) at rate samples per second, speed times
// real time, filled at clock time now: returns the clock time at which it is
// due (never beyond start + PACE_NEVER_SECONDS). A block due more than
// PACE_RESTART_SECONDS before now restarts the schedule: it is due at once,
// and the next one a block's time after now.
double pace_block(pace_schedule& s, size_t bytes, double rate, double speed, double now);

}  // namespace vradio

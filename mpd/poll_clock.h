// Where the poll reads the time that bounds its exchange.
#pragma once

#include <chrono>

using PollClock = std::chrono::steady_clock;
using PollClockReader = PollClock::time_point (*)();

// The monotonic clock by default, which the C library reads without a system call. A
// seam, so that the fake host's tests can drive every deadline the poll keeps. Set it
// only while no poll runs.
extern PollClockReader pollClock;

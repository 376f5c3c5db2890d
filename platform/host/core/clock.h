// The host's clock for deadlines and intervals: monotonic, so that a step of the wall
// clock moves no wait.
#pragma once

#include <chrono>
#include <ctime>

namespace host {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Clock::now(), read as the C++ library reads it (CLOCK_MONOTONIC) but with no call of
// its own: the key test and the loop read it at every wake.
inline Time clock_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace host

// The host's clock for deadlines and intervals: monotonic, so that a step of the wall
// clock moves no wait.
#pragma once

#include <chrono>

namespace host {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

}  // namespace host

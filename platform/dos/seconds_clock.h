// The seconds clock of time(): the wall clock read once, at start, then moved on by a
// monotonic clock, so that a step of the wall clock (by hand, or a time service) never
// makes it run backwards while the program waits.
#pragma once

#include <chrono>
#include <ctime>

namespace dos {

class SecondsClock {
 public:
  using Reading = std::chrono::nanoseconds;  // since each clock's own epoch
  using Read = Reading (*)();

  SecondsClock(Read wall, Read monotonic) : monotonic_(monotonic), wall_at_start_(wall()), start_(monotonic()) {}

  // Whole seconds of the wall clock at start plus the time since on the monotonic clock:
  // it ticks as the wall clock's seconds did at start.
  std::time_t now() const {
    const Reading wall = wall_at_start_ + (monotonic_() - start_);
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(wall).count());
  }

 private:
  Read monotonic_;
  Reading wall_at_start_;
  Reading start_;
};

// What time() gives, without the delivery point that the platform adds to it.
std::time_t platform_seconds();

}  // namespace dos

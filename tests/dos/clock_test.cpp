// time()'s seconds: the wall clock at start moved on by a monotonic clock, so a step of
// the wall clock while the program waits changes nothing, and a timed wait ends when it
// should, not at once on a step back nor late on a step forward.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "platform/dos/seconds_clock.h"

namespace {

using namespace std::chrono_literals;
using Reading = dos::SecondsClock::Reading;

// Clocks the test moves by hand.
Reading wall_now{};
Reading monotonic_now{};
Reading wall() { return wall_now; }
Reading monotonic() { return monotonic_now; }

TEST(SecondsClock, FollowsTheMonotonicClockWhateverTheWallClockDoes) {
  wall_now = 1'000'000'000s + 250ms;
  monotonic_now = 77s;
  const dos::SecondsClock clock(wall, monotonic);
  EXPECT_EQ(clock.now(), 1'000'000'000) << "the wall clock's seconds at start";

  wall_now -= 3600s;  // set back by an hour
  monotonic_now += 2s;
  EXPECT_EQ(clock.now(), 1'000'000'002) << "two seconds later, not an hour earlier";

  wall_now += 86400s;  // and a day forward
  monotonic_now += 500ms;
  EXPECT_EQ(clock.now(), 1'000'000'002) << "half a second later: the same second";
  monotonic_now += 250ms;
  EXPECT_EQ(clock.now(), 1'000'000'003) << "it ticks where the wall clock's seconds did at start";
}

// The unsigned difference of two readings, as a timed wait takes it, never jumps.
TEST(SecondsClock, TwoReadingsNeverDifferByMoreThanTheTimeBetweenThem) {
  wall_now = 1'700'000'000s;
  monotonic_now = 0s;
  const dos::SecondsClock clock(wall, monotonic);
  const std::time_t first = clock.now();
  for (int step = 0; step < 10; ++step) {
    wall_now -= 1s;  // the wall clock steps back every second
    monotonic_now += 1s;
    EXPECT_EQ(static_cast<unsigned>(clock.now() - first), static_cast<unsigned>(step + 1));
  }
}

// The platform's own: two readings in a row differ by 0 or 1, and it agrees with the
// wall clock (which nobody steps here) to within a second.
TEST(SecondsClock, ThePlatformsTimeIsTheWallClocksAtStart) {
  const std::time_t platform = std::time(nullptr);
  timespec wall_clock{};
  ::clock_gettime(CLOCK_REALTIME, &wall_clock);
  EXPECT_LE(std::abs(static_cast<long>(wall_clock.tv_sec - platform)), 1L);
  const std::time_t later = std::time(nullptr);
  EXPECT_TRUE(later == platform || later == platform + 1);
}

}  // namespace

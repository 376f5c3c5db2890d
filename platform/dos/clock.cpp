// The seconds clock, as time() gives it to every caller in the program (the link wraps
// time(), see runtime.h): a delivery point (delivery.h), then a clock that never runs
// backwards.
#include <ctime>

#include "delivery.h"
#include "seconds_clock.h"

namespace {

dos::SecondsClock::Reading read(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

dos::SecondsClock::Reading wall() { return read(CLOCK_REALTIME); }
// Whole seconds need no finer clock: the coarse one costs no counter read.
dos::SecondsClock::Reading monotonic() { return read(CLOCK_MONOTONIC_COARSE); }

}  // namespace

std::time_t dos::platform_seconds() {
  static const SecondsClock seconds(wall, monotonic);
  return seconds.now();
}

extern "C" {
std::time_t __wrap_time(std::time_t* t) {  // NOLINT(bugprone-reserved-identifier): linker --wrap names
  dos::time_call();
  const std::time_t now = dos::platform_seconds();
  if (t != nullptr) *t = now;
  return now;
}
}

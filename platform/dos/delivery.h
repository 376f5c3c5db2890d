// What a call into the platform does besides its own work, in one place: when the
// emulated PC meets the host. Used by the port accesses, the key test and read, and
// time(); not by the system's modules.
//
//   every call      counted (platform_calls), for the key test's idle rule
//   delivery point  the interrupts due are delivered (the board), and once per
//                   look_every the clock is read and, once busy_look_interval has passed,
//                   the host is looked at: the screen output that has waited that long,
//                   lines that ran dry and are ready again, the keyboard, the escape
//                   time-out (busy_point); at a port access with IF set, the screen and
//                   the lines only, counted apart (access_point); the second due one
//                   after a port's set-up lets its held line go
//   key test        also lets go the lines held through set-up; it waits in the event
//                   loop only when key tests come back to back, nothing and no time
//                   between them: the program's idle loop then sleeps, a caller that
//                   paces itself elsewhere is never held
//   time()          also lets go the held lines; the wall clock at start plus the whole
//                   seconds of a monotonic clock since, so it never runs backwards
#pragma once

#include <chrono>
#include <cstdint>

namespace dos {

// While the system is busy, the clock is read once per this many busy points (a key
// test that did not wait, a time() call) or port accesses, and nowhere in between.
inline constexpr unsigned look_every = 256;
// The host is asked at such a point only once this long has passed since it last was,
// and the screen's output written once it has waited this long: a key or a line byte
// that comes while the system is busy waits no longer, and a flood of line bytes costs
// about one poll per read. A line that cannot take a byte is looked at every time, for
// then the system can only wait for it.
inline constexpr std::chrono::microseconds busy_look_interval{200};

// Every call into the platform but the key test: port accesses, the interrupt flag,
// getch, time. The interrupt routine's accesses count too.
extern std::uint64_t platform_calls;
inline void note_call() { ++platform_calls; }

// Inside the key test and time(): one busy point, which now and then looks at the
// lines and, for a key test, the keyboard.
void busy_point(bool for_key_test);
// After a port access or enable() with IF set (the interrupt routine's accesses, many
// to a received byte, count for nothing): one access point, which now and then looks at
// the lines (not the keyboard), so that a wait spinning on the driver alone receives.
// Counted here, inline: an access that is not due costs no call.
extern unsigned access_points;
void access_point_due();
inline void access_point() {
  if (++access_points < look_every) [[likely]]
    return;
  access_points = 0;
  access_point_due();
}

// kbhit() and getch().
int key_test();
int key_read();

// What time() does besides reading its clock (clock.cpp).
void time_call();

// Every line plugged in now that can hold back gives its UART nothing until the
// program has set that port up: the received-data interrupt connected (IER and OUT2),
// then the first key test or time() after that, or, for a wait that spins on the driver
// alone, the second due access point after that. The driver's set-up empties the UART
// and the ring of what came meanwhile, rightly for a wire at another speed; a host
// line's bytes just wait in the host until then.
void hold_lines_until_set_up();
// Lets go the held lines whose port is set up. Costs nothing once none is held.
void release_set_up_lines();

}  // namespace dos

#include "delivery.h"

#include <chrono>
#include <optional>

#include "platform/host/console/text_output.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/process/process.h"
#include "platform/pc/board.h"

namespace dos {

std::uint64_t platform_calls = 0;
unsigned access_points = 0;

namespace {

// Key tests this close together, with nothing between them, are the program's idle
// loop: one that paced itself elsewhere (a sleep) is further apart than this.
constexpr std::chrono::microseconds back_to_back{50};

// More line bytes to a wake than a UART's FIFO holds: a burst, which a key typed with it
// must not wait behind.
constexpr std::uint64_t burst = 16;

struct KeyTests {
  std::uint64_t calls_at_last = UINT64_MAX;  // the first key test never waits
  // When the latest key test that read the clock did (or its wait ended): a key test
  // later than that was sooner still. None once a wait brought a key: the program is
  // at work on it, and the first key test with nothing since is timed, no more.
  std::optional<host::Time> last_timed;
  // A key test found the system busy since last_timed. The first key test with nothing
  // since is then timed against last_timed all the same: closer than back_to_back to
  // that, it is closer still to the busy one, and waits at once; further, it is timed,
  // no more, so that the work is not taken for a paced caller's pause (a look at the
  // host the wait after it makes anyway).
  bool busy_since = false;
};
KeyTests key_tests;

unsigned held_lines = 0;
// The held lines (a bit per port) whose port was set up at the last due access point.
unsigned set_up_at_last_access_look = 0;

// When the busy points and the access points last asked the host, and the busy points
// counted since the clock was last read.
struct Cadence {
  unsigned busy_points = 0;
  host::Time last_busy_look{};
  host::Time last_lines_look{};
};
Cadence cadence;

// The host's parts that a key test and its wait ask: found once, together, so that
// they cost no call and one test that they are.
struct HostParts {
  host::EventLoop& loop;
  host::Keyboard& keys;
};
const HostParts& host_parts() {
  static const HostParts parts{host::event_loop(), host::keyboard()};
  return parts;
}
host::EventLoop& loop() { return host_parts().loop; }
host::Keyboard& keyboard() { return host_parts().keys; }

// Counts a busy point; true at every look_every-th, when the clock is to be read.
bool count_busy_point() {
  if (++cadence.busy_points < look_every) return false;
  cadence.busy_points = 0;
  return true;
}

// At a busy point that read the clock, `now`: poll_now() when the host is due to be
// asked, else nothing (0).
short poll_if_due(int input_fd, host::Time now) {
  if (now - cadence.last_busy_look < busy_look_interval && !loop().transmission_waits()) return 0;
  cadence.last_busy_look = now;
  return loop().poll_now(input_fd);
}

// The same at an access point, the lines only: only while the busy points do not look
// (a wait that spins on the driver alone), and not at once for a line that waits to
// send: port accesses come far more often than busy points, and a second stream of
// polls beside theirs costs a flood dearly. True when it polled.
bool poll_lines_if_due(host::Time now) {
  if (now - cadence.last_busy_look < busy_look_interval * 4 || now - cadence.last_lines_look < busy_look_interval) {
    return false;
  }
  cadence.last_lines_look = now;
  (void)loop().poll_now(-1);
  return true;
}

// What the screen was given before this has waited its longest at `now`.
host::Time held_too_long(host::Time now) { return now - busy_look_interval; }

// At a busy point that read the clock: the screen if due, the host if due, then what
// that brought in. The keyboard is looked at only for a key test: were time() to look
// too, a program that sends keys as fast as they come (each send a timed wait) would
// always find the next one there and take one line byte per key.
void look_at_host(pc::Board& board, host::Time now, bool for_key_test) {
  host::write_screen(host::ScreenOccasion::busy_point, held_too_long(now));
  host::Keyboard& keys = keyboard();
  keys.note_input(poll_if_due(for_key_test ? keys.input_fd() : -1, now));
  keys.expire_escape(now);
  board.delivery_point();
}

// A session that ends when quiet counts what the lines brought as activity: before the
// keyboard's deadline is looked at or waited for. Costs nothing when none is watched.
void note_line_activity(const pc::Board& board, host::Keyboard& keys) {
  if (keys.watches_quiet()) keys.note_line_bytes(board.bytes_taken());
}

// Whether this key test, at `now` with nothing since the previous one, came moments
// after it.
bool came_back_to_back(host::Time now) {
  const bool close = key_tests.last_timed && now - *key_tests.last_timed < back_to_back;
  key_tests.last_timed = now;
  key_tests.busy_since = false;
  return close;
}

// Until a key, a line byte, a signal or a deadline: the screen is written first (the
// loop's before-wait step).
void idle_wait(pc::Board& board, host::EventLoop& l, host::Keyboard& keys) {
  keys.note_input(l.wait(keys.input_fd(), keys.deadline()));
  const std::uint64_t taken = board.bytes_taken();
  board.delivery_point();
  note_line_activity(board, keys);
  // A key typed with a burst of line bytes, or a wait that a signal ended (a stopped
  // process continued, say), may not have been seen by the wait: one more look, so that
  // the key does not wait behind the burst. A few bytes, as a line at its own speed
  // gives, cost no second look: the program shows them in moments, and its next wait
  // covers the keyboard.
  const std::uint64_t woke_to = board.bytes_taken() - taken;
  if (!keys.input_ready() && (l.signal_came() || woke_to > burst)) keys.note_input(l.poll_now(keys.input_fd()));
  // What the single byte gives the screen need not wait for the loop to come round.
  if (woke_to <= 1) host::write_screen(host::ScreenOccasion::woke_to_one_byte);
  keys.take_input();
  // A key is the program's to handle: no clock read on its way to the line.
  key_tests.last_timed = keys.has_key() ? std::nullopt : std::optional(host::clock_now());
}

void release_held_lines() {
  unsigned still = 0;
  for (unsigned com = 0; com < pc::com_ports; ++com) {
    pc::Uart* uart = pc::board().uart(com);
    if (uart == nullptr || !uart->line().readiness().held()) continue;
    if (uart->receive_interrupt_connected()) {
      uart->line().readiness().hold(false);
    } else {
      ++still;
    }
  }
  held_lines = still;
}

// At a due access point: a held line whose port was set up at the one before too is let
// go. A wait that spins on the driver alone makes no key test and no time() call; its
// accesses soon come to two due points, while the set-up's accesses after it connects
// the interrupt (emptying the ring, resetting the FIFO, the speed) are far fewer than
// look_every, so the set-up clears nothing of what the host kept. True when one was let go.
bool release_lines_spun_on() {
  unsigned set_up = 0;
  unsigned still = 0;
  for (unsigned com = 0; com < pc::com_ports; ++com) {
    pc::Uart* uart = pc::board().uart(com);
    if (uart == nullptr || !uart->line().readiness().held()) continue;
    const unsigned bit = 1U << com;
    if (uart->receive_interrupt_connected() && (set_up_at_last_access_look & bit) != 0) {
      uart->line().readiness().hold(false);
      continue;
    }
    if (uart->receive_interrupt_connected()) set_up |= bit;
    ++still;
  }
  set_up_at_last_access_look = set_up;
  const bool released = still < held_lines;
  held_lines = still;
  return released;
}

}  // namespace

// Only where a delivery point may be: IF set, no handler running.
void busy_point(bool for_key_test) {
  if (!count_busy_point()) return;
  pc::Board& board = pc::board();
  if (board.interrupts_enabled()) look_at_host(board, host::clock_now(), for_key_test);
}

void access_point_due() {
  // A line let go now has its bytes let in at once, as a key test's release does.
  const bool released = held_lines != 0 && release_lines_spun_on();
  const host::Time now = host::clock_now();
  if (!poll_lines_if_due(now)) {
    if (released) pc::board().delivery_point();
    return;
  }
  host::write_screen(host::ScreenOccasion::busy_point, held_too_long(now));
  pc::board().delivery_point();
}

int key_test() {
  pc::Board& board = pc::board();
  const HostParts& parts = host_parts();
  host::Keyboard& keys = parts.keys;
  release_set_up_lines();
  const std::uint64_t before = platform_calls;
  board.delivery_point();
  note_line_activity(board, keys);
  if (!keys.has_key()) {
    if (keys.input_ready()) {
      // Input seen and not read yet: no idle loop's test, whatever came between.
      key_tests.busy_since = true;
      keys.take_input();
    } else if (before == key_tests.calls_at_last && platform_calls == before) {
      // Nothing since the last key test, and no interrupt came now: the idle loop
      // waits; a caller that paced itself elsewhere has the host looked at, as the
      // clock is read anyway.
      const host::Time now = host::clock_now();
      // A caller that paced itself: the first with no busy one since it was timed.
      const bool paced = key_tests.last_timed && !key_tests.busy_since;
      if (came_back_to_back(now)) {
        idle_wait(board, parts.loop, keys);
      } else if (paced) {
        look_at_host(board, now, true);
        keys.take_input();
      }
    } else {
      // Busy: the host is looked at only now and then, and so is the escape time-out.
      key_tests.busy_since = true;
      busy_point(true);
      if (keys.input_ready()) keys.take_input();
    }
  }
  key_tests.calls_at_last = platform_calls;
  return keys.has_key() ? 1 : 0;
}

int key_read() {
  note_call();
  pc::Board& board = pc::board();
  host::Keyboard& keys = keyboard();
  release_set_up_lines();
  board.delivery_point();
  while (!keys.has_key()) {
    if (!keys.input_ready()) keys.note_input(loop().poll_now(keys.input_fd()));
    note_line_activity(board, keys);
    keys.take_input();
    if (keys.has_key()) break;
    // Line bytes keep reaching their routine while the key is awaited.
    keys.note_input(loop().wait(keys.input_fd(), keys.deadline()));
    board.delivery_point();
  }
  return keys.take();
}

// A DOS time() call let pending interrupts in, and a wait loop that only reads the
// clock and the receive ring relies on that to see new bytes.
void time_call() {
  note_call();
  release_set_up_lines();
  pc::board().delivery_point();
  busy_point(false);
}

void hold_lines_until_set_up() {
  // A new hold has seen no port set up yet: a look before it must not let it go early.
  set_up_at_last_access_look = 0;
  for (unsigned com = 0; com < pc::com_ports; ++com) {
    pc::Uart* uart = pc::board().uart(com);
    if (uart == nullptr || !uart->line().can_hold_back() || uart->line().readiness().held()) continue;
    uart->line().readiness().hold(true);
    ++held_lines;
  }
}

void release_set_up_lines() {
  if (held_lines != 0) release_held_lines();
}

}  // namespace dos

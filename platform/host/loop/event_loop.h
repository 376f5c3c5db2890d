// The one place that asks the host and waits (when to do either is the platform's,
// platform/dos/delivery.cpp): one poll() over the keyboard's descriptor, every host
// line that ran dry or could not take a byte, and a pipe that the signal handlers write
// to (watched only once one did), with a time-out only when a deadline is due (a lost
// line's retry, the key decoder's escape time-out), after the step installed to run
// before every wait. The device models know nothing of it: a line that ran dry is simply
// not read again until the loop has seen its descriptor ready.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/clock.h"

namespace host {

// What the loop watches: a source with a descriptor to wait on for reading, or for
// writing, and perhaps a deadline. The loop only marks what it saw; the source acts on
// it when next asked.
class Watched {
 public:
  virtual ~Watched() = default;
  // The descriptor to wait on for bytes, else -1.
  virtual int read_wait_fd() const = 0;
  // The descriptor to wait on for room to write, else -1.
  virtual int write_wait_fd() const = 0;
  // read_wait_fd() was ready, or hung up (`revents` as poll gave them).
  virtual void became_readable(short revents) = 0;
  // write_wait_fd() was ready, or hung up.
  virtual void became_writable() = 0;
  // When the source wants to be called without its descriptor being ready (a retry).
  virtual std::optional<Time> deadline() const = 0;
  virtual void deadline_reached(Time now) = 0;

 protected:
  Watched() = default;
  Watched(const Watched&) = default;
  Watched& operator=(const Watched&) = default;
};

class EventLoop {
 public:
  // While the system is busy, the clock is read once per this many busy points (a key
  // test that did not wait, a time() call, a port access), and nowhere in between: the console's
  // deferred output and the host are looked at then.
  static constexpr unsigned look_every = 256;
  // The host is asked at such a point only once this long has passed since it last
  // was, as often as the console's output is written: a key or a line byte that comes
  // while the system is busy waits no longer, and a flood of line bytes costs about one
  // poll per read. A line that cannot take a byte is looked at every time, for then
  // the system can only wait for it.
  static constexpr std::chrono::microseconds busy_look_interval{200};

  EventLoop();

  void add(Watched& source);
  void remove(Watched& source);

  // One look at the host without waiting: the lines that ran dry and are ready may read
  // again, and due deadlines are met. Gives what poll() found on `input_fd` (-1 for
  // none): 0 when nothing.
  short poll_now(int input_fd) { return poll_once(input_fd, 0); }

  // Run before every wait, so that no wait forgets it (the process installs the
  // console's pending output: nothing waits on the screen while the program does).
  void set_before_wait(void (*step)()) { before_wait_ = step; }

  // Blocks until `input_fd` is ready, a line that ran dry is, a signal comes, or the
  // earlier of `deadline` and the lines' own deadlines is reached. What poll_now() gives.
  short wait(int input_fd, std::optional<Time> deadline);
  // Inside wait(), for the deadlines it meets: the program is idle and its screen written.
  bool waits() const { return waiting_; }

  // A signal ended the last look or wait (EINTR, or the wake pipe): what else was ready
  // then may not have been reported.
  bool signal_came() const { return signal_came_; }

  // Counts a busy point; true at every look_every-th, when the caller should read the
  // clock and call poll_if_due().
  bool count_busy_point() {
    if (++busy_points_ < look_every) return false;
    busy_points_ = 0;
    return true;
  }
  // At a busy point that count_busy_point() gave, `now`: poll_now() when the host is due
  // to be asked, else nothing (0).
  short poll_if_due(int input_fd, Time now);

  // The same for the port accesses, counted apart: the lines only, and only while the
  // busy points have not looked for a while, so that a wait spinning on the driver alone
  // receives, the keyboard is still looked at as often as the key tests ask, and a flood
  // of line bytes is not held to one byte per key.
  bool count_access_point() {
    if (++access_points_ < look_every) return false;
    access_points_ = 0;
    return true;
  }
  // True when it polled.
  bool poll_lines_if_due(Time now);

  // From a signal handler: the wait in progress, or the next, ends at once.
  // Async-signal-safe.
  static void wake() noexcept;

  // What the process does about a signal that came (an ending signal ends it, through
  // exit()). A wait of a line's own, outside the loop (a connect at start-up), calls
  // act_on_signals() when a signal cut it short, as a delivery point would.
  void set_signal_action(void (*action)()) { signal_action_ = action; }
  void act_on_signals() const {
    if (signal_action_ != nullptr) signal_action_();
  }

 private:
  short poll_once(int input_fd, int timeout_ms);
  std::optional<Time> earliest(std::optional<Time> deadline) const;
  bool transmission_waits() const;
  void meet_deadlines();
  void drain_wake_pipe();

  struct Watch {
    Watched* source;
    std::size_t index;
  };

  std::vector<Watched*> sources_;
  std::vector<pollfd> fds_;
  std::vector<Watch> watched_;
  Descriptor wake_read_;
  Descriptor wake_write_;
  void (*before_wait_)() = nullptr;
  unsigned busy_points_ = 0;
  Time last_busy_look_{};
  unsigned access_points_ = 0;
  Time last_lines_look_{};
  bool signal_came_ = false;
  bool waiting_ = false;
  void (*signal_action_)() = nullptr;
};

// The process's loop. Never destroyed: lines close in the exit step, after static
// destructors.
EventLoop& event_loop();

}  // namespace host

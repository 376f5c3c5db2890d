// The one place that decides when the host is asked and when the process waits: one
// poll() over the keyboard's descriptor, every host line that ran dry, and a pipe that
// the signal handlers write to, with a time-out only when a deadline is due (a lost line's
// retry, the key decoder's escape time-out). The device models know nothing of it: a
// line that ran dry is simply not read again until the loop has seen its descriptor
// ready.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/descriptor.h"
#include "platform/host/terminal_queries.h"

namespace host {

class FdLine;

class EventLoop {
 public:
  // While the system is busy, the host is looked at once per this many busy points (a
  // key test that did not wait, a time() call): often enough that keys and line bytes
  // wait microseconds, rarely enough that the look costs next to nothing per byte, and
  // with no clock read in between.
  static constexpr unsigned look_every = 256;

  EventLoop();

  void add(FdLine& line);
  void remove(FdLine& line);

  // One look at the host without waiting: the lines that ran dry and are ready may read
  // again, and due deadlines are met. Gives what poll() found on `input_fd` (-1 for
  // none): 0 when nothing.
  short look(int input_fd) { return poll_once(input_fd, 0); }

  // Blocks until `input_fd` is ready, a line that ran dry is, a signal comes, or the
  // earlier of `deadline` and the lines' own deadlines is reached. What look() gives.
  short wait(int input_fd, std::optional<Time> deadline);

  // Counts a busy point; true at every look_every-th, when the caller should look.
  bool look_due() {
    if (++busy_points_ < look_every) return false;
    busy_points_ = 0;
    return true;
  }

  // From a signal handler: the wait in progress, or the next, ends at once.
  // Async-signal-safe.
  static void wake() noexcept;

 private:
  short poll_once(int input_fd, int timeout_ms);
  std::optional<Time> earliest(std::optional<Time> deadline) const;
  void meet_deadlines();
  void drain_wake_pipe();

  std::vector<FdLine*> lines_;
  Descriptor wake_read_;
  Descriptor wake_write_;
  unsigned busy_points_ = 0;
};

// The process's loop. Never destroyed: lines close in the exit step, after static
// destructors.
EventLoop& event_loop();

}  // namespace host

// The one place that asks the host and waits; when to do either is the platform's
// (platform/dos/delivery.cpp).
//
//   one poll()   over the keyboard's descriptor, every host line that ran dry or could
//                not take a byte, and the pipe that the signal handlers write to (its
//                entry passed over until a handler has written)
//   time-out     only when a deadline is due: a timer's (a lost line's retry, a row of
//                the session log), the key decoder's escape time-out
//   before_wait  a step installed to run before every wait (the console's output)
//
// The device models know nothing of it: a line that ran dry is simply not read again
// until the loop has seen its descriptor ready.
#pragma once

#include <poll.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/clock.h"

namespace host {

class EventLoop;

// What the loop calls at a moment of its own: a retry, a row of the session log that is
// due. Its owner adds it to a loop and removes it; one destroyed while still added
// leaves the loop then.
class Timed {
 public:
  virtual ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  // When it is next due, else nothing.
  virtual std::optional<Time> deadline() const = 0;
  // The deadline came, at `now`; `loop_waits`: inside EventLoop::wait() (the program
  // idle, its screen written), not a look between the program's own steps.
  virtual void deadline_reached(Time now, bool loop_waits) = 0;

 protected:
  Timed() = default;
  // Whether deadline() gives nothing until this is said again: the loop does not ask it
  // meanwhile (a line that is up costs no call a wake).
  void set_no_deadline(bool none);

 private:
  friend class EventLoop;
  friend class Watched;
  EventLoop* loop_ = nullptr;  // the loop that calls it, if any
  bool no_deadline_ = false;
};

// What the loop watches of a descriptor: to wait on it for reading, or for writing. The
// loop only marks what it saw; the source acts on it when next asked. A source with a
// deadline of its own (a lost line's retry) says so as Timed does; added to the loop, it
// is met as a timer too.
class Watched : public Timed {
 public:
  ~Watched() override;
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  // The descriptor to wait on for bytes, else -1.
  virtual int read_wait_fd() const = 0;
  // The descriptor to wait on for room to write, else -1.
  virtual int write_wait_fd() const = 0;
  // read_wait_fd() was ready, or hung up.
  virtual void became_readable() = 0;
  // write_wait_fd() was ready, or hung up.
  virtual void became_writable() = 0;
  // None unless the source has one.
  std::optional<Time> deadline() const override { return std::nullopt; }
  void deadline_reached(Time /*now*/, bool /*loop_waits*/) override {}

 protected:
  Watched() = default;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // A source is watched by one loop at a time, from add() until remove(); a timer too.
  void add(Watched& source);
  void remove(Watched& source);
  void add(Timed& timer);
  void remove(Timed& timer);

  // One look at the host without waiting: the lines that ran dry and are ready may read
  // again, and due deadlines are met. Gives what poll() found on `input_fd` (-1 for
  // none): 0 when nothing.
  short poll_now(int input_fd);

  // Run before every wait, so that no wait forgets it (the process installs the
  // console's pending output: nothing waits on the screen while the program does).
  void set_before_wait(void (*step)()) { before_wait_ = step; }

  // Blocks until `input_fd` is ready, a line that ran dry is, a signal comes, or the
  // earlier of `deadline` and the lines' own deadlines is reached. What poll_now() gives.
  short wait(int input_fd, std::optional<Time> deadline);

  // A signal ended the last look or wait (EINTR, or the wake pipe): what else was ready
  // then may not have been reported.
  bool signal_came() const { return signal_came_; }

  // Some line waits for room to write: the system can only wait for it, so the host is
  // worth a look at every chance.
  bool transmission_waits() const;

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
  // `meet_timers`: due deadlines are met after the look (none was, when a wait asked first).
  short poll_once(int input_fd, int timeout_ms, bool meet_timers);
  std::optional<Time> earliest_timer() const;
  void meet_deadlines();
  void drain_wake_pipe();

  bool set_changed(int input_fd);
  void build_set(int input_fd);

  struct Watch {
    Watched* source;
    std::size_t index;
  };
  // What a source asked to be waited on at the last look.
  struct Look {
    int dry = -1;
    int blocked = -1;
  };
  // A source beside what it asked at the last look: one walk asks and compares.
  struct Source {
    Watched* watched;
    Look look;
  };

  std::vector<Source> sources_;
  std::vector<Timed*> timers_;
  friend class Timed;
  std::size_t asking_timers_ = 0;  // of timers_, those that may have a deadline: none asks no timer
  // The descriptor set, kept from one poll to the next and built again only when what
  // is waited on changed: a wake costs no rebuild.
  std::vector<pollfd> fds_;
  std::vector<Watch> watched_;
  int polled_input_ = -1;
  bool set_stale_ = true;  // a source came or went
  Descriptor wake_read_;
  Descriptor wake_write_;
  void (*before_wait_)() = nullptr;
  bool signal_came_ = false;
  bool waiting_ = false;
  void (*signal_action_)() = nullptr;
};

// The process's loop. Never destroyed: lines close in the exit step, after static
// destructors.
EventLoop& event_loop();

}  // namespace host

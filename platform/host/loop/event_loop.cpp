#include "platform/host/loop/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <csignal>

#include "platform/common/immortal.h"

namespace host {

namespace {

// The write end of the wake pipe, for the signal handlers: plain data.
volatile std::sig_atomic_t wake_fd = -1;
// The poll set's entry for the pipe's read end: a negative descriptor, which poll()
// passes over at no cost, until a handler writes to the pipe and puts the descriptor
// itself there. A handler that comes after the last look at the signals and before
// poll() has read the set so makes that poll end at once; one that comes during the
// poll ends it (EINTR). None while the set is built again.
std::atomic<pollfd*> wake_slot{nullptr};
static_assert(std::atomic<pollfd*>::is_always_lock_free, "a signal handler reads it");
volatile std::sig_atomic_t wake_read_fd = -1;
volatile std::sig_atomic_t wake_pending = 0;  // a byte may be in the pipe since the last drain

void arm_wake_slot(pollfd* slot) { *static_cast<volatile int*>(&slot->fd) = wake_read_fd; }
void disarm_wake_slot(pollfd* slot) { *static_cast<volatile int*>(&slot->fd) = ~wake_read_fd; }

constexpr short input_events = POLLIN;

int timeout_until(std::optional<Time> when) {
  if (!when) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - clock_now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

EventLoop::EventLoop() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    wake_read_fd = fds[0];
    wake_fd = fds[1];
  }
}

EventLoop::~EventLoop() {
  for (Timed* timer : timers_) timer->loop_ = nullptr;
}

Timed::~Timed() {
  if (loop_ != nullptr) loop_->remove(*this);
}

Watched::~Watched() {
  if (loop_ != nullptr) loop_->remove(*this);
}

void Timed::set_no_deadline(bool none) {
  if (none == no_deadline_) return;
  no_deadline_ = none;
  if (loop_ == nullptr) return;
  if (none) {
    --loop_->asking_timers_;
  } else {
    ++loop_->asking_timers_;
  }
}

void EventLoop::add(Timed& timer) {
  if (timer.loop_ == this) return;
  if (timer.loop_ != nullptr) timer.loop_->remove(timer);
  timers_.push_back(&timer);
  if (!timer.no_deadline_) ++asking_timers_;
  timer.loop_ = this;
}

void EventLoop::remove(Timed& timer) {
  if (timer.loop_ != this) return;
  std::erase(timers_, &timer);
  if (!timer.no_deadline_) --asking_timers_;
  timer.loop_ = nullptr;
}

void EventLoop::add(Watched& source) {
  if (source.loop_ == this && std::ranges::find(sources_, &source, &Source::watched) != sources_.end()) return;
  if (source.loop_ != nullptr) source.loop_->remove(source);
  add(static_cast<Timed&>(source));
  sources_.push_back({&source, {}});
  set_stale_ = true;
}

void EventLoop::remove(Watched& source) {
  if (source.loop_ != this) return;
  std::erase_if(sources_, [&](const Source& s) { return s.watched == &source; });
  set_stale_ = true;
  remove(static_cast<Timed&>(source));
}

void EventLoop::wake() noexcept {
  const int fd = wake_fd;
  if (fd < 0) return;
  const char byte = 0;
  const int saved = errno;
  wake_pending = 1;
  (void)!::write(fd, &byte, 1);  // a full pipe already wakes the loop
  errno = saved;
  if (pollfd* slot = wake_slot.load(std::memory_order_relaxed)) arm_wake_slot(slot);
}

bool EventLoop::transmission_waits() const {
  return std::any_of(sources_.begin(), sources_.end(), [](const Source& s) { return s.watched->write_wait_fd() >= 0; });
}

// A signal ends the poll (EINTR, or the wake pipe when it came just before): the next
// delivery point acts on it.
// Inlined into both of its callers: a wake pays one call's entry and exit, not two.
[[gnu::always_inline]] inline short EventLoop::poll_once(int input_fd, int timeout_ms, bool meet_timers) {
  if (set_changed(input_fd)) build_set(input_fd);
  const int ready = ::poll(fds_.data(), fds_.size(), timeout_ms);
  short input = 0;
  signal_came_ = ready < 0;
  if (ready > 0 && wake_read_ && fds_.front().revents != 0) signal_came_ = true;
  if (signal_came_ && wake_read_) {
    // Disarmed before the drain: a handler between the two arms it again.
    wake_pending = 0;
    disarm_wake_slot(fds_.data());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    drain_wake_pipe();
  }
  if (ready > 0) {
    if (input_fd >= 0) input = fds_[wake_read_ ? 1 : 0].revents;
    for (const Watch& w : watched_) {
      const pollfd& p = fds_[w.index];
      if (p.revents == 0) continue;
      // A hang-up or an error ends either wait: the next read or write finds out why.
      const short over = POLLHUP | POLLERR | POLLNVAL;
      if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | over)) != 0) w.source->became_readable();
      if ((p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | over)) != 0) w.source->became_writable();
    }
  }
  if (meet_timers) meet_deadlines();
  return input;
}

short EventLoop::poll_now(int input_fd) { return poll_once(input_fd, 0, true); }

short EventLoop::wait(int input_fd, std::optional<Time> deadline) {
  if (before_wait_ != nullptr) before_wait_();
  waiting_ = true;
  const std::optional<Time> timers_due = earliest_timer();
  const std::optional<Time> until = !deadline ? timers_due : !timers_due ? deadline : std::min(*deadline, *timers_due);
  // No timer had a deadline just now: none is met after this wait. One that a source's
  // call made meanwhile (a share client's) is met at the next look, which asks first.
  const short input = poll_once(input_fd, timeout_until(until), timers_due.has_value());
  waiting_ = false;
  return input;
}

std::optional<Time> EventLoop::earliest_timer() const {
  if (asking_timers_ == 0) return std::nullopt;
  std::optional<Time> earliest;
  for (const Timed* timer : timers_) {
    if (timer->no_deadline_) continue;
    const std::optional<Time> due = timer->deadline();
    if (due && (!earliest || *due < *earliest)) earliest = due;
  }
  return earliest;
}

// Asks each source what it waits on now: true when that, the input or the list of
// sources differs from the set last built.
bool EventLoop::set_changed(int input_fd) {
  bool changed = set_stale_ || input_fd != polled_input_;
  for (Source& s : sources_) {
    const Look now{s.watched->read_wait_fd(), s.watched->write_wait_fd()};
    if (now.dry != s.look.dry || now.blocked != s.look.blocked) {
      s.look = now;
      changed = true;
    }
  }
  return changed;
}

void EventLoop::build_set(int input_fd) {
  // The set may move in memory: no handler writes to it meanwhile.
  wake_slot.store(nullptr, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fds_.clear();
  watched_.clear();
  if (wake_read_) fds_.push_back({~wake_read_.get(), POLLIN, 0});
  if (input_fd >= 0) fds_.push_back({input_fd, input_events, 0});
  for (const Source& s : sources_) {
    const Look& look = s.look;
    if (look.dry < 0 && look.blocked < 0) continue;
    const auto events = static_cast<short>((look.dry >= 0 ? POLLIN : 0) | (look.blocked >= 0 ? POLLOUT : 0));
    watched_.push_back({s.watched, fds_.size()});
    fds_.push_back({look.dry >= 0 ? look.dry : look.blocked, events, 0});
  }
  polled_input_ = input_fd;
  set_stale_ = false;
  if (wake_read_) {
    wake_slot.store(fds_.data(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (wake_pending != 0) arm_wake_slot(fds_.data());  // a handler came while it was built
  }
}

// Each timer asked once; the clock read only when one has a deadline.
void EventLoop::meet_deadlines() {
  std::optional<Time> now;
  // A line may come back and so change the list of what is watched, never the list of lines.
  for (Timed* timer : timers_) {
    if (timer->no_deadline_) continue;
    const auto due = timer->deadline();
    if (!due) continue;
    if (!now) now = clock_now();
    if (*due <= *now) timer->deadline_reached(*now, waiting_);
  }
}

void EventLoop::drain_wake_pipe() {
  std::array<char, 64> bytes{};
  while (::read(wake_read_.get(), bytes.data(), bytes.size()) > 0) {
  }
}

EventLoop& event_loop() {
  static common::Immortal<EventLoop> instance;
  return instance.get();
}

}  // namespace host

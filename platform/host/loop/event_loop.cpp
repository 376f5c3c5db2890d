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
// The read end, and whether a handler wrote to the pipe since it was last drained.
volatile std::sig_atomic_t wake_read_fd = -1;
volatile std::sig_atomic_t wake_pending = 0;
// The pipe's slot in the poll set being built or waited on, else null. The pipe is
// watched only once a handler wrote to it: a descriptor fewer to poll on every wait.
// A handler that comes after the set was built, before poll() copied it in, puts the
// pipe into the slot itself; one that comes during the poll ends it (EINTR).
std::atomic<pollfd*> wake_slot{nullptr};
static_assert(std::atomic<pollfd*>::is_always_lock_free && std::atomic_ref<int>::is_always_lock_free);

constexpr short input_events = POLLIN;

int timeout_until(std::optional<Time> when) {
  if (!when) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

EventLoop::EventLoop() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    wake_fd = fds[1];
    wake_read_fd = fds[0];
  }
}

void EventLoop::add(Watched& source) { sources_.push_back(&source); }

void EventLoop::remove(Watched& source) { std::erase(sources_, &source); }

void EventLoop::wake() noexcept {
  const int fd = wake_fd;
  if (fd < 0) return;
  const char byte = 0;
  const int saved = errno;
  wake_pending = 1;
  (void)!::write(fd, &byte, 1);  // a full pipe already wakes the loop
  errno = saved;
  if (pollfd* slot = wake_slot.load(std::memory_order_acquire)) {
    std::atomic_ref<int>(slot->fd).store(wake_read_fd, std::memory_order_relaxed);
  }
}

short EventLoop::poll_if_due(int input_fd, Time now) {
  if (now - last_busy_look_ < busy_look_interval && !transmission_waits()) return 0;
  last_busy_look_ = now;
  return poll_now(input_fd);
}

bool EventLoop::poll_lines_if_due(Time now) {
  // Only while the busy points do not look (a wait that spins on the driver alone), and
  // not at once for a line that waits to send: port accesses come far more often than
  // busy points, and a second stream of polls beside theirs costs a flood dearly.
  if (now - last_busy_look_ < busy_look_interval * 4 || now - last_lines_look_ < busy_look_interval) return false;
  last_lines_look_ = now;
  (void)poll_now(-1);
  return true;
}

bool EventLoop::transmission_waits() const {
  return std::any_of(sources_.begin(), sources_.end(),
                     [](const Watched* source) { return source->write_wait_fd() >= 0; });
}

short EventLoop::wait(int input_fd, std::optional<Time> deadline) {
  if (before_wait_ != nullptr) before_wait_();
  waiting_ = true;
  const short input = poll_once(input_fd, timeout_until(earliest(deadline)));
  waiting_ = false;
  return input;
}

std::optional<Time> EventLoop::earliest(std::optional<Time> deadline) const {
  for (const Watched* source : sources_) {
    const std::optional<Time> due = source->deadline();
    if (due && (!deadline || *due < *deadline)) deadline = due;
  }
  return deadline;
}

// A signal ends the poll (EINTR, or the wake pipe when it came just before): the next
// delivery point acts on it.
short EventLoop::poll_once(int input_fd, int timeout_ms) {
  // Kept from one call to the next: a look allocates nothing.
  std::vector<pollfd>& fds = fds_;
  std::vector<Watch>& watched = watched_;
  wake_slot.store(nullptr, std::memory_order_release);  // the set may move
  fds.clear();
  watched.clear();
  // A negative descriptor is skipped by poll(): the pipe costs nothing until written to.
  if (wake_read_) fds.push_back({-1, POLLIN, 0});
  const std::size_t input_index = fds.size();
  if (input_fd >= 0) fds.push_back({input_fd, input_events, 0});
  for (Watched* source : sources_) {
    const int dry = source->read_wait_fd();
    const int blocked = source->write_wait_fd();
    if (dry < 0 && blocked < 0) continue;
    const auto events = static_cast<short>((dry >= 0 ? POLLIN : 0) | (blocked >= 0 ? POLLOUT : 0));
    watched.push_back({source, fds.size()});
    fds.push_back({dry >= 0 ? dry : blocked, events, 0});
  }
  if (wake_read_) {
    wake_slot.store(fds.data(), std::memory_order_release);
    if (wake_pending != 0) std::atomic_ref<int>(fds.front().fd).store(wake_read_.get(), std::memory_order_relaxed);
  }
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  wake_slot.store(nullptr, std::memory_order_release);
  short input = 0;
  signal_came_ = ready < 0;
  if (ready > 0) {
    if (wake_read_ && fds.front().revents != 0) {
      signal_came_ = true;
      drain_wake_pipe();
    }
    if (input_fd >= 0) input = fds[input_index].revents;
    for (const Watch& w : watched) {
      const pollfd& p = fds[w.index];
      if (p.revents == 0) continue;
      // A hang-up or an error ends either wait: the next read or write finds out why.
      const short over = POLLHUP | POLLERR | POLLNVAL;
      if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | over)) != 0) w.source->became_readable(p.revents);
      if ((p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | over)) != 0) w.source->became_writable();
    }
  }
  meet_deadlines();
  return input;
}

void EventLoop::meet_deadlines() {
  bool any = false;
  for (const Watched* source : sources_) any = any || source->deadline().has_value();
  if (!any) return;
  const Time now = Clock::now();
  // A line may come back and so change the list of what is watched, never the list of lines.
  for (Watched* source : sources_) {
    if (const auto due = source->deadline(); due && *due <= now) source->deadline_reached(now);
  }
}

void EventLoop::drain_wake_pipe() {
  wake_pending = 0;  // a handler that comes now writes again, and is seen by the next poll
  std::array<char, 64> bytes{};
  while (::read(wake_read_.get(), bytes.data(), bytes.size()) > 0) {
  }
}

EventLoop& event_loop() {
  static pc::Immortal<EventLoop> instance;
  return instance.get();
}

}  // namespace host

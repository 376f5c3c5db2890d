#include "platform/host/console/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/host/console/messages.h"

namespace host {

namespace {

constexpr short input_readable = POLLIN;
constexpr short input_gone = POLLHUP | POLLERR | POLLNVAL;

}  // namespace

Keyboard::Keyboard(int fd, InputMode mode, TerminalQueries* queries)
    : fd_(fd), mode_(mode), decoder_(queries), ended_(fcntl(fd, F_GETFD) < 0) {
  habits_.watch(mode == InputMode::raw_terminal);
}

// Said as the key is taken, before the program sends it: where the program's keys go
// now is where this one goes.
void Keyboard::answer_habit(std::uint8_t key) {
  const auto typed = habits_.took(key);
  if (!typed) return;
  const bool nowhere = keys_go_nowhere_ != nullptr && keys_go_nowhere_();
  say("Alt+X quits (Esc x); " + std::string(*typed) +
      (nowhere ? " went nowhere: the line is lost" : " went to the line"));
}

void Keyboard::note_input(short revents) {
  if ((revents & input_readable) != 0) {
    input_ready_ = true;
  } else if ((revents & input_gone) != 0) {
    end_of_input();
  }
}

void Keyboard::read_input() {
  input_ready_ = false;
  if (ended_) return;
  constexpr std::size_t chunk = 256;
  std::array<std::uint8_t, chunk> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by read
  const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
  if (n > 0) {
    last_came_ = clock_now();
    decoder_.feed(std::span(bytes).first(static_cast<std::size_t>(n)), *last_came_);
  } else if (n == 0) {
    // A raw terminal reads 0 when nothing is typed, and once it has hung up.
    pollfd p{fd_, 0, 0};
    if (mode_ != InputMode::raw_terminal || (::poll(&p, 1, 0) > 0 && (p.revents & input_gone) != 0)) end_of_input();
  } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    // EIO: the terminal is gone. Anything else is worth a line; either way no more keys.
    if (errno != EIO) say(system_failure("standard input"));
    end_of_input();
  }
}

// The end of a terminal's input is a hang-up (its window closed, its line dropped): the
// program ends as SIGHUP ends it, also where no controlling terminal sends that signal
// (setsid, a service). Any other input has merely ended.
void Keyboard::end_of_input() {
  if (!ended_) quiet_.input_ended(Clock::now());
  ended_ = true;
  if (mode_ == InputMode::raw_terminal) (void)::raise(SIGHUP);
}

bool Keyboard::holds_keys() {
  if (decoder_.has_key() || decoder_.deadline()) return true;
  if (ended_) return false;
  pollfd p{fd_, input_readable, 0};
  if (!input_ready_ && ::poll(&p, 1, 0) > 0 && (p.revents & input_readable) != 0) input_ready_ = true;
  return input_ready_;
}

void Keyboard::take_input_now() {
  if (input_ready_) read_input();
  if (deadline_now()) expire(clock_now());
}

std::optional<Time> Keyboard::deadline_now() const {
  if (const auto escape = decoder_.deadline()) return escape;
  // Keys not yet taken are not quiet.
  return decoder_.has_key() ? std::nullopt : quiet_.deadline();
}

void Keyboard::expire(Time now) {
  expire_escape(now);
  if (!decoder_.has_key() && !decoder_.deadline() && quiet_.ends(now)) decoder_.give_extended(keys::alt_x);
}

}  // namespace host

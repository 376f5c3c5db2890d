#include "platform/host/console_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/host/open_lines.h"
#include "platform/host/text_output.h"
#include "platform/pc/board.h"

namespace host {

namespace {

constexpr short input_ready = POLLIN;
constexpr short input_gone = POLLHUP | POLLERR | POLLNVAL;

}  // namespace

Keyboard::Keyboard(int fd, InputMode mode, TerminalQueries* queries)
    : fd_(fd), mode_(mode), decoder_(queries), ended_(fcntl(fd, F_GETFD) < 0) {}

int Keyboard::kbhit() {
  pc::Board& board = pc::board();
  if (ConsoleWriter* out = console_output()) out->write_pending_if_due();
  const std::uint64_t before = board.activity();
  board.new_poll_round();
  board.delivery_point();
  // Quiet: the system did nothing since the last key test, and no interrupt came now.
  const bool quiet = before == last_activity_ && board.activity() == before;
  lines_stale_ = quiet && (lines_stale_ || woke_on_line_);
  woke_on_line_ = false;
  if (!decoder_.has_key()) {
    if (quiet && !input_ready_) {
      const Readiness r = wait(idle_wait, !lines_stale_);
      input_ready_ = r.input;
      woke_on_line_ = r.line;
      board.delivery_point();
    } else if (const Time now = Clock::now(); input_ready_ || now >= next_input_look_) {
      next_input_look_ = now + busy_input_interval;
      read_input();
    }
    settle_decoder();
  }
  last_activity_ = board.activity();
  return decoder_.has_key() ? 1 : 0;
}

int Keyboard::getch() {
  pc::Board& board = pc::board();
  board.note_activity();
  board.delivery_point();
  bool stale = false;
  while (!decoder_.has_key()) {
    read_input();
    settle_decoder();
    if (decoder_.has_key()) break;
    // Each wait is a polling round of its own: line bytes keep reaching their routine.
    const std::uint64_t before = board.activity();
    const Readiness r = wait(idle_wait, !stale);
    input_ready_ = r.input;
    board.new_poll_round();
    board.delivery_point();
    stale = r.line && board.activity() == before;
  }
  return decoder_.take();
}

// At most one system call on standard input.
void Keyboard::read_input() {
  if (ended_) return;
  if (mode_ == InputMode::poll_first && !input_ready_) {
    pollfd p{fd_, input_ready, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if ((p.revents & input_ready) == 0) {
      if (p.revents & input_gone) end_of_input();
      return;
    }
    input_ready_ = true;
    return;  // read on the next call
  }
  input_ready_ = false;
  constexpr std::size_t chunk = 256;
  std::array<std::uint8_t, chunk> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by read
  const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
  if (n > 0) {
    decoder_.feed(std::span(bytes).first(static_cast<std::size_t>(n)), Clock::now());
  } else if (n == 0) {
    if (mode_ != InputMode::raw_terminal) end_of_input();  // a raw terminal reads 0 when nothing is typed
  } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
    // EIO: the terminal is gone. Anything else is worth a line; either way no more keys.
    if (errno != EIO) std::fprintf(stderr, "kolven: standard input: %s\n", std::strerror(errno));
    end_of_input();
  }
}

std::chrono::milliseconds Keyboard::wait_limit(std::chrono::milliseconds longest) const {
  const auto due = decoder_.deadline();
  if (!due) return longest;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  return std::clamp(left, std::chrono::milliseconds{0}, longest);
}

// One poll() on standard input and every open line. A signal ends it early (EINTR), so
// that the next delivery point acts on it.
Keyboard::Readiness Keyboard::wait(std::chrono::milliseconds longest, bool with_lines) {
  write_pending_console_output();  // nothing waits on the screen while the program does
  std::vector<pollfd> fds;
  if (!ended_) fds.push_back({fd_, input_ready, 0});
  const std::size_t first_line = fds.size();
  if (with_lines) {
    for (const int fd : open_lines::wait_fds(pc::board())) fds.push_back({fd, POLLIN, 0});
  }
  const int timeout = static_cast<int>(wait_limit(longest).count());
  Readiness r;
  if (poll(fds.data(), fds.size(), timeout) <= 0) return r;
  for (std::size_t i = first_line; i < fds.size(); ++i) r.line = r.line || fds[i].revents != 0;
  if (first_line == 0) return r;
  const short revents = fds.front().revents;
  r.input = (revents & input_ready) != 0;
  if (!r.input && (revents & input_gone) != 0) end_of_input();
  return r;
}

void Keyboard::settle_decoder() {
  if (decoder_.deadline()) decoder_.expire(Clock::now());
}

}  // namespace host

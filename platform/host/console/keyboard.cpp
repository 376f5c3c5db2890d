#include "platform/host/console/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/host/loop/event_loop.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"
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
  board.release_set_up_lines();
  const std::uint64_t before = board.activity();
  board.delivery_point();
  // Quiet: the system did nothing since the last key test, and no interrupt came now.
  const bool quiet = before == last_activity_ && board.activity() == before;
  if (!decoder_.has_key()) {
    EventLoop& loop = event_loop();
    if (quiet && !input_ready_) {
      note_input(wait_for_host());
      const std::uint64_t taken = board.bytes_taken();
      board.delivery_point();
      // A key typed with a burst of line bytes, or a wait that a signal ended (a stopped
      // process continued, say), may not have been seen by the wait: one more look, so
      // that the key does not wait behind the burst. A single byte, as a line at its own
      // speed gives, costs no second look: the next wait comes at once.
      const std::uint64_t woke_to = board.bytes_taken() - taken;
      if (!input_ready_ && (loop.signal_came() || woke_to > 1)) {
        note_input(loop.look(input_fd()));
      }
      // What the single byte gives the screen need not wait for the loop to come round.
      if (woke_to <= 1) {
        if (ConsoleWriter* out = console_output()) out->write_next_at_once();
      }
      take_input();
    } else if (input_ready_ || loop.look_due()) {
      // Busy: the host is looked at only now and then, and so is the escape time-out.
      if (!input_ready_) {
        const Time now = Clock::now();
        if (ConsoleWriter* out = console_output()) out->write_pending_if_due(now);
        note_input(loop.look_if_due(input_fd(), now));
      }
      take_input();
    }
  }
  last_activity_ = board.activity();
  return decoder_.has_key() ? 1 : 0;
}

int Keyboard::getch() {
  pc::Board& board = pc::board();
  board.note_activity();
  board.release_set_up_lines();
  board.delivery_point();
  while (!decoder_.has_key()) {
    if (!input_ready_) note_input(event_loop().look(input_fd()));
    take_input();
    if (decoder_.has_key()) break;
    // Line bytes keep reaching their routine while the key is awaited.
    note_input(wait_for_host());
    board.delivery_point();
  }
  return decoder_.take();
}

void Keyboard::note_input(short revents) {
  if ((revents & input_ready) != 0) {
    input_ready_ = true;
  } else if ((revents & input_gone) != 0) {
    end_of_input();
  }
}

// Nothing waits on the screen while the program does.
short Keyboard::wait_for_host() {
  write_pending_console_output();
  return event_loop().wait(input_fd(), decoder_.deadline());
}

// One read, once the event loop has seen input.
void Keyboard::read_input() {
  input_ready_ = false;
  if (ended_) return;
  constexpr std::size_t chunk = 256;
  std::array<std::uint8_t, chunk> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by read
  const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
  if (n > 0) {
    decoder_.feed(std::span(bytes).first(static_cast<std::size_t>(n)), Clock::now());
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
  ended_ = true;
  if (mode_ == InputMode::raw_terminal) (void)::raise(SIGHUP);
}

void Keyboard::take_input() {
  if (input_ready_) read_input();
  settle_decoder();
}

void Keyboard::settle_decoder() {
  if (decoder_.deadline()) decoder_.expire(Clock::now());
}

}  // namespace host

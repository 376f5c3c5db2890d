// The real kolven program with both directions at full speed for a minute: the far end
// floods the line while keys are typed as fast as the console takes them. Every byte is
// checked at both ends: the screen shows the line's bytes (LF as CR LF) and the echo of
// every key, each in order, and the line's far end gets every key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "support/session.h"

namespace {

using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string ready = "Valeur du time_out 2\r\n\r\n";
constexpr auto flood_time = 60s;
constexpr auto drain_limit = 30s;
constexpr std::size_t line_period = 64;  // 63 capitals, then a line feed

// The far end's stream: capitals and line feeds. Keys are small letters, so the screen's
// two streams can be told apart.
char line_byte(std::size_t i) { return i % line_period == line_period - 1 ? '\n' : static_cast<char>('A' + i % 26); }
char key_byte(std::size_t i) { return static_cast<char>('a' + i % 26); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the screen must show of the line's stream, byte by byte.
class LineOnScreen {
 public:
  // False on the first byte that is not the next one expected.
  bool take(char c) {
    const char expected = pending_cr_ ? '\n' : (line_byte(next_) == '\n' ? '\r' : line_byte(next_));
    if (c != expected) return false;
    if (pending_cr_) {
      pending_cr_ = false;
      ++next_;
    } else if (c == '\r') {
      pending_cr_ = true;
    } else {
      ++next_;
    }
    return true;
  }
  std::size_t shown() const { return next_; }

 private:
  std::size_t next_ = 0;
  bool pending_cr_ = false;
};

struct Counts {
  std::size_t line_sent = 0;
  std::size_t keys_typed = 0;
  std::size_t keys_on_line = 0;  // at the far end
  std::size_t keys_on_screen = 0;
  LineOnScreen line_on_screen;
  std::string failure;  // the first byte out of place
};

void write_some(int fd, std::size_t& count, char (*byte)(std::size_t), std::size_t most) {
  std::string chunk;
  for (std::size_t i = 0; i < most; ++i) chunk.push_back(byte(count + i));
  const ssize_t n = write(fd, chunk.data(), chunk.size());
  if (n > 0) count += static_cast<std::size_t>(n);
}

void read_far_end(int fd, Counts& c) {
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  for (ssize_t i = 0; i < n && c.failure.empty(); ++i) {
    if (buf[i] != key_byte(c.keys_on_line)) {
      c.failure = "line byte " + std::to_string(c.keys_on_line) + " is '" + buf[i] + "'";
    }
    ++c.keys_on_line;
  }
}

void read_screen(int fd, Counts& c) {
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  for (ssize_t i = 0; i < n && c.failure.empty(); ++i) {
    const char b = buf[i];
    if (b >= 'a' && b <= 'z') {
      if (b != key_byte(c.keys_on_screen)) c.failure = "echo " + std::to_string(c.keys_on_screen) + " is '" + b + "'";
      ++c.keys_on_screen;
    } else if (!c.line_on_screen.take(b)) {
      c.failure = "screen byte after " + std::to_string(c.line_on_screen.shown()) + " line bytes is " +
                  std::to_string(static_cast<unsigned char>(b));
    }
  }
}

// One pass of the far end and the typist: sends while `sending`, reads always.
void pass(int far, int console, bool sending, Counts& c) {
  pollfd fds[2] = {{far, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0},
                   {console, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}};
  if (poll(fds, 2, 100) <= 0) return;
  if (fds[0].revents & POLLOUT) write_some(far, c.line_sent, line_byte, 4096);
  if (fds[1].revents & POLLOUT) write_some(console, c.keys_typed, key_byte, 256);
  if (fds[0].revents & POLLIN) read_far_end(far, c);
  if (fds[1].revents & POLLIN) read_screen(console, c);
}

bool all_arrived(const Counts& c) {
  return c.line_on_screen.shown() == c.line_sent && c.keys_on_screen == c.keys_typed && c.keys_on_line == c.keys_typed;
}

TEST(KolvenFullSpeed, BothWaysForAMinuteEveryByteArrivesInOrder) {
  TempDir locks;
  Pty line = Pty::open_new();
  Session s(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()});
  ASSERT_TRUE(s.wait_for(ready)) << s.errors();
  const int far = line.master.get();
  const int console = s.console_fd();
  set_nonblocking(far);
  set_nonblocking(console);

  Counts c;
  const auto flood_end = Clock::now() + flood_time;
  while (Clock::now() < flood_end && c.failure.empty()) pass(far, console, true, c);
  const auto drain_end = Clock::now() + drain_limit;
  while (!all_arrived(c) && Clock::now() < drain_end && c.failure.empty()) pass(far, console, false, c);

  EXPECT_EQ(c.failure, "");
  EXPECT_EQ(c.line_on_screen.shown(), c.line_sent) << "line bytes that did not reach the screen";
  EXPECT_EQ(c.keys_on_screen, c.keys_typed) << "keys not echoed";
  EXPECT_EQ(c.keys_on_line, c.keys_typed) << "keys that did not reach the line";
  EXPECT_GT(c.line_sent, 100000U) << "the line hardly moved";
  EXPECT_GT(c.keys_typed, 10000U) << "hardly any keys were taken";
  EXPECT_EQ(s.errors(), "");
  s.type("\x1bx");  // Alt+X
  EXPECT_EQ(s.wait_exit(20), 0);
}

}  // namespace

// The idle rule of the key test, in this process: it waits only when key tests come
// back to back, nothing else and no time between them, the wait lasts until something
// comes (here a key typed a while later), a caller that paces itself by sleeping
// elsewhere is never held, and a line that stays ready for nothing does not make it spin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/dos/include/console.h"
#include "platform/dos/include/pcio.h"
#include "platform/host/lines/pty_line.h"
#include "platform/host/loop/event_loop.h"
#include "platform/pc/board.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto key_after = 300ms;

// Standard input is a pipe while this lives; `type_later` writes a key into it.
class StdinPipe {
 public:
  StdinPipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(read_, STDIN_FILENO);
  }
  ~StdinPipe() {
    if (typist_.joinable()) typist_.join();
    ::dup2(saved_, STDIN_FILENO);
    for (const int fd : {saved_, read_, write_}) ::close(fd);
  }
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  void type_later(std::chrono::milliseconds after) {
    typist_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      (void)!::write(write_, "k", 1);
    });
  }

 private:
  int read_ = -1;
  int write_ = -1;
  int saved_ = -1;
  std::thread typist_;
};

class IdleRule : public ::testing::Test {
 protected:
  void SetUp() override { pc::board().reset(); }
  void TearDown() override { pc::board().reset(); }

  // Key tests until one finds the key typed after key_after: how many it took.
  static long calls_until_key(StdinPipe& input) {
    input.type_later(key_after);
    long calls = 1;
    while (kbhit() == 0) ++calls;
    EXPECT_EQ(getch(), 'k');
    return calls;
  }
};

TEST_F(IdleRule, KeyTestsAloneWaitUntilAKeyComes) {
  StdinPipe input;
  const auto start = Clock::now();
  const long calls = calls_until_key(input);
  EXPECT_GE(Clock::now() - start, key_after - 50ms);
  EXPECT_LT(calls, 10) << "an idle key-test loop should block until something comes";
}

TEST_F(IdleRule, KeyTestsAfterOtherWorkDoNotWait) {
  StdinPipe input;
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    (void)disable();  // other work: a call into the platform between the key tests
    EXPECT_EQ(kbhit(), 0);
  }
  EXPECT_LT(Clock::now() - start, key_after) << "1000 busy passes must not wait";
}

// A caller that tests for a key now and then and sleeps in between by other means
// (nanosleep, no platform call) gets each answer at once: a key test never blocks.
TEST_F(IdleRule, AKeyTestPacedBySleepingElsewhereNeverWaits) {
  StdinPipe input;
  constexpr auto pace = 50ms;
  input.type_later(key_after * 2);
  long tests = 1;
  while (kbhit() == 0) {
    std::this_thread::sleep_for(pace);
    ++tests;
  }
  EXPECT_EQ(getch(), 'k');
  // About 12 before the key; a platform that holds the second test answers only with it.
  EXPECT_GE(tests, 4) << "a key test waited for the key";
}

// The same after other work each time: the key test that follows the pause is the
// first with nothing since a busy one, and is held no more than one after a pause alone.
TEST_F(IdleRule, AKeyTestPacedBySleepingAfterOtherWorkNeverWaits) {
  StdinPipe input;
  constexpr auto pace = 50ms;
  input.type_later(key_after * 2);
  long tests = 1;
  for (;;) {
    (void)disable();  // other work, then a key test that finds the system busy
    (void)enable();
    if (kbhit() != 0) break;
    std::this_thread::sleep_for(pace);
    if (kbhit() != 0) break;
    ++tests;
  }
  EXPECT_EQ(getch(), 'k');
  EXPECT_GE(tests, 4) << "a key test waited for the key";
}

// A pty line with the far end sending, on a UART that no routine serves: its FIFO fills
// and the rest stays in the host. Nothing will come of the line, so the wait leaves it out.
TEST_F(IdleRule, ALineReadyForNothingDoesNotMakeItSpin) {
  auto opened = host::PtyLine::open(0, "");
  ASSERT_TRUE(opened.ok()) << opened.reason();
  auto line = opened.take();
  const int far_end = ::open(line->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far_end, 0);
  host::event_loop().add(*line);
  pc::board().attach(0, std::move(line));
  const std::array<char, 64> bytes{};
  ASSERT_EQ(::write(far_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::this_thread::sleep_for(20ms);  // the pty hands them over a moment later

  StdinPipe input;
  const long calls = calls_until_key(input);
  EXPECT_LT(calls, 10) << "the wait should leave out a line whose bytes nothing takes";
  EXPECT_EQ(pc::board().in(0x3F8 + 5) & 0x01, 0x01) << "its FIFO holds what came";
  pc::board().reset();
  ::close(far_end);
}

}  // namespace

// The idle rule of the key test, in this process: it waits only when nothing but key
// tests happened since the last one, and a line that stays ready for nothing does not
// make it spin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/dos/console.h"
#include "platform/host/fd_line.h"
#include "platform/pc/board.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  host::Descriptor read_end;
  host::Descriptor write_end;
  static Pipe open() {
    std::array<int, 2> fds{-1, -1};
    if (pipe(fds.data()) != 0) return {};
    return {host::Descriptor(fds[0]), host::Descriptor(fds[1])};
  }
};

// A host line whose descriptor stays ready but whose bytes never come: nothing takes
// them (as when no receive routine runs). The pipe holds more than the line's own
// buffer, so it is still ready once the line has read what it can.
class StuckLine final : public host::FdLine {
 public:
  StuckLine() : StuckLine(Pipe::open()) {}

 private:
  explicit StuckLine(Pipe p) : FdLine(0, std::move(p.read_end)), write_end_(std::move(p.write_end)) {
    const std::vector<char> bytes(2 * buffer_size, 'x');
    (void)!write(write_end_.get(), bytes.data(), bytes.size());
  }
  std::uint8_t sample_modem_status() override { return 0; }

  host::Descriptor write_end_;
};

class IdleRule : public ::testing::Test {
 protected:
  void SetUp() override { pc::board().reset(); }
  void TearDown() override { pc::board().reset(); }

  // Key tests made in `span` by a loop that does `between` before each.
  template <class F>
  static long calls_during(std::chrono::milliseconds span, F between) {
    const auto end = Clock::now() + span;
    long calls = 0;
    while (Clock::now() < end) {
      between();
      (void)kbhit();
      ++calls;
    }
    return calls;
  }
};

TEST_F(IdleRule, KeyTestsAloneWait) {
  const long calls = calls_during(std::chrono::milliseconds(500), [] {});
  EXPECT_LT(calls, 100) << "an idle key-test loop should wait between passes";
}

TEST_F(IdleRule, KeyTestsAfterOtherWorkDoNotWait) {
  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    pc::board().note_activity();
    (void)kbhit();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "1000 busy passes must not wait";
}

TEST_F(IdleRule, LineReadyForNothingDoesNotMakeItSpin) {
  pc::board().attach(0, std::make_unique<StuckLine>());
  const long calls = calls_during(std::chrono::milliseconds(500), [] {});
  EXPECT_LT(calls, 200) << "the wait should leave out a line that stays ready without progress";
}

}  // namespace

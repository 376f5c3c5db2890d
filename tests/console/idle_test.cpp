// The idle rule of the key test, in this process: it waits only when nothing but key
// tests happened since the last one, and a line that stays ready for nothing does not
// make it spin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "platform/console.h"
#include "platform/pc/board.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line whose descriptor is always ready but whose bytes never come: nothing takes
// them (as when no receive routine runs).
class StuckLine final : public pc::LineBackend {
 public:
  StuckLine() {
    if (pipe(fds_) == 0) (void)!write(fds_[1], "x", 1);
  }
  ~StuckLine() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  StuckLine(const StuckLine&) = delete;
  StuckLine& operator=(const StuckLine&) = delete;
  std::size_t receive(std::span<std::uint8_t>) override { return 0; }
  bool transmit(std::uint8_t) override { return true; }
  void apply(const pc::LineSettings&) override {}
  void set_modem_control(const pc::ModemControl&) override {}
  std::uint8_t modem_status() override { return 0; }
  int wait_fd() const override { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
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

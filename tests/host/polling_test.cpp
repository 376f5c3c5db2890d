// What a host line gives per polling round, and which lines the idle wait of the key test
// waits on. The lines are serial lines on the slaves of ptys that the test owns.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <thread>

#include "host_fixture.h"
#include "platform/host/open_lines.h"
#include "platform/host/serial_line.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;

class PollingTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  }

  // The pty hands bytes over to the slave a moment later: true once `n` wait on `fd`.
  static bool waiting(int fd, int n) {
    const auto end = std::chrono::steady_clock::now() + patience;
    int count = 0;
    while (::ioctl(fd, FIONREAD, &count) == 0 && count < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    return count >= n;
  }

  // Whether `fd` is the far end's slave, the device the line opened.
  bool is_slave(int fd) const {
    struct stat opened {};
    struct stat slave {};
    return ::fstat(fd, &opened) == 0 && ::stat(far.slave.c_str(), &slave) == 0 && opened.st_rdev == slave.st_rdev;
  }

  TestPty far = TestPty::open();
};

TEST_F(PollingTest, ReceiveGivesOneBytePerPollingRoundWhateverIsReady) {
  auto opened = SerialLine::open(0, far.slave);
  ASSERT_TRUE(opened.ok()) << opened.reason();
  const auto line = opened.take();
  ASSERT_TRUE(write_to(far.master.get(), {1, 2, 3}));
  ASSERT_TRUE(waiting(line->wait_fd(), 3));
  std::array<std::uint8_t, 16> room{};

  EXPECT_EQ(line->receive(room), 1U) << "right after opening counts as a round";
  EXPECT_EQ(room[0], 1);
  EXPECT_EQ(line->receive(room), 0U) << "more is ready, but not in this round";
  for (const int next : {2, 3}) {
    line->new_poll_round();
    EXPECT_EQ(line->receive(room), 1U);
    EXPECT_EQ(room[0], next);
  }
  line->new_poll_round();
  EXPECT_EQ(line->receive(room), 0U) << "nothing more came";
}

TEST_F(PollingTest, OnlyTheLineAPortIsPluggedIntoIsWaitedOnOnceLetGo) {
  pc::board().hold_lines_until_set_up();
  ASSERT_TRUE(plug(far.slave)) << err.text();
  EXPECT_TRUE(open_lines::wait_fds(pc::board()).empty()) << "held: nothing would be taken from it";

  out(at(reg::ier), pc::uart::ier::erbfi);
  out(at(reg::mcr), pc::uart::mcr::out2);
  pc::board().new_poll_round();
  const TestPty other = TestPty::open();
  auto unplugged = SerialLine::open(0, other.slave);
  ASSERT_TRUE(unplugged.ok()) << unplugged.reason();
  const std::vector<int> fds = open_lines::wait_fds(pc::board());
  ASSERT_EQ(fds.size(), 1U) << "set up, so let go; a line open for COM1 but not in it is left out";
  EXPECT_TRUE(is_slave(fds[0]));
}

}  // namespace
}  // namespace host::testing

// A caller that waits for the line by spinning on the driver alone (no key test, no
// time()) still gets the far end's bytes: the port accesses it makes are delivery
// points, and now and then they let the host be looked at, as an interrupt on a PC
// comes whenever its byte does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver/driver_fixture.h"
#include "platform/host/lines/pty_line.h"
#include "platform/host/loop/event_loop.h"

namespace driver::testing {
namespace {

using namespace std::chrono_literals;

class SpinningWaitTest : public DriverTest {};

TEST_F(SpinningWaitTest, PortAccessesAloneReceiveWhatTheFarEndSends) {
  auto opened = host::PtyLine::open(0, "");
  ASSERT_TRUE(opened.ok()) << opened.reason();
  auto line = opened.take();
  const int far_end = ::open(line->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far_end, 0);
  host::event_loop().add(*line);
  pc::board().attach(0, std::move(line));
  ASSERT_EQ(ZelAsyncInit(0), 0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);

  // The line runs dry first: what comes next is seen only if the host is looked at.
  const auto dry_until = std::chrono::steady_clock::now() + 20ms;
  while (std::chrono::steady_clock::now() < dry_until) (void)ZelAsyncOutStat();
  ASSERT_EQ(::write(far_end, "HELLO", 5), 5);

  std::string got;
  const auto end = std::chrono::steady_clock::now() + 5s;  // only catches a hang
  while (got.size() < 5 && std::chrono::steady_clock::now() < end) {
    (void)ZelAsyncOutStat();  // a port access: LSR
    if (ZelAsyncInStat() > 0) got += static_cast<char>(ZelAsyncIn());
  }
  EXPECT_EQ(got, "HELLO");
  ZelAsyncStop();
  pc::board().reset();
  ::close(far_end);
}

}  // namespace
}  // namespace driver::testing

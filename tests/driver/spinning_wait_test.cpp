// A caller that waits for the line by spinning on the driver alone (no key test, no
// time()) still gets the far end's bytes: the port accesses it makes are delivery
// points, and now and then they let the host be looked at, as an interrupt on a PC
// comes whenever its byte does; they also let go the start-up's hold once the port is
// set up, in a real process as in this one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <chrono>
#include <string>
#include <thread>

#include "driver/driver_fixture.h"
#include "platform/dos/delivery.h"
#include "platform/host/lines/pty_line.h"
#include "platform/host/loop/event_loop.h"
#include "support/session.h"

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
  dos::hold_lines_until_set_up();  // as the start-up holds it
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

// The probe program, linked as kolven is, on a Unix socket line: what the far end sent
// before the set-up waits in the host through it, and comes whole with what follows.
TEST(SpinningWaitProgram, GetsWhatCameBeforeItsSetUpAndAfter) {
  const kolven::testing::TempDir dir;
  const std::string path = dir / "line";
  const kolven::testing::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  kolven::testing::Launch launch{SPINNING_PROBE, {"12"}, {"KOLVEN_COM1=unix:" + path, "KOLVEN_LOCK_DIR=" + dir.path()}};
  launch.input = kolven::testing::Input::open_pipe;
  std::signal(SIGPIPE, SIG_IGN);  // a probe that ended fails the test, not the test program
  kolven::testing::Session probe(launch);
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the probe never connected: " << probe.errors();
  const kolven::testing::Fd far_end(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(far_end.get(), 0);
  kolven::testing::write_all(far_end.get(), "before");
  probe.feed("g");  // the set-up begins only now
  ASSERT_TRUE(probe.wait_for("spinning")) << probe.output() << probe.errors();
  kolven::testing::write_all(far_end.get(), "after.");
  EXPECT_TRUE(probe.wait_for("got beforeafter.")) << probe.output();  // only catches a hang
  EXPECT_EQ(probe.wait_exit(), 0);
}

}  // namespace
}  // namespace driver::testing

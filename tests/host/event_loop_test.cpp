// The event loop and the host lines: a line is waited on only once its UART asked it for
// more than it had, a delivery point takes what fits in the FIFO from what one read
// brought, a signal's wake-up ends a wait that had not begun when it came, and a source
// is watched from add() until remove() or its end.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "host_fixture.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/lines/serial_line.h"

namespace host::testing {
namespace {

namespace reg = pc::uart::reg;

class EventLoopTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  }

  // Whether `fd` is the far end's slave, the device the line opened.
  bool is_slave(int fd) const {
    struct stat opened {};
    struct stat slave {};
    return fd >= 0 && ::fstat(fd, &opened) == 0 && ::stat(far.slave.c_str(), &slave) == 0 &&
           opened.st_rdev == slave.st_rdev;
  }

  FdLine& plugged() { return dynamic_cast<FdLine&>(pc::board().uart(0)->line()); }

  TestPty far = TestPty::open();
};

TEST_F(EventLoopTest, OnlyALineThatRanDryIsWaitedOn) {
  ::setenv("KOLVEN_COM1", far.slave.c_str(), 1);
  plug_from_env();
  dos::hold_lines_until_set_up();
  ASSERT_NE(in(at(reg::lcr)), 0xFF) << err.text();
  (void)in(at(reg::lsr));
  EXPECT_EQ(plugged().read_wait_fd(), -1) << "held: never asked, so never waited on";

  out(at(reg::ier), pc::uart::ier::erbfi);
  out(at(reg::mcr), pc::uart::mcr::out2);
  look_at_host();
  (void)in(at(reg::lsr));  // a delivery point: the UART asks, the host has nothing
  EXPECT_TRUE(is_slave(plugged().read_wait_fd())) << "let go and dry: waited on";

  const TestPty other = TestPty::open();
  auto unplugged = SerialLine::open(1, other.slave);
  ASSERT_TRUE(unplugged.ok()) << unplugged.reason();
  EXPECT_EQ(unplugged.take()->read_wait_fd(), -1) << "a line no UART asks is not waited on";

  ASSERT_TRUE(write_to(far.master.get(), {'a'}));
  EXPECT_EQ(receive(1), Bytes{'a'}) << "seen ready by the loop, then read";
}

TEST_F(EventLoopTest, ADeliveryPointTakesAFifosWorthOfWhatOneReadBrought) {
  const Descriptor slave = far.open_slave();
  ASSERT_TRUE(slave);
  ASSERT_TRUE(plug(far.slave)) << err.text();
  out(at(reg::fcr), 0x43);  // FIFO on, trigger 4
  out(at(reg::ier), pc::uart::ier::erbfi);
  Bytes sent(100);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(write_to(far.master.get(), sent));
  ASSERT_TRUE(unread(slave.get(), 100));
  look_at_host();  // the line ran dry when it was plugged in: the loop sees it ready
  pc::board().delivery_point();
  EXPECT_EQ(in(at(reg::iir)) & 0x0F, 0x04) << "a FIFO's worth: the trigger level";
  // No look at the host from here on: one read brought them all.
  Bytes got;
  while (in(at(reg::lsr)) & pc::uart::lsr::dr) got.push_back(in(at(reg::rbr)));
  EXPECT_EQ(got, sent);
}

TEST_F(EventLoopTest, AWakeUpBeforeTheWaitEndsItAtOnce) {
  (void)event_loop();  // built before any handler is installed, as at start-up
  EventLoop::wake();   // as a signal handler does, just before the main flow waits
  const auto start = std::chrono::steady_clock::now();
  (void)event_loop().wait(-1, std::chrono::steady_clock::now() + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The set is built by then: the handler's byte must still end the wait, and once drained
// leave the next one alone.
TEST_F(EventLoopTest, AWakeUpAfterAWaitEndsTheNextAtOnceAndOnlyThatOne) {
  (void)event_loop().poll_now(-1);
  EventLoop::wake();
  const auto start = std::chrono::steady_clock::now();
  (void)event_loop().wait(-1, start + 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(event_loop().signal_came());
  const auto again = std::chrono::steady_clock::now();
  (void)event_loop().wait(-1, again + 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - again, 90ms);
  EXPECT_FALSE(event_loop().signal_came());
}

// A timer always due, counting the calls it gets.
class DueSource final : public Timed {
 public:
  std::optional<Time> deadline() const override { return Time{}; }
  void deadline_reached(Time /*now*/, bool loop_waits) override {
    ++reached;
    waited = loop_waits;
  }
  int reached = 0;
  bool waited = false;
};

// A timer learns whether the loop met it inside a wait (the program idle, its screen
// written) or in a look between the program's steps.
TEST(EventLoopTimers, AreToldWhetherTheLoopWaits) {
  EventLoop loop;
  DueSource timer;
  loop.add(timer);
  (void)loop.poll_now(-1);
  EXPECT_EQ(timer.reached, 1);
  EXPECT_FALSE(timer.waited) << "a look";
  (void)loop.wait(-1, Time{});
  EXPECT_EQ(timer.reached, 2);
  EXPECT_TRUE(timer.waited) << "a wait";
}

// Whoever owns a source adds it and removes it; one destroyed while still watched leaves
// the loop, which then never calls it.
TEST(EventLoopSources, AreWatchedFromAddUntilRemoveOrTheirEnd) {
  EventLoop loop;
  DueSource kept;
  (void)loop.poll_now(-1);
  EXPECT_EQ(kept.reached, 0) << "not added: not watched";
  loop.add(kept);
  loop.add(kept);
  (void)loop.poll_now(-1);
  EXPECT_EQ(kept.reached, 1) << "added twice, watched once";
  {
    DueSource gone;
    loop.add(gone);
  }
  (void)loop.poll_now(-1);  // the sanitizer sees any call into the source gone
  EXPECT_EQ(kept.reached, 2);
  loop.remove(kept);
  (void)loop.poll_now(-1);
  EXPECT_EQ(kept.reached, 2) << "removed: no longer watched";
}

// A source that asks for what a test sets, and counts what the loop saw.
class AskingSource final : public Watched {
 public:
  int read_wait_fd() const override { return read_fd; }
  int write_wait_fd() const override { return write_fd; }
  void became_readable() override { ++readable; }
  void became_writable() override { ++writable; }
  int read_fd = -1;
  int write_fd = -1;
  int readable = 0;
  int writable = 0;
};

struct Pipe {
  Pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
  void put() const { (void)!::write(write_end.get(), "x", 1); }
  Descriptor read_end;
  Descriptor write_end;
};

// Each look waits on what the sources and the caller ask for then, whatever an earlier
// look waited on: another descriptor, the other direction, nothing, another input.
TEST(EventLoopSources, AreWaitedOnForWhatTheyAskAtEachLook) {
  EventLoop loop;
  AskingSource source;
  loop.add(source);
  const Pipe first;
  const Pipe second;
  ASSERT_TRUE(first.read_end && second.read_end);
  source.read_fd = first.read_end.get();
  first.put();
  (void)loop.poll_now(-1);
  EXPECT_EQ(source.readable, 1) << "the descriptor asked for";
  source.read_fd = second.read_end.get();
  (void)loop.poll_now(-1);
  EXPECT_EQ(source.readable, 1) << "the first pipe is still readable, but no longer asked for";
  second.put();
  (void)loop.poll_now(-1);
  EXPECT_EQ(source.readable, 2) << "the one asked for now";
  source.read_fd = -1;
  source.write_fd = second.write_end.get();
  (void)loop.poll_now(-1);
  EXPECT_EQ(source.writable, 1) << "room to write, once that is asked";
  EXPECT_EQ(source.readable, 2);
  source.write_fd = -1;
  (void)loop.poll_now(-1);
  EXPECT_EQ(source.writable, 1) << "nothing asked: nothing seen";
  EXPECT_NE(loop.poll_now(first.read_end.get()) & POLLIN, 0) << "the caller's input";
  EXPECT_EQ(loop.poll_now(-1), 0) << "no input asked";
  AskingSource added;
  added.read_fd = first.read_end.get();
  loop.add(added);
  (void)loop.poll_now(-1);
  EXPECT_EQ(added.readable, 1) << "a source added between looks";
  loop.remove(added);
  (void)loop.poll_now(-1);
  EXPECT_EQ(added.readable, 1) << "removed: no longer waited on";
}

}  // namespace
}  // namespace host::testing

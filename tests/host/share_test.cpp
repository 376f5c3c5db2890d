// COM1's line shared with other programs, from the line's side: who writes first when
// the line had no room, and the socket's clients as the event loop sees them.
#include "platform/host/lines/share.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "host_fixture.h"
#include "platform/host/lines/serial_line.h"
#include "platform/host/loop/event_loop.h"

namespace host::testing {
namespace {

class ShareTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
    const auto opened = open_share(socket);
    ASSERT_TRUE(opened.ok()) << opened.reason();
  }
  void TearDown() override {
    close_share();
    HostLineTest::TearDown();
  }

  // A client connected to the share; the loop takes it when it next looks.
  Descriptor join() const {
    Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return s;
  }

  // The loop looks at the host, a few times over a few milliseconds.
  static void look_a_while() {
    for (int i = 0; i < 5; ++i) {
      (void)event_loop().poll_now(-1);
      std::this_thread::sleep_for(2ms);
    }
  }

  TestPty far = TestPty::open();
  std::string socket = dir / "share";
};

// A key that found the line full waits for the far end to read; once it has room, the
// key goes before what a client sent meanwhile.
TEST_F(ShareTest, AByteOfTheProgramsThatWaitedGoesBeforeTheClientsNext) {
  auto opened = SerialLine::open(0, far.slave);
  ASSERT_TRUE(opened.ok()) << opened.reason();
  const auto line = opened.take();
  event_loop().add(*line);
  Bytes sent;
  const auto end = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < end && line->transmit('.')) sent.push_back('.');
  ASSERT_GE(line->write_wait_fd(), 0) << "the line is full";

  const Descriptor client = join();
  ASSERT_TRUE(client);
  ASSERT_EQ(::write(client.get(), "CLIENT", 6), 6);
  look_a_while();  // taken, and its bytes wait for the line
  EXPECT_EQ(read_from(far.master.get(), sent.size()), sent) << "the far end reads all that was taken";
  const auto seen = std::chrono::steady_clock::now() + patience;
  while (line->write_wait_fd() >= 0 && std::chrono::steady_clock::now() < seen) {
    (void)event_loop().poll_now(-1);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(line->write_wait_fd(), -1) << "seen writable";
  EXPECT_TRUE(line->transmit('K')) << "the key that waited is taken";
  look_a_while();
  const Bytes after = read_from(far.master.get(), 7);
  EXPECT_EQ(std::string(after.begin(), after.end()), "KCLIENT");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace host::testing

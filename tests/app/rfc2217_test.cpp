// The real kolven program on rfc2217: against Debian's ser2net, which the test starts on
// a pty of its own. A pty keeps the speed and the stop bits it is given but forces 8 data
// bits and no parity, so the framing is checked as far as the pty holds it: speed and
// CSTOPB here; word length and parity as the client sends them in its own tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>

#include <string>
#include <string_view>

#include "support/ser2net.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::Pty;
using kolven::testing::Ser2net;
using kolven::testing::Session;
using kolven::testing::TempDir;

const std::string ready = "Valeur du time_out 2\r\n\r\n";
const std::string alt_x = "\x1bx";

// The pty's speed as the kernel holds it, once it is `speed` (0 if it never gets there).
unsigned speed_becomes(int master, unsigned speed, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const unsigned now = kolven::testing::read_framing(master).speed;
    if (now == speed || std::chrono::steady_clock::now() > end) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the far end of the pty reads, until it holds `needle`.
bool pty_reads(int master, std::string& got, const std::string& needle) {
  return kolven::testing::read_until(master, got, needle);
}

// Keys typed reach the remote port, 0xFF among them; its bytes reach the screen.
void bytes_cross(Session& session, int master, const std::string& marker) {
  std::string got;
  session.type("a\xff" + marker);
  EXPECT_TRUE(pty_reads(master, got, "a\xff" + marker)) << "the pty read: " << got;
  kolven::testing::write_all(master, "x\xff" + marker + "y");
  EXPECT_TRUE(session.wait_for("x\xff" + marker + "y")) << session.output();
}

struct Rig {
  TempDir dir;
  Pty line = Pty::open_new();
  Ser2net server;
  explicit Rig(const std::string& accepter = "telnet(rfc2217),tcp") : server(dir, line.slave, accepter) {}
};

TEST(KolvenRfc2217, RemotePortGetsTheSpeedAndBytesPassBothWays) {
  Rig rig;
  ASSERT_FALSE(rig.line.slave.empty());
  ASSERT_TRUE(rig.server.start()) << rig.server.log();
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=rfc2217:" + rig.server.address()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  EXPECT_EQ(speed_becomes(rig.line.master.get(), 14400), 14400U) << session.errors() << rig.server.log();
  const auto framing = kolven::testing::read_framing(rig.line.master.get());
  EXPECT_FALSE(framing.cstopb) << "one stop bit";
  bytes_cross(session, rig.line.master.get(), "1");
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "") << "the server's answers match what was asked";
}

// ser2net going away is a lost line; started again on its port, it is the same line,
// and the remote port is set again: ser2net opens it at its own 9600 bit/s.
TEST(KolvenRfc2217, ServerRestartLosesTheLineAndItComesBackSetAgain) {
  Rig rig;
  ASSERT_TRUE(rig.server.start()) << rig.server.log();
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=rfc2217:" + rig.server.address()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  ASSERT_EQ(speed_becomes(rig.line.master.get(), 14400), 14400U) << session.errors();

  rig.server.stop();
  ASSERT_TRUE(session.errors_show("kolven: COM1: line lost: ")) << session.errors();
  termios t{};
  ASSERT_EQ(tcgetattr(rig.line.master.get(), &t), 0);
  cfsetspeed(&t, B9600);
  ASSERT_EQ(tcsetattr(rig.line.master.get(), TCSANOW, &t), 0);
  ASSERT_EQ(kolven::testing::read_framing(rig.line.master.get()).speed, 9600U);

  ASSERT_TRUE(rig.server.start()) << rig.server.log();
  ASSERT_TRUE(session.errors_show("kolven: COM1: line back\n")) << session.errors();
  EXPECT_EQ(speed_becomes(rig.line.master.get(), 14400), 14400U) << "the speed is asked again after the reconnect";
  bytes_cross(session, rig.line.master.get(), "2");
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

// A plain telnet server refuses the COM-PORT-OPTION: the bytes still pass, and one line
// says that the settings do not reach the port, and how ser2net is told to take it.
TEST(KolvenRfc2217, ServerWithoutComPortOptionCarriesBytesAndSaysSo) {
  Rig rig("telnet,tcp");
  ASSERT_TRUE(rig.server.start()) << rig.server.log();
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=rfc2217:" + rig.server.address()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  const std::string address = rig.server.address();
  const std::string note =
      "kolven: COM1: the server does not take the COM-PORT-OPTION: speed, framing and modem lines cannot be set there; "
      "the port keeps its own speed and framing (ser2net takes the option with accepter: telnet(rfc2217),tcp," +
      address.substr(address.rfind(':') + 1) + ")\n";
  ASSERT_TRUE(session.errors_show(note)) << session.errors();
  bytes_cross(session, rig.line.master.get(), "3");
  EXPECT_EQ(kolven::testing::read_framing(rig.line.master.get()).speed, 9600U) << "ser2net's own speed stays";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), note);
}

// A server of the test's own on 127.0.0.1 that sends what it is given and then ends
// its side as it is told: COM1 on it as rfc2217:.
class OneShotServer {
 public:
  OneShotServer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(listener_.get(), 1) == 0 &&
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  std::string line() const { return "rfc2217:127.0.0.1:" + std::to_string(port_); }
  bool accept_within(int ms) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (port_ == 0 || poll(&p, 1, ms) <= 0) return false;
    peer_ = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener_.reset();  // one connection: a lost line finds nobody
    return peer_.get() >= 0;
  }
  void send(std::string_view bytes) const { kolven::testing::write_all(peer_.get(), bytes); }
  // The end of what it sends; what it was sent is left unread without a reset.
  void end() const { shutdown(peer_.get(), SHUT_WR); }

 private:
  Fd listener_;
  Fd peer_;
  unsigned port_ = 0;
};

struct EndCase {
  const char* name;
  std::string end;  // after the data; empty: the server closes the connection
  std::string reason;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// The loss comes after the bytes that came before it: on the screen, the data first,
// then the line that says the line is lost, whatever ended it.
class ServerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ServerEnd, IsSaidAfterTheDataBeforeItIsOnTheScreen) {
  const EndCase& c = GetParam();
  OneShotServer server;
  kolven::testing::Launch launch{KOLVEN_BINARY, {server.line()}, {}};
  launch.errors_on_terminal = true;  // one screen for both, in the order written
  Session session(launch);
  ASSERT_TRUE(server.accept_within(10000)) << "kolven did not connect: " << session.output();
  ASSERT_TRUE(session.wait_for(ready)) << session.output();
  const std::string data(3000, '#');
  server.send("\xff\xf1" + data + c.end);  // IAC NOP: a server that speaks telnet
  if (c.end.empty()) server.end();
  const std::string lost = "kolven: COM1: line lost: " + c.reason;
  ASSERT_TRUE(session.wait_for(lost)) << session.output_after(ready);
  session.settle(200);
  const std::string shown = session.output_after(ready);
  EXPECT_EQ(shown.substr(0, data.size()), data) << "the data did not come first and whole";
  const auto said_at = shown.find(lost);
  ASSERT_GE(said_at, data.size()) << "said before the data was on the screen";
  EXPECT_EQ(shown.substr(data.size(), said_at - data.size()), "\r\n") << "the open screen line ended first";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

const std::string iac_sb = "\xff\xfa";
const std::string iac_se = "\xff\xf0";
INSTANTIATE_TEST_SUITE_P(
    KolvenRfc2217, ServerEnd,
    ::testing::Values(EndCase{"EndOfFile", "", "end of file"},
                      EndCase{"CompressionStart", iac_sb + "V" + iac_se + "\x78\x9c",
                              "the server compresses its stream, which was never agreed"},
                      EndCase{"ProtocolError", iac_sb + ",\x01\xff\x01" + iac_se,
                              "the server broke the telnet protocol: unexpected byte after IAC inside SB: 1"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// The real kolven program on rfc2217: against Debian's ser2net, which the test starts on
// a pty of its own. A pty keeps the speed and the stop bits it is given but forces 8 data
// bits and no parity, so the framing is checked as far as the pty holds it: speed and
// CSTOPB here; word length and parity as the client sends them in its own tests.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>

#include "support/ser2net.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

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

}  // namespace

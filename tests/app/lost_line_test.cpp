// The real kolven program: a line that is lost, and lock files that others planted.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/pty_reuse.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;

const std::string ready = "Valeur du time_out 2\r\n\r\n";
const std::string alt_x = "\x1bx";

std::string lock_name(const std::string& slave) {
  std::string device = slave.substr(std::strlen("/dev/"));
  std::replace(device.begin(), device.end(), '/', '_');
  return "LCK.." + device;
}

// A Unix socket that listens at `path` (made afresh), as an emulator's serial port.
Fd listen_at(const std::string& path) {
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  unlink(path.c_str());
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) return Fd{};
  return s;
}

Fd accept_within(const Fd& listener, int ms) {
  pollfd p{listener.get(), POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return Fd{};
  return Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// A key typed while the line is lost is shifted out into nothing, as by a UART whose
// cable is pulled: the session lives on past the transmit time-out, and hears of the
// key once the line is back.
TEST(KolvenLostLine, KeyTypedWhileLostGoesNowhereAndIsSaidWhenTheLineIsBack) {
  TempDir dir;
  const std::string path = dir / "serial.sock";
  Fd listener = listen_at(path);
  ASSERT_GE(listener.get(), 0) << path;
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=unix:" + path, "KOLVEN_LOCK_DIR=" + dir.path()});
  Fd peer = accept_within(listener, 10000);
  ASSERT_GE(peer.get(), 0) << "kolven did not connect: " << session.errors();
  ASSERT_TRUE(session.wait_for(ready)) << session.output();

  listener.reset();  // nothing to connect to again until the test says so
  unlink(path.c_str());
  peer.reset();
  const std::string lost =
      "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";
  ASSERT_TRUE(session.errors_show(lost)) << session.errors();
  session.type("a");
  ASSERT_TRUE(session.wait_for(ready + "a")) << session.output();
  EXPECT_EQ(session.wait_exit(3.5), -1) << "ended while the line was lost: " << session.output_after(ready);
  EXPECT_EQ(session.output_after(ready), "a") << "the echo, and no error";

  listener = listen_at(path);
  ASSERT_GE(listener.get(), 0) << path;
  peer = accept_within(listener, 10000);
  ASSERT_GE(peer.get(), 0) << "kolven did not connect again: " << session.errors();
  const std::string back = "kolven: COM1: line back\nkolven: COM1: 1 byte typed while the line was lost was not sent\n";
  ASSERT_TRUE(session.errors_show(back)) << session.errors();
  EXPECT_EQ(session.errors(), lost + back);
  session.type("z");
  std::string far;
  EXPECT_TRUE(kolven::testing::read_until(peer.get(), far, "z")) << far;
  EXPECT_EQ(far, "z") << "only what was typed once the line was back";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
}

// The next new terminal of anybody on the machine gets the lost pty's number; what is
// typed there (a password) must not reach kolven's screen, nor kolven make it raw.
TEST(KolvenLostLine, PseudoTerminalIsNeverReopenedUnderItsNumber) {
  TempDir locks;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string slave = line.slave;
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + slave, "KOLVEN_LOCK_DIR=" + locks.path()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output();
  line.master.reset();
  const std::string not_reopened =
      "kolven: COM1: " + slave +
      " is not reopened: the system gives a pseudo-terminal's number to the next new terminal\n";
  ASSERT_TRUE(session.errors_show(not_reopened)) << session.errors();

  const Pty other = kolven::testing::reuse_pty_number(slave);
  if (other.slave.empty())
    std::printf("note: %s was taken by another process; only the messages are checked\n", slave.c_str());
  else kolven::testing::write_all(other.master.get(), "secret\r");
  session.settle(2500);  // two retries and more
  EXPECT_EQ(session.output_after(ready).find("secret"), std::string::npos) << session.output();
  EXPECT_EQ(session.errors(), "kolven: COM1: line lost: end of file; keys typed meanwhile go nowhere\n" + not_reopened);
  if (!other.slave.empty()) {
    EXPECT_FALSE(kolven::testing::read_framing(other.master.get()).raw) << "the other terminal was made raw";
    EXPECT_NE(access((locks / lock_name(other.slave)).c_str(), F_OK), 0) << "the other terminal was locked";
  }
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

// /run/lock is writable by others: a FIFO there would block the open of the lock file
// before the console is ready for anything, Ctrl+C and SIGTERM included.
TEST(KolvenLockFile, FifoPlantedAsTheLockIsRefusedAtOnce) {
  TempDir locks;
  const Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string lock = locks / lock_name(line.slave);
  ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()});
  EXPECT_EQ(session.wait_exit(), 1) << "the start hangs: " << session.output();
  EXPECT_NE(session.errors().find("kolven: COM1: " + line.slave + ": lock file " + lock +
                                  " is not a regular file; remove it if no program uses the device\n"),
            std::string::npos)
      << session.errors();
  EXPECT_NE(session.output().find("ERREUR INIT_CONTROLEUR"), std::string::npos) << session.output();
  struct stat st {};
  EXPECT_TRUE(lstat(lock.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left alone";
}

}  // namespace

// The real kolven program: a line that is lost, and lock files that others planted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/pty_reuse.h"
#include "support/session.h"
#include "support/socket.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::accept_within;
using kolven::testing::Fd;
using kolven::testing::listen_at;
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

// COM1 on a link to a pty the test holds: the line is lost when the test closes the
// pty and removes the link, and comes back when the test links a new one, as an
// emulator that restarts does.
class PtyLinkLine {
 public:
  PtyLinkLine() : far_(Pty::open_new()) {
    ok_ = !far_.slave.empty() && symlink(far_.slave.c_str(), link_.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& link() const { return link_; }
  std::string locks() const { return dir_.path(); }
  int far() const { return far_.master.get(); }
  void lose() {
    unlink(link_.c_str());
    far_.master.reset();
  }
  // A new pty, and the link made to it in one step.
  bool bring_back() {
    far_ = Pty::open_new();
    const std::string next = link_ + ".next";
    return !far_.slave.empty() && symlink(far_.slave.c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), link_.c_str()) == 0;
  }

 private:
  TempDir dir_;
  std::string link_ = dir_ / "com1";
  Pty far_;
  bool ok_ = false;
};

const std::string lost_pty =
    "kolven: COM1: line lost: end of file; looking for it every second; keys typed meanwhile go nowhere\n";

// `count` keys with a character, none of them Esc: letters and digits.
std::string paste_of(std::size_t count) {
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string keys;
  for (std::size_t i = 0; i < count; ++i) keys += alphabet[i % alphabet.size()];
  return keys;
}

// Typed as a terminal pastes, from a thread of its own, while the test reads the screen.
class Paste {
 public:
  Paste(Session& session, std::string keys) : typist_([&session, keys = std::move(keys)] { session.type(keys); }) {}
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;
  ~Paste() { typist_.join(); }

 private:
  std::thread typist_;
};

// Reads the screen (kolven echoes every key) until standard error holds `text`.
bool errors_show_reading(Session& session, const std::string& text, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (session.errors().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    session.settle(20);
    session.forget_output();
  }
  return true;
}

// The CPU time the process has used so far, user and system (from /proc).
std::chrono::duration<double> cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return {};
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return std::chrono::duration<double>(static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// A paste longer than the loss: the tail of what was typed for the old far end must not
// reach the new one. Every key typed before the line is back goes nowhere and is in
// the count said then; a key typed after is sent.
class PasteWhileLost : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PasteWhileLost, GoesNowhereAllOfItAndIsCountedOnReturn) {
  const std::size_t keys = GetParam();
  PtyLinkLine line;
  ASSERT_TRUE(line.ok()) << "no pty link for the test";
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.link(), "KOLVEN_LOCK_DIR=" + line.locks()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  line.lose();
  ASSERT_TRUE(session.errors_show(lost_pty)) << session.errors();
  const auto lost_at = std::chrono::steady_clock::now();
  {
    const Paste paste(session, paste_of(keys));
    session.settle(1200);  // the line back after 1.2 s, the paste maybe still typed
    session.forget_output();
    ASSERT_TRUE(line.bring_back());
    const std::string back = "kolven: COM1: line back\nkolven: COM1: " + std::to_string(keys) +
                             " bytes typed while the line was lost were not sent\n";
    ASSERT_TRUE(errors_show_reading(session, back)) << session.errors();
    EXPECT_EQ(session.errors(), lost_pty + back);
  }
  std::printf("%zu keys went nowhere; the line was back %.1f s after its loss\n", keys,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count());
  session.type("Z");
  std::string far;
  EXPECT_TRUE(kolven::testing::read_until(line.far(), far, "Z")) << far.size() << " bytes: " << far.substr(0, 80);
  EXPECT_EQ(far, "Z") << "the new far end got " << far.size() - 1 << " keys typed for the old one";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
}

INSTANTIATE_TEST_SUITE_P(Kolven, PasteWhileLost, ::testing::Values(10, 1000, 5000, 20000));

// A paste that keeps coming in bursts, as over a slow link, while the line is found
// again: a gap between two bursts is no end of it, and nothing of it reaches the new
// far end.
TEST(KolvenLostLine, PasteStillComingInBurstsWhenTheLineIsFoundAgainGoesNowhere) {
  PtyLinkLine line;
  ASSERT_TRUE(line.ok()) << "no pty link for the test";
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.link(), "KOLVEN_LOCK_DIR=" + line.locks()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  line.lose();
  ASSERT_TRUE(session.errors_show(lost_pty)) << session.errors();
  constexpr std::size_t bursts = 120;
  constexpr std::size_t burst_size = 50;
  {
    std::thread typist([&session] {
      for (std::size_t i = 0; i < bursts; ++i) {
        session.type(paste_of(burst_size));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    session.settle(500);
    const bool back_made = line.bring_back();
    const std::string back = "kolven: COM1: line back\nkolven: COM1: " + std::to_string(bursts * burst_size) +
                             " bytes typed while the line was lost were not sent\n";
    const bool said = errors_show_reading(session, "were not sent\n");
    typist.join();
    ASSERT_TRUE(back_made) << "no new pty link";
    ASSERT_TRUE(said) << session.errors();
    EXPECT_EQ(session.errors(), lost_pty + back);
  }
  session.type("Z");
  std::string far;
  EXPECT_TRUE(kolven::testing::read_until(line.far(), far, "Z")) << far.size() << " bytes: " << far.substr(0, 80);
  EXPECT_EQ(far, "Z") << "the new far end got " << far.size() - 1 << " keys typed for the old one";
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
}

// Alt+X at the end of a long paste typed while the line is lost ends the program, as
// soon as the keys before it went nowhere.
TEST(KolvenLostLine, AltXAtTheEndOfAPasteWhileLostStillEnds) {
  PtyLinkLine line;
  ASSERT_TRUE(line.ok()) << "no pty link for the test";
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.link(), "KOLVEN_LOCK_DIR=" + line.locks()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  line.lose();
  ASSERT_TRUE(session.errors_show(lost_pty)) << session.errors();
  const Paste paste(session, paste_of(20000) + alt_x);
  EXPECT_EQ(session.wait_exit(10), 0) << "not ended; " << session.errors();
  EXPECT_EQ(session.errors(), lost_pty);
}

// Keys that go nowhere cost what they cost on a line that is there: the program does
// not spin while the line is lost.
TEST(KolvenLostLine, PasteWhileLostCostsLittleTime) {
  PtyLinkLine line;
  ASSERT_TRUE(line.ok()) << "no pty link for the test";
  Session session(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.link(), "KOLVEN_LOCK_DIR=" + line.locks()});
  ASSERT_TRUE(session.wait_for(ready)) << session.output() << session.errors();
  line.lose();
  ASSERT_TRUE(session.errors_show(lost_pty)) << session.errors();
  const std::string keys = paste_of(10000);
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_before = cpu_of(session.pid());
  {
    const Paste paste(session, keys);
    ASSERT_TRUE(session.wait_for(keys.substr(keys.size() - 40), 30)) << "the paste was not all shown";
    const auto shown = std::chrono::steady_clock::now();
    session.settle(static_cast<int>(std::max<long>(0, 2000 - (shown - start) / std::chrono::milliseconds(1))));
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const std::chrono::duration<double> cpu = cpu_of(session.pid()) - cpu_before;
  std::printf("10000 keys while lost: %.2f s of CPU over %.2f s\n", cpu.count(), wall.count());
  EXPECT_LT(cpu.count(), 0.5 * wall.count()) << "spins while keys go nowhere";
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

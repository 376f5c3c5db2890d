// The real kolven program on a device that another program also has open without a
// lock: a `cat` reading the pty's slave, as someone reading a serial device would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::Launch;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;

// `cat` with the slave as its standard input, ended by the test.
class Cat {
 public:
  explicit Cat(const std::string& device) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open(device.c_str(), O_RDONLY | O_NOCTTY);
      const int out = ::open("/dev/null", O_WRONLY);
      if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Cat() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Cat(const Cat&) = delete;
  Cat& operator=(const Cat&) = delete;

  // Whether it runs as cat, its device open, within a generous time.
  bool started() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      if (std::getline(in, name) && name == "cat") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// `cat` on the slave, and in one case the test, which made the pty and holds its
// master, with the slave open too (as socat holds the ptys it makes): the pty's maker is
// its far end, not a sharer, and only cat is named.
class KolvenSharedWithCat : public ::testing::TestWithParam<bool> {};

TEST_P(KolvenSharedWithCat, AnotherProgramWithTheDeviceOpenIsSaidOnceOnStandardError) {
  if (std::system("command -v cat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no cat";
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  kolven::testing::Fd slave;
  if (GetParam()) slave = kolven::testing::Fd(::open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(!GetParam() || slave.get() >= 0);
  const Cat cat(line.slave);
  ASSERT_TRUE(cat.started()) << "cat did not start on " << line.slave;
  TempDir locks;
  Session session(Launch{KOLVEN_BINARY, {line.slave}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.output(), report) << "nothing new on the screen";
  EXPECT_EQ(session.errors(), "kolven: COM1: " + line.slave + " is also open in process " + std::to_string(cat.pid()) +
                                  " (cat): each byte goes to one of you\n");
}

INSTANTIATE_TEST_SUITE_P(KolvenOnASharedLine, KolvenSharedWithCat, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "BesideThePtysMaker" : "Alone"); });

// The test's own master is another device: alone on the line, nothing is said.
TEST(KolvenOnASharedLine, NothingIsSaidWhenNoOtherProcessHasTheDeviceOpen) {
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  TempDir locks;
  Session session(Launch{KOLVEN_BINARY, {line.slave}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
  EXPECT_EQ(session.errors(), "");
}

// socat's pair of ptys, as its users make it: kolven on one end says nothing of socat.
TEST(KolvenOnASharedLine, SocatsPtyPairIsNoSharedLine) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "no socat";
  TempDir dir;
  const std::string a = dir / "A";
  const std::string b = dir / "B";
  // Made before the fork: the child makes no call that is not async-signal-safe.
  const std::string left = "pty,link=" + a + ",raw,echo=0";
  const std::string right = "pty,link=" + b + ",raw,echo=0";
  const pid_t socat = ::fork();
  if (socat == 0) {
    ::execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(socat, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((::access(a.c_str(), F_OK) != 0 || ::access(b.c_str(), F_OK) != 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    Session session(Launch{KOLVEN_BINARY, {a}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
    EXPECT_TRUE(session.wait_for(report)) << session.errors();
    session.type(alt_x);
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.errors(), "");
  }
  ::kill(socat, SIGTERM);
  int status = 0;
  ::waitpid(socat, &status, 0);
}

}  // namespace

// Who else uses a device, read from a /proc tree of the test's own.
#include "platform/host/lines/device_users.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/session.h"

namespace {

using kolven::testing::TempDir;
namespace fs = std::filesystem;

class DeviceUsers : public ::testing::Test {
 protected:
  void comm(pid_t pid, const std::string& name) const {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / (std::to_string(pid) + "/comm")) << name << "\n";
  }
  void locks(const std::string& text) const { std::ofstream(proc / "locks") << text; }

  TempDir proc;
};

TEST_F(DeviceUsers, HolderIsNamedByItsCommandWhenItCanBeRead) {
  comm(1234, "picocom");
  comm(77, "ev\x1b[2Jil");
  EXPECT_EQ(host::in_use_by(1234, "lock file /run/lock/LCK..ttyUSB0", proc.path()),
            "in use by picocom (process 1234, lock file /run/lock/LCK..ttyUSB0)");
  EXPECT_EQ(host::in_use_by(4321, "flock on the device", proc.path()), "in use by process 4321 (flock on the device)")
      << "no comm: gone, or hidden";
  EXPECT_EQ(host::in_use_by(77, "x", proc.path()), "in use by ev\\x1b[2Jil (process 77, x)")
      << "a name is the process's to choose: it cannot drive the terminal";
}

struct LocksCase {
  std::string text;
  pid_t holder;
};

// The device node is 00:1a:5 (st_dev 0x00:0x1a, inode 5); the kernel writes the device
// numbers in hex.
TEST_F(DeviceUsers, FlockHolderIsTheFlockLineOfTheSameFile) {
  struct stat node {};
  node.st_dev = ::makedev(0x00, 0x1a);
  node.st_ino = 5;
  const std::array<LocksCase, 7> table = {{
      {"1: FLOCK  ADVISORY  WRITE 4321 00:1a:5 0 EOF\n", 4321},
      {"1: POSIX  ADVISORY  WRITE 11 00:1a:5 0 EOF\n2: FLOCK  ADVISORY  WRITE 22 00:1a:5 0 EOF\n", 22},
      {"1: FLOCK  ADVISORY  WRITE 22 00:1a:5 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 33 00:1a:5 0 EOF\n", 22},
      {"1: -> FLOCK  ADVISORY  WRITE 33 00:1a:5 0 EOF\n", 0},  // a waiter only
      {"1: FLOCK  ADVISORY  WRITE 44 00:1a:55 0 EOF\n2: FLOCK  ADVISORY  WRITE 45 00:26:5 0 EOF\n", 0},
      {"1: FLOCK  ADVISORY  WRITE 44 00:1A:5 0 EOF\n", 44},
      {"1: FLOCK ADVISORY\n2: FLOCK  ADVISORY  WRITE x 00:1a:5 0 EOF\n", 0},
  }};
  for (const LocksCase& c : table) {
    locks(c.text);
    EXPECT_EQ(host::flock_holder(node, proc.path()), c.holder) << c.text;
  }
  fs::remove(proc / "locks");
  EXPECT_EQ(host::flock_holder(node, proc.path()), 0) << "no /proc/locks";
}

// Each process's descriptors are links to nodes (a pty slave's made here, 136:7, and
// the system's /dev/ptmx), followed by statx alone; a master's fdinfo names its slave.
TEST_F(DeviceUsers, AProcessHoldingThePtysMasterTooIsItsFarEndNotASharer) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
  const TempDir dev;
  const dev_t slave = ::makedev(136, 7);
  ASSERT_EQ(::mknod((dev / "pts7").c_str(), S_IFCHR | 0600, slave), 0);
  struct Fd {
    const char* target;     // "slave" or "ptmx"
    const char* tty_index;  // the master's fdinfo line, or null
  };
  struct Case {
    pid_t pid;
    std::vector<Fd> fds;
    bool shares;
  };
  const std::array<Case, 6> table = {{
      {10, {{"slave", nullptr}}, true},                              // cat reading the slave
      {11, {{"ptmx", "tty-index:\t7"}, {"slave", nullptr}}, false},  // socat: both ends
      {12, {{"slave", nullptr}, {"ptmx", "tty-index:\t7"}}, false},
      {13, {{"ptmx", "tty-index:\t8"}, {"slave", nullptr}}, true},  // another pty's master
      {14, {{"ptmx", nullptr}, {"slave", nullptr}}, true},          // a master fdinfo says nothing of
      {15, {{"ptmx", "tty-index:\t7"}}, false},                     // the master alone
  }};
  for (const Case& c : table) {
    const fs::path fds = fs::path(proc / std::to_string(c.pid)) / "fd";
    const fs::path info = fs::path(proc / std::to_string(c.pid)) / "fdinfo";
    fs::create_directories(fds);
    fs::create_directories(info);
    for (std::size_t n = 0; n < c.fds.size(); ++n) {
      const std::string target = std::string(c.fds[n].target) == "slave" ? dev / "pts7" : "/dev/ptmx";
      fs::create_symlink(target, fds / std::to_string(n + 3));
      std::ofstream(info / std::to_string(n + 3)) << "pos:\t0\nflags:\t02\nmnt_id:\t28\n"
                                                  << (c.fds[n].tty_index ? c.fds[n].tty_index : "") << "\n";
    }
  }
  std::vector<pid_t> sharers = host::processes_with_open(slave, 1, proc.path());
  std::ranges::sort(sharers);  // in the order the directory lists them
  EXPECT_EQ(sharers, (std::vector<pid_t>{10, 13, 14}));
}

TEST_F(DeviceUsers, OtherProcessesAreNamedAFewThenCounted) {
  for (pid_t pid : {10, 11, 12, 13, 14}) comm(pid, "p" + std::to_string(pid));
  const std::array<std::pair<std::vector<pid_t>, std::string>, 5> table = {{
      {{10}, "process 10 (p10)"},
      {{99}, "process 99"},
      {{10, 11}, "process 10 (p10) and process 11 (p11)"},
      {{10, 11, 12}, "process 10 (p10), process 11 (p11) and process 12 (p12)"},
      {{10, 11, 12, 13, 14}, "process 10 (p10), process 11 (p11), process 12 (p12) and 2 others"},
  }};
  for (const auto& [pids, text] : table) EXPECT_EQ(host::processes_text(pids, proc.path()), text);
}

}  // namespace

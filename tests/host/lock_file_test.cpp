// Lock files that other programs, or anybody who can write the lock directory, left.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "child_process.h"
#include "host_fixture.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/serial_line.h"
#include "support/child.h"

namespace host::testing {
namespace {

class LockFileTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
    lock_path = locks / lock_name(far.slave);
  }
  std::string contents() const {
    std::ifstream in(lock_path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string refused(const std::string& why) const { return "kolven: COM1: " + far.slave + ": " + why + "\n"; }
  std::string no_number() const {
    return refused("lock file " + lock_path + " holds no process number; remove it if no program uses the device");
  }

  TestPty far = TestPty::open();
  std::string lock_path;
};

struct Text {
  std::string text;
  enum { no_number, in_use, taken_over } outcome;
};

// $live and $gone stand for the PID of a live process and of one that has ended.
TEST_F(LockFileTest, ProcessNumberIsReadWithItsRange) {
  const LiveChild holder([] { named("picocom"); });
  const std::string live = std::to_string(holder.pid());
  const std::string gone = std::to_string(gone_pid());
  const std::array<Text, 13> table = {{
      {"", Text::no_number},
      {"\n", Text::no_number},
      {"4294967297\n", Text::no_number},  // 2^32 + 1: would be process 1 in 32 bits
      {"99999999999999999999999\n", Text::no_number},
      {"         0\n", Text::no_number},
      {"        -1\n", Text::no_number},
      {"    $live", Text::no_number},  // no newline: written only in part
      {"  $live9x\n", Text::no_number},
      {"\x01\x02\x03\x04", Text::no_number},  // a binary PID
      {"    $live\n", Text::in_use},
      {"\t$live program user\n", Text::in_use},  // some programs add their name
      {"    $gone\n", Text::taken_over},
      {"$gone\n", Text::taken_over},
  }};
  for (const Text& t : table) {
    std::string text = t.text;
    for (const auto& [name, pid] : {std::pair{"$live", live}, std::pair{"$gone", gone}}) {
      if (const auto at = text.find(name); at != std::string::npos) text.replace(at, std::strlen(name), pid);
    }
    pc::board().reset();
    std::ofstream(lock_path, std::ios::binary | std::ios::trunc) << text;
    const auto before = err.text().size();
    const bool opened = plug(far.slave);
    const std::string said = err.text().substr(before);
    switch (t.outcome) {
      case Text::no_number:
        EXPECT_FALSE(opened) << "lock " << ::testing::PrintToString(text);
        EXPECT_EQ(said, no_number()) << "lock " << ::testing::PrintToString(text);
        EXPECT_EQ(contents(), text) << "left alone";
        break;
      case Text::in_use:
        EXPECT_FALSE(opened) << "lock " << ::testing::PrintToString(text);
        EXPECT_EQ(said, refused("in use by picocom (process " + live + ", lock file " + lock_path + ")"));
        break;
      case Text::taken_over:
        EXPECT_TRUE(opened) << "lock " << ::testing::PrintToString(text) << ": " << said;
        EXPECT_EQ(said, "");
        break;
    }
  }
}

// Made by someone else, to block or mislead: refused, left alone, never opened for
// reading (a FIFO would block that for good; that case runs the whole program).
TEST_F(LockFileTest, LockThatIsNotARegularFileIsRefused) {
  const LiveChild holder;
  const std::string target = dir / "pid";
  std::ofstream(target) << holder.pid() << '\n';
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::array<std::function<int()>, 3> plant = {{
      [&] { return ::symlink(target.c_str(), lock_path.c_str()); },
      [&] { return ::mkdir(lock_path.c_str(), 0755); },
      [&] {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        lock_path.copy(address.sun_path, sizeof address.sun_path - 1);
        return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      },
  }};
  for (const auto& make : plant) {
    pc::board().reset();
    ASSERT_EQ(make(), 0) << lock_path;
    const auto before = err.text().size();
    EXPECT_FALSE(plug(far.slave));
    EXPECT_EQ(err.text().substr(before),
              refused("lock file " + lock_path + " is not a regular file; remove it if no program uses the device"));
    struct stat st {};
    EXPECT_EQ(::lstat(lock_path.c_str(), &st), 0) << "left alone";
    if (S_ISDIR(st.st_mode)) ::rmdir(lock_path.c_str());
    else ::unlink(lock_path.c_str());
  }
}

// Nodes made at a path of their own for the pty's slave: the lock is the device's,
// "LCK..pts_N", whatever node or link reaches it.
class SecondNodeTest : public LockFileTest {
 protected:
  void SetUp() override {
    LockFileTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
    struct stat st {};
    ASSERT_EQ(::stat(far.slave.c_str(), &st), 0);
    device = st.st_rdev;
  }
  // A node for the slave at `path` below the test's directory, its directories made.
  std::string node(const std::string& path) const {
    const std::string made = dir / path;
    std::filesystem::create_directories(std::filesystem::path(made).parent_path());
    return ::mknod(made.c_str(), S_IFCHR | 0600, device) == 0 ? made : std::string();
  }
  dev_t device = 0;
};

TEST_F(SecondNodeTest, MeetsTheLockThatTheDevicesOwnNameHolds) {
  const LiveChild holder([] { named("picocom"); });
  std::ofstream(lock_path) << std::string(4, ' ') << holder.pid() << '\n';
  const std::string copy = node("copy");
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(::symlink(copy.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(lock_name(copy), lock_file_name(far.slave.substr(std::string_view("/dev/").size())));
  for (const std::string& path : {copy, dir / "link"}) {
    pc::board().reset();
    const auto before = err.text().size();
    EXPECT_FALSE(plug(path)) << path;
    EXPECT_EQ(err.text().substr(before), "kolven: COM1: " + path + ": in use by picocom (process " +
                                             std::to_string(holder.pid()) + ", lock file " + lock_path + ")\n");
  }
}

// A path far longer than a file name may be still names a lock that may be made: the
// slave bind-mounted there (a node of a pty slave made elsewhere cannot be opened), in
// a child with mounts of its own.
TEST_F(SecondNodeTest, AtAPathLongerThanAFileNameIsLockedByTheDevicesName) {
  const std::string part(200, 'd');
  const std::string where = dir / (part + "/" + part + "/com1");
  std::filesystem::create_directories(std::filesystem::path(where).parent_path());
  std::ofstream(where) << "";
  ASSERT_GT(where.size(), 400U);
  const std::string said = kolven::testing::run_in_child([&](int report) {
                             if (::unshare(CLONE_NEWNS) != 0 ||
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                 ::mount(far.slave.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                               kolven::testing::write_report(report, "no mounts of its own");
                               return;
                             }
                             auto opened = open_device(where);
                             kolven::testing::write_report(report,
                                                           !opened.ok() ? opened.reason() : opened.value().lock.path());
                           }).report;
  if (said == "no mounts of its own") GTEST_SKIP() << said;
  EXPECT_EQ(said, lock_path);
}

// The kernel's name for a device number, from a sysfs tree of the test's own.
TEST(KernelDeviceName, IsWhatSysfsNamesTheNumberElseAPtySlavesNumber) {
  const TempDir sysfs;
  std::filesystem::create_directories(sysfs / "dev/char");
  const std::array<std::array<std::string, 2>, 3> links = {{
      {"4:65", "../../devices/platform/serial8250/tty/ttyS1"},
      {"188:0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0"},
      {"204:64", "../../devices/virtual/tty/serial!1"},
  }};
  for (const auto& [number, target] : links) {
    ASSERT_EQ(::symlink(target.c_str(), (sysfs / ("dev/char/" + number)).c_str()), 0);
  }
  struct Case {
    unsigned major;
    unsigned minor;
    std::string real_path;
    std::string name;  // the kernel's
    std::string lock;
  };
  const std::array<Case, 7> table = {{
      {4, 65, "/tmp/x/com1", "ttyS1", "LCK..ttyS1"},
      {188, 0, "/dev/serial/by-id/usb-x", "ttyUSB0", "LCK..ttyUSB0"},
      {204, 64, "/dev/serial/1", "serial/1", "LCK..serial_1"},
      {136, 5, "/tmp/x/com1", "pts/5", "LCK..pts_5"},  // devpts slaves need not be in sysfs
      {136, 300, "/dev/pts/300", "pts/300", "LCK..pts_300"},
      {4, 70, "/dev/ttyXS6", "", "LCK..ttyXS6"},  // named by nobody: its path below /dev
      {4, 70, "/tmp/x/com1", "", "LCK..tmp_x_com1"},
  }};
  for (const Case& c : table) {
    const dev_t device = makedev(c.major, c.minor);
    EXPECT_EQ(kernel_device_name(device, sysfs.path()), c.name) << c.major << ":" << c.minor;
    EXPECT_EQ(lock_name(device, c.real_path, sysfs.path()), c.lock) << c.major << ":" << c.minor;
  }
}

// No lock directory can be written and KOLVEN_LOCK_DIR names none: the device is taken
// without a lock file, and that is said once.
TEST_F(LockFileTest, NoLockDirectoryIsSaidOnce) {
  ::unsetenv("KOLVEN_LOCK_DIR");
  const std::array<std::string_view, 2> none = {"/nonexistent/run/lock", "/dev/null"};
  for (int take = 0; take < 2; ++take) {
    auto taken = take_lock(far.slave, none);
    ASSERT_TRUE(taken.ok()) << taken.reason();
    EXPECT_TRUE(taken.value().path().empty());
  }
  EXPECT_EQ(err.text(),
            "kolven: serial devices are taken without a UUCP lock file: /nonexistent/run/lock and /dev/null cannot "
            "be written (KOLVEN_LOCK_DIR may name another directory)\n");
}

}  // namespace
}  // namespace host::testing

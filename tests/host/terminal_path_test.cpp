// The one way a line's path is opened: walked link by link, judged on what it leads to,
// and only that very object opened.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/serial_line.h"
#include "platform/host/lines/terminal_path.h"
#include "support/child.h"
#include "support/tty_probe.h"

namespace host::testing {
namespace {

using kolven::testing::read_framing;

struct WalkCase {
  const char* name;
  std::string path;                  // below the test's directory
  std::string failure;               // empty: it resolves to the pty
  std::vector<std::string> crossed;  // the links followed, below the test's directory
  std::optional<std::string> named;  // the named link's target
};

// dir/pty -> the pty; dir/sub/rel -> ../pty; dir/dl -> sub; dir/loop1 <-> dir/loop2;
// dir/chain -> dl/rel; dir/file, a regular file.
TEST(ResolveDevicePath, WalksLinkByLinkAsTheSystemWould) {
  const TempDir dir;
  const TestPty far = TestPty::open();
  ASSERT_FALSE(far.slave.empty());
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  std::ofstream(dir / "file") << "x";
  const std::array<std::array<std::string, 2>, 6> links = {{
      {far.slave, "pty"},
      {"../pty", "sub/rel"},
      {"sub", "dl"},
      {"loop2", "loop1"},
      {"loop1", "loop2"},
      {"dl/rel", "chain"},
  }};
  for (const auto& [target, name] : links) ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0) << name;
  const WalkCase table[] = {
      {"a link", "pty", "", {"pty"}, far.slave},
      {"a relative link in a directory", "sub/rel", "", {"sub/rel", "pty"}, "../pty"},
      {"a directory link on the way", "dl/rel", "", {"dl", "sub/rel", "pty"}, "../pty"},
      {"dot-dot after a directory link", "dl/../pty", "", {"dl", "pty"}, far.slave},
      {"a link to links", "chain", "", {"chain", "dl", "sub/rel", "pty"}, "dl/rel"},
      {"a loop", "loop1", "cannot open: Too many levels of symbolic links", {}, {}},
      {"nothing there", "sub/none", "cannot open: No such file or directory", {}, {}},
      {"a file as a directory", "file/pty", "cannot open: Not a directory", {}, {}},
      {"a pty as a directory", "pty/", "cannot open: Not a directory", {}, {}},
  };
  for (const WalkCase& c : table) {
    auto resolved = resolve_device_path(dir / c.path);
    if (!c.failure.empty()) {
      EXPECT_EQ(resolved.ok() ? "resolved" : resolved.reason(), c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.reason();
    const ResolvedPath& what = resolved.value();
    EXPECT_EQ(what.real_path, far.slave) << c.name;
    EXPECT_TRUE(S_ISCHR(what.st.st_mode)) << c.name;
    std::vector<std::string> crossed;
    for (const LinkState& l : what.crossed) crossed.push_back(l.path.substr(dir.path().size() + 1));
    EXPECT_EQ(crossed, c.crossed) << c.name;
    EXPECT_EQ(what.named_link ? std::optional(what.named_link->target) : std::nullopt, c.named) << c.name;
  }
}

struct JudgeCase {
  const char* name;
  mode_t mode;
  unsigned major;
  unsigned minor;
  uid_t terminal_owner;
  std::vector<uid_t> link_owners;
  std::string refused;  // empty: it may be opened
};

// For a user 1000 running on 136:7, the path /tmp/com1 leading to /dev/pts/3 (or
// another device); a sysfs that says nothing, so that the tty drivers' majors decide.
TEST(JudgeTerminal, TakesATerminalOfTheUserOrOfTheLinksMakerButNeverItsOwn) {
  const TempDir sysfs;
  constexpr uid_t user = 1000;
  const std::vector<dev_t> own = {makedev(136, 7)};
  const std::string other = "/dev/pts/3 is another user's terminal (uid ";
  const JudgeCase table[] = {
      {"a regular file", S_IFREG, 0, 0, user, {}, "/dev/pts/3 is not a terminal device"},
      {"a FIFO", S_IFIFO, 0, 0, user, {}, "/dev/pts/3 is not a terminal device"},
      {"/dev/zero", S_IFCHR, 1, 5, 0, {}, "/dev/pts/3 is not a terminal device"},
      {"/dev/tty", S_IFCHR, 5, 0, 0, {}, "/dev/pts/3 is the terminal kolven runs on"},
      {"/dev/console", S_IFCHR, 5, 1, 0, {}, "/dev/pts/3 is the system console"},
      {"/dev/ptmx",
       S_IFCHR,
       5,
       2,
       0,
       {},
       "/dev/pts/3 is the pseudo-terminal multiplexer, not a line (pty makes a terminal for another program)"},
      {"/dev/tty0, the virtual console in front", S_IFCHR, 4, 0, 0, {}, "/dev/pts/3 is a virtual console"},
      {"/dev/tty1", S_IFCHR, 4, 1, 0, {}, "/dev/pts/3 is a virtual console"},
      {"/dev/tty63, the last virtual console", S_IFCHR, 4, 63, 0, {}, "/dev/pts/3 is a virtual console"},
      {"a virtual console of the user's", S_IFCHR, 4, 7, user, {user}, "/dev/pts/3 is a virtual console"},
      {"a serial port, 4:64", S_IFCHR, 4, 64, 0, {}, ""},
      {"the terminal kolven runs on", S_IFCHR, 136, 7, user, {}, "/dev/pts/3 is the terminal kolven runs on"},
      {"the user's terminal", S_IFCHR, 136, 3, user, {}, ""},
      {"another user's, named directly", S_IFCHR, 136, 3, 3000, {}, ""},
      {"another user's through the user's link", S_IFCHR, 136, 3, 3000, {user}, ""},
      {"another user's through root's link", S_IFCHR, 136, 3, 3000, {0}, ""},
      {"the link maker's own", S_IFCHR, 136, 3, 2000, {2000}, ""},
      {"the link maker's, through root's link too", S_IFCHR, 136, 3, 2000, {0, 2000, user}, ""},
      {"the user's, through another user's link", S_IFCHR, 136, 3, user, {2000}, other + "1000)"},
      {"a third user's, through another user's link", S_IFCHR, 136, 3, 3000, {2000}, other + "3000)"},
      {"root's, through another user's link", S_IFCHR, 136, 3, 0, {user, 2000}, other + "0)"},
      {"one of two makers'", S_IFCHR, 136, 3, 2000, {2000, 2500}, other + "2000)"},
  };
  for (const JudgeCase& c : table) {
    ResolvedPath what;
    what.st.st_mode = c.mode;
    what.st.st_rdev = makedev(c.major, c.minor);
    what.st.st_uid = c.terminal_owner;
    what.real_path = "/dev/pts/3";
    for (const uid_t owner : c.link_owners) what.crossed.push_back(LinkState{0, 0, {}, owner, "x", "/tmp/x"});
    const Result<void> judged = judge_terminal("/tmp/com1", what, own, user, sysfs.path());
    EXPECT_EQ(judged.ok() ? "" : judged.reason(), c.refused) << c.name;
  }
  ResolvedPath tty;
  tty.st.st_mode = S_IFCHR;
  tty.st.st_rdev = makedev(5, 0);
  tty.real_path = "/dev/tty";
  const Result<void> named = judge_terminal("/dev/tty", tty, own, user, sysfs.path());
  EXPECT_EQ(named.ok() ? "" : named.reason(), "it is the terminal kolven runs on") << "named by its own path";
}

// Judged from what an O_PATH descriptor's fstat says: the nodes made here for the
// machine's consoles are never opened for reading or writing, by the test or the judge.
TEST(NamesOwnConsole, TakesTheConsolesAndVirtualConsolesByTheirNumbersNotTheirNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
  const TempDir dir;
  struct Node {
    const char* name;
    unsigned major;
    unsigned minor;
    bool console;
  };
  const std::array<Node, 6> table = {{
      {"vc-front", 4, 0, true},
      {"vc-one", 4, 1, true},
      {"vc-last", 4, 63, true},
      {"com", 4, 64, false},
      {"system", 5, 1, true},
      {"usb", 188, 0, false},
  }};
  for (const Node& n : table) {
    ASSERT_EQ(::mknod((dir / n.name).c_str(), S_IFCHR | 0600, makedev(n.major, n.minor)), 0) << n.name;
    EXPECT_EQ(names_own_console(dir / n.name), n.console) << n.name;
  }
  ASSERT_EQ(::symlink((dir / "vc-front").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(names_own_console(dir / "link")) << "a link may yet be pointed elsewhere";
}

TEST(TtyNr, IsDecodedAsTheKernelEncodesIt) {
  struct Case {
    unsigned long tty_nr;
    unsigned major;
    unsigned minor;
  };
  const std::array<Case, 4> table = {{
      {34819, 136, 3},  // /dev/pts/3
      {1088, 4, 64},    // a serial port's major and minor
      {(136UL << 8) | 44 | (1UL << 20), 136, 300},
      {(143UL << 8) | 0xFF | (0xFFFUL << 20), 143, 0xFFFFF},
  }};
  for (const Case& c : table) {
    const dev_t d = tty_nr_device(c.tty_nr);
    EXPECT_EQ(major(d), c.major) << c.tty_nr;
    EXPECT_EQ(minor(d), c.minor) << c.tty_nr;
  }
}

// Run in a child, which may change its standard descriptors and controlling terminal.
std::string refusal_in_child(const std::function<std::string()>& body) {
  return kolven::testing::run_in_child([&](int report) { kolven::testing::write_report(report, body()); }).report;
}

std::string open_refusal(const std::string& path) {
  auto opened = open_device(path);
  return opened.ok() ? "opened" : opened.reason();
}

class OpenDeviceTest : public HostLineTest {
 protected:
  void SetUp() override {
    HostLineTest::SetUp();
    ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  }
  bool locked(const std::string& slave) const {
    struct stat st {};
    return ::lstat((locks / lock_name(slave)).c_str(), &st) == 0;
  }
  TestPty far = TestPty::open();
  std::string link = dir / "com1";
};

// The program's own terminal is refused whatever names it: a standard stream's, the
// controlling terminal (here on no standard descriptor at all), and without a lock.
TEST_F(OpenDeviceTest, RefusesTheTerminalThatThisProcessRunsOn) {
  EXPECT_EQ(refusal_in_child([&] {
              const Descriptor slave = far.open_slave();
              ::dup2(slave.get(), STDIN_FILENO);
              return open_refusal(far.slave);
            }),
            "it is the terminal kolven runs on")
      << "on standard input";
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  EXPECT_EQ(refusal_in_child([&] {
              ::setsid();
              ::close(::open(far.slave.c_str(), O_RDWR | O_CLOEXEC));  // becomes the controlling terminal
              return open_refusal(link);
            }),
            far.slave + " is the terminal kolven runs on")
      << "the controlling terminal, through a link";
  EXPECT_FALSE(locked(far.slave));
  EXPECT_FALSE(read_framing(far.master.get()).raw);
  EXPECT_EQ(open_refusal(link), "opened") << "the same terminal, in a process that does not run on it";
}

// Between the look and the open, the link is pointed elsewhere: what was judged is what
// is opened, never what the path names by then.
TEST_F(OpenDeviceTest, OpensWhatWasJudgedThoughThePathIsRepointedBeforeTheOpen) {
  const TestPty other = TestPty::open();
  ASSERT_FALSE(other.slave.empty());
  struct stat judged {};
  ASSERT_EQ(::stat(far.slave.c_str(), &judged), 0);
  for (const std::string& flipped_to : {other.slave, std::string("/dev/null")}) {
    ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
    auto opened = open_device(link, [&](const ResolvedPath&) -> Result<void> {
      const std::string next = link + ".next";
      if (::symlink(flipped_to.c_str(), next.c_str()) != 0 || ::rename(next.c_str(), link.c_str()) != 0) {
        return Failure{"the test could not re-point the link"};
      }
      return {};
    });
    ASSERT_TRUE(opened.ok()) << "flipped to " << flipped_to << ": " << opened.reason();
    EXPECT_EQ(opened.value().device, judged.st_rdev) << "flipped to " << flipped_to;
    struct stat st {};
    ASSERT_EQ(::fstat(opened.value().fd.get(), &st), 0);
    EXPECT_EQ(st.st_rdev, judged.st_rdev) << "flipped to " << flipped_to;
    EXPECT_TRUE(read_framing(far.master.get()).raw) << "the terminal judged is the one set up";
    EXPECT_FALSE(read_framing(other.master.get()).raw) << "what the link named later was set up";
    EXPECT_FALSE(locked(other.slave)) << "what the link named later was locked";
    ASSERT_EQ(::unlink(link.c_str()), 0);
  }
}

// The first open applies the owner rule too: a link of another user (not root, not the
// user) leads only to that user's terminals. Another user's link needs root to be made.
TEST_F(OpenDeviceTest, FirstOpenThroughAnotherUsersLinkTakesOnlyThatUsersTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to be made";
  constexpr uid_t maker = 65534;
  ASSERT_EQ(::symlink(far.slave.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), maker, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(plug(link));
  EXPECT_EQ(err.text(), "kolven: COM1: " + link + ": " + far.slave + " is another user's terminal (uid 0)\n");
  EXPECT_FALSE(read_framing(far.master.get()).raw) << "the user's terminal was set up";
  EXPECT_FALSE(locked(far.slave));

  ASSERT_EQ(::chown(far.slave.c_str(), maker, static_cast<gid_t>(-1)), 0);
  EXPECT_TRUE(plug(link)) << err.text();
}

}  // namespace
}  // namespace host::testing

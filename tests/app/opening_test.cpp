// The real kolven program: what a LINE path may lead to, at the first open and under
// --wait alike.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/screen.h"
#include "support/session.h"
#include "support/tty_probe.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::Launch;
using kolven::testing::no_port;
using kolven::testing::Pty;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

struct OwnCase {
  const char* name;
  std::string line;
  std::string said;  // after "kolven: COM1: LINE: "; CONSOLE stands for the console's path
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class KolvenOwnConsole : public ::testing::TestWithParam<OwnCase> {};

// Its own console as COM1 would take the keys that should end it (Alt+X among them):
// refused as any port that cannot be set up, status 1, and no lock file taken.
// /dev/console is left to the judge's table: here it may be the machine's serial
// console, which a test never opens, even when the rule is broken.
TEST_P(KolvenOwnConsole, IsRefusedAsTheLine) {
  const OwnCase& c = GetParam();
  TempDir locks;
  Session session(Launch{KOLVEN_BINARY, {c.line}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  std::string said = c.said;
  if (const auto at = said.find("CONSOLE"); at != std::string::npos) said.replace(at, 7, session.console_path());
  EXPECT_EQ(session.wait_exit(), 1) << session.errors();
  EXPECT_EQ(session.output(), no_port);
  EXPECT_EQ(session.errors(), "kolven: COM1: " + c.line + ": " + said + "\n");
  EXPECT_EQ(entries(locks.path()), std::vector<std::string>{}) << "a lock was taken";
}

const OwnCase own_cases[] = {
    {"DevTty", "/dev/tty", "it is the terminal kolven runs on"},
    {"DevPtmx", "/dev/ptmx",
     "it is the pseudo-terminal multiplexer, not a line (pty makes a terminal for another program)"},
    {"StandardInput", "/dev/stdin", "CONSOLE is the terminal kolven runs on"},  // links to the console's own path
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenOwnConsole, ::testing::ValuesIn(own_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Under --wait the first open judges the link as every other open does: made by another
// user (not root, not kolven's), it leads only to that user's terminals. Here it names a
// third user's pty: waited past, neither set up nor locked, until the pty is the link
// maker's. Other users need root to be made.
TEST(KolvenWaitOpening, LinkOfAnotherUserIsOpenedOnlyOntoThatUsersTerminal) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's link and terminal need root to be made";
  constexpr uid_t maker = 65534;
  constexpr uid_t third = 4242;
  TempDir dir;
  TempDir locks;
  Pty theirs = Pty::open_new();
  ASSERT_FALSE(theirs.slave.empty());
  ASSERT_EQ(chown(theirs.slave.c_str(), third, static_cast<gid_t>(-1)), 0);
  const std::string link = dir / "com1";
  ASSERT_EQ(symlink(theirs.slave.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), maker, static_cast<gid_t>(-1)), 0);

  Session session(Launch{KOLVEN_BINARY, {"--wait", link}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  const std::string waiting = "kolven: COM1: waiting for " + link + ": " + theirs.slave +
                              " is another user's terminal (uid 4242); Ctrl+C ends the wait\n";
  ASSERT_TRUE(session.errors_show(waiting)) << session.errors();
  session.settle(1500);  // a retry or more
  EXPECT_EQ(session.output(), "") << "started on a third user's terminal";
  EXPECT_FALSE(kolven::testing::read_framing(theirs.master.get()).raw) << "a third user's terminal was made raw";
  EXPECT_EQ(entries(locks.path()), std::vector<std::string>{}) << "a third user's terminal was locked";

  ASSERT_EQ(chown(theirs.slave.c_str(), maker, static_cast<gid_t>(-1)), 0);
  ASSERT_TRUE(session.wait_for(report)) << session.errors();
  kolven::testing::write_all(theirs.master.get(), "z");
  ASSERT_TRUE(session.wait_for(report + "z")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), waiting);
}

// A bare name that is there in the current directory is that path, as other programs
// take it: D, a link to a pty as socat makes one, opened and used as the pty itself; and
// under --wait, a link that leads nowhere yet is waited for until it leads to one.
TEST(KolvenBareName, ThatIsThereIsThatPath) {
  TempDir dir;
  TempDir locks;
  Pty far = Pty::open_new();
  ASSERT_FALSE(far.slave.empty());
  ASSERT_EQ(symlink(far.slave.c_str(), (dir / "D").c_str()), 0);
  Session session(Launch{"/bin/sh",
                         {"-c", R"(cd "$1" && shift && exec "$@")", "sh", dir.path(), KOLVEN_BINARY, "D"},
                         {"KOLVEN_LOCK_DIR=" + locks.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.errors();
  session.type("k");
  std::string sent;
  EXPECT_TRUE(kolven::testing::read_until(far.master.get(), sent, "k")) << sent;
  kolven::testing::write_all(far.master.get(), "z");
  ASSERT_TRUE(session.wait_for(report + "kz")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), "");
}

TEST(KolvenBareName, ThatLeadsNowhereYetIsWaitedFor) {
  TempDir dir;
  TempDir locks;
  Pty far = Pty::open_new();
  ASSERT_FALSE(far.slave.empty());
  const std::string target = dir / "pty";
  ASSERT_EQ(symlink(target.c_str(), (dir / "D").c_str()), 0);
  Session session(Launch{"/bin/sh",
                         {"-c", R"(cd "$1" && shift && exec "$@")", "sh", dir.path(), KOLVEN_BINARY, "--wait", "D"},
                         {"KOLVEN_LOCK_DIR=" + locks.path()}});
  const std::string waiting =
      "kolven: COM1: waiting for D: cannot open: No such file or directory; Ctrl+C ends the wait\n";
  ASSERT_TRUE(session.errors_show(waiting)) << session.errors();
  ASSERT_EQ(symlink(far.slave.c_str(), target.c_str()), 0);
  ASSERT_TRUE(session.wait_for(report)) << session.errors();
  kolven::testing::write_all(far.master.get(), "z");
  ASSERT_TRUE(session.wait_for(report + "z")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), waiting);
}

}  // namespace

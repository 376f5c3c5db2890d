// The real kolven program: what a LINE path may lead to, at the first open and under
// --wait alike.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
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

// unshare(1), which runs kolven in mounts of its own; empty when there is none, or when
// this user may not make mounts.
std::string unshare_program() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(path, X_OK) == 0) {
      return geteuid() == 0 && std::system((std::string(path) + " -m true 2>/dev/null").c_str()) == 0 ? path : "";
    }
  }
  return {};
}

// A second kolven on the device that a first one holds, by another node or link: the
// lock file is the device's (LCK..pts_N here), so it is in use whatever the path. A
// node of a pty slave made outside /dev/pts cannot be opened, but the lock is looked
// at before anything is opened.
struct SecondNodeCase {
  const char* name;
  std::string path;  // below the test's directory
};

void PrintTo(const SecondNodeCase& c, std::ostream* os) { *os << c.name; }

class KolvenSecondNode : public ::testing::TestWithParam<SecondNodeCase> {};

TEST_P(KolvenSecondNode, OfAHeldDeviceIsInUseWhateverThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need root to be made";
  TempDir dir;
  TempDir locks;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  struct stat st {};
  ASSERT_EQ(stat(line.slave.c_str(), &st), 0);
  ASSERT_EQ(mknod((dir / "com1").c_str(), S_IFCHR | 0600, st.st_rdev), 0);
  ASSERT_EQ(symlink((dir / "com1").c_str(), (dir / "to-com1").c_str()), 0);
  const std::string lock = locks / ("LCK..pts_" + std::to_string(minor(st.st_rdev)));
  const std::vector<std::string> env = {"KOLVEN_LOCK_DIR=" + locks.path()};

  Session first(Launch{KOLVEN_BINARY, {line.slave}, env});
  ASSERT_TRUE(first.wait_for(report)) << first.errors();
  const std::string path = dir / GetParam().path;
  Session second(Launch{KOLVEN_BINARY, {path}, env});
  EXPECT_EQ(second.wait_exit(), 1) << second.errors();
  EXPECT_EQ(second.errors(), "kolven: COM1: " + path + ": in use by kolven (process " + std::to_string(first.pid()) +
                                 ", lock file " + lock + ")\n");
  first.type(alt_x);
  EXPECT_EQ(first.wait_exit(), 0) << first.errors();
  EXPECT_EQ(first.errors(), "");
}

const SecondNodeCase second_node_cases[] = {
    {"NodeMadeElsewhere", "com1"},
    {"LinkToThatNode", "to-com1"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenSecondNode, ::testing::ValuesIn(second_node_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The pty's slave bind-mounted at a path longer than a file name may be (in mounts of
// kolven's own): its lock file is still LCK..pts_N, and the line works.
TEST(KolvenOpening, DeviceAtAPathLongerThanAFileNameIsLockedByItsName) {
  const std::string unshare = unshare_program();
  if (unshare.empty()) GTEST_SKIP() << "no mounts of its own";
  TempDir dir;
  TempDir locks;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const std::string part(220, 'd');
  const std::string where = dir / (part + "/" + part + "/com1");
  ASSERT_EQ(std::system(("mkdir -p '" + dir / (part + "/" + part) + "'").c_str()), 0);
  std::ofstream(where) << "";
  Session session(
      Launch{unshare,
             {"-m", "sh", "-c", R"(mount --bind "$1" "$2" && exec "$0" "$2")", KOLVEN_BINARY, line.slave, where},
             {"KOLVEN_LOCK_DIR=" + locks.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.errors();
  const std::string lock = "LCK..pts_" + line.slave.substr(line.slave.rfind('/') + 1);
  EXPECT_EQ(entries(locks.path()), std::vector<std::string>{lock});
  kolven::testing::write_all(line.master.get(), "z");
  EXPECT_TRUE(session.wait_for(report + "z")) << session.output();
  session.type(alt_x);
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_EQ(session.errors(), "");
}

// The machine's virtual consoles, by nodes made on a file system that lets no device be
// opened (nodev, in mounts of kolven's own): whatever the judge decides, nothing on the
// console is read or set. A copy of /dev/null there is first checked to be unopenable.
struct VirtualConsoleCase {
  const char* name;
  std::vector<std::string> args;  // D stands for the directory of the nodes
  std::string said;               // after "kolven: COM1: "
};

void PrintTo(const VirtualConsoleCase& c, std::ostream* os) { *os << c.name; }

class KolvenVirtualConsole : public ::testing::TestWithParam<VirtualConsoleCase> {};

TEST_P(KolvenVirtualConsole, IsRefusedBeforeAnyOpen) {
  const std::string unshare = unshare_program();
  if (unshare.empty()) GTEST_SKIP() << "no mounts of its own";
  const VirtualConsoleCase& c = GetParam();
  TempDir dir;
  TempDir locks;
  const std::string nodes = dir / "dev";
  const auto with_dir = [&](std::string text) {
    for (std::size_t at = 0; (at = text.find("D/", at)) != std::string::npos; at += nodes.size()) {
      text.replace(at, 1, nodes);
    }
    return text;
  };
  // Made in kolven's mounts only; $0 is the directory, $1 kolven, the rest its arguments.
  const std::string script =
      "mkdir -p \"$0\" && mount -t tmpfs -o nodev,mode=0755 kolven-test \"$0\" && "
      "mknod \"$0/null\" c 1 3 && if (: <\"$0/null\") 2>/dev/null; then exit 77; fi && "
      "mknod \"$0/tty0\" c 4 0 && mknod \"$0/tty63\" c 4 63 && ln -s tty0 \"$0/link\" && "
      "kolven=$1 && shift && exec \"$kolven\" \"$@\"";
  std::vector<std::string> args = {"-m", "sh", "-c", script, nodes, KOLVEN_BINARY};
  for (const std::string& a : c.args) args.push_back(with_dir(a));
  Session session(Launch{unshare, args, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  const int status = session.wait_exit();
  if (status == 77) GTEST_SKIP() << "a nodev file system still lets a device be opened";
  EXPECT_EQ(status, 1) << session.errors();
  EXPECT_EQ(session.errors(), "kolven: COM1: " + with_dir(c.said) + "\n");
  EXPECT_EQ(entries(locks.path()), std::vector<std::string>{}) << "a virtual console was locked";
}

const VirtualConsoleCase virtual_console_cases[] = {
    {"TheOneInFront", {"D/tty0"}, "D/tty0: it is a virtual console"},
    {"TheLast", {"D/tty63"}, "D/tty63: it is a virtual console"},
    {"ThroughALink", {"D/link"}, "D/link: D/tty0 is a virtual console"},
    {"AwaitedByItsPath", {"--wait", "D/tty0"}, "D/tty0: it is a virtual console"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenVirtualConsole, ::testing::ValuesIn(virtual_console_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

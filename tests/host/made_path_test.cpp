// Paths this process makes for other programs to see (lock files, links to its ptys):
// removed at the end only while they are still what was made.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "child_process.h"
#include "host_fixture.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/made_path.h"
#include "support/child.h"

namespace host::testing {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What someone else does to the path while this process holds it.
enum class Meanwhile { nothing, rewritten, replaced_by_link, replaced_by_file, repointed };

struct MadeCase {
  const char* name;
  MadeAs kind;
  Meanwhile meanwhile;
  bool removed;
};

TEST(MadePath, IsRemovedOnlyWhileItIsStillWhatWasMade) {
  const std::array<MadeCase, 6> table = {{
      {"file", MadeAs::file, Meanwhile::nothing, true},
      {"file rewritten", MadeAs::file, Meanwhile::rewritten, false},
      {"file replaced by a link", MadeAs::file, Meanwhile::replaced_by_link, false},
      {"link", MadeAs::link, Meanwhile::nothing, true},
      {"link pointed elsewhere", MadeAs::link, Meanwhile::repointed, false},
      {"link replaced by a file", MadeAs::link, Meanwhile::replaced_by_file, false},
  }};
  for (const MadeCase& c : table) {
    const TempDir dir;
    const std::string path = dir / "made";
    const std::string made = c.kind == MadeAs::file ? "      4242\n" : "/dev/pts/77";
    if (c.kind == MadeAs::file) write_file(path, made);
    else ASSERT_EQ(::symlink(made.c_str(), path.c_str()), 0) << c.name;
    {
      const MadePath held(path, c.kind, made, "the test's " + path);
      switch (c.meanwhile) {
        case Meanwhile::nothing:
          break;
        case Meanwhile::rewritten:
          write_file(path, "      4343\n");
          break;
        case Meanwhile::replaced_by_link:
          ::unlink(path.c_str());
          ASSERT_EQ(::symlink(made.c_str(), path.c_str()), 0) << c.name;
          break;
        case Meanwhile::replaced_by_file:
          ::unlink(path.c_str());
          write_file(path, made);
          break;
        case Meanwhile::repointed:
          ::unlink(path.c_str());
          ASSERT_EQ(::symlink("/dev/pts/78", path.c_str()), 0) << c.name;
          break;
      }
    }
    EXPECT_EQ(exists(path), !c.removed) << c.name;
  }
}

using LockFileOfALine = HostLineTest;

// Another program found the lock stale while the line was open and wrote its own: at
// the end the lock is left to it. The other program is a live child: its PID is never
// the test's own, and no process can take it over while the child lives (a fixed number
// may be the test's, and a reaped child's may be reused).
TEST_F(LockFileOfALine, LockFileTakenOverMeanwhileIsLeftToItsNewHolder) {
  const TestPty far = TestPty::open();
  ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  const std::string lock = locks / lock_name(far.slave);
  ASSERT_TRUE(plug(far.slave)) << err.text();
  ASSERT_TRUE(exists(lock));
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  const LiveChild other;
  ASSERT_GT(other.pid(), 0) << "no child process for the test";
  std::array<char, 16> text{};
  const int len = std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(other.pid()));
  const std::string theirs(text.data(), static_cast<std::size_t>(len));
  write_file(lock, theirs);
  pc::board().detach_all();
  EXPECT_EQ(contents(lock), theirs) << "the other program's lock";
  EXPECT_EQ(err.text(), "");
}

// Through exit and the exit handlers, as the program ends: a device's lock file and a
// pty's link both go.
TEST_F(LockFileOfALine, MadePathsAreGoneAfterExitThroughTheExitHandlers) {
  const TestPty far = TestPty::open();
  ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  const std::string link = dir / "com1";
  struct Plugged {
    std::string value;
    std::string made;
  };
  for (const Plugged& p : {Plugged{far.slave, locks / lock_name(far.slave)}, Plugged{"pty:" + link, link}}) {
    const auto outcome = kolven::testing::run_in_child([&](int report) {
      if (!plug(p.value)) kolven::testing::write_report(report, "port refused; ");
      if (!exists(p.made)) kolven::testing::write_report(report, "nothing made while open; ");
      std::atexit([] { pc::board().detach_all(); });
      std::exit(1);
    });
    EXPECT_EQ(outcome.status, 1) << p.value;
    EXPECT_EQ(outcome.report, "") << p.value;
    EXPECT_FALSE(exists(p.made)) << p.made << " is still there after exit";
  }
}

}  // namespace
}  // namespace host::testing

// Paths this process makes for other programs to see (lock files, links to its ptys):
// removed at the end only while they are still what was made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>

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
  bool kept = false;  // the file's descriptor kept open with it, as a lock file's is
};

TEST(MadePath, IsRemovedOnlyWhileItIsStillWhatWasMade) {
  const std::array<MadeCase, 10> table = {{
      {"file", MadeAs::file, Meanwhile::nothing, true},
      {"file rewritten", MadeAs::file, Meanwhile::rewritten, false},
      {"file replaced by a link", MadeAs::file, Meanwhile::replaced_by_link, false},
      {"kept file", MadeAs::file, Meanwhile::nothing, true, true},
      {"kept file rewritten", MadeAs::file, Meanwhile::rewritten, false, true},
      {"kept file replaced by a link", MadeAs::file, Meanwhile::replaced_by_link, false, true},
      {"kept file replaced by the same text", MadeAs::file, Meanwhile::replaced_by_file, false, true},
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
      Descriptor kept(c.kept ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
      const MadePath held(path, c.kind, made, "the test's " + path, std::move(kept));
      switch (c.meanwhile) {
        case Meanwhile::nothing: break;
        case Meanwhile::rewritten: write_file(path, "      4343\n"); break;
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

// At the descriptor limit (ulimit -n) a lock file still goes, at the end and at a fault:
// its removal needs no descriptor of its own.
TEST_F(LockFileOfALine, IsRemovedWithNoDescriptorLeft) {
  const TestPty far = TestPty::open();
  ASSERT_FALSE(far.slave.empty()) << "no pseudo-terminal for the test";
  const std::string lock = locks / lock_name(far.slave);
  for (const bool at_fault : {false, true}) {
    const auto outcome = kolven::testing::run_in_child([&](int report) {
      auto taken = take_lock(far.slave);
      if (!taken.ok() || !exists(lock)) kolven::testing::write_report(report, "no lock made; ");
      std::optional<MadePath> held(taken.take());
      // The lowest free number is the limit: no descriptor is left.
      const int lowest = ::fcntl(STDIN_FILENO, F_DUPFD, 0);
      ::close(lowest);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      const rlimit before = limit;
      limit.rlim_cur = static_cast<rlim_t>(lowest);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      if (::open("/dev/null", O_RDONLY) >= 0) kolven::testing::write_report(report, "a descriptor is left; ");
      if (at_fault) remove_files_at_fault();
      else held.reset();
      if (exists(lock)) kolven::testing::write_report(report, "the lock file is left; ");
      ::setrlimit(RLIMIT_NOFILE, &before);  // the sanitizers' own exit work needs some
    });
    EXPECT_EQ(outcome.status, 0) << (at_fault ? "at a fault" : "at the end");
    EXPECT_EQ(outcome.report, "") << (at_fault ? "at a fault" : "at the end");
    ::unlink(lock.c_str());
  }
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

// The session log: a copy of what the screen is given, on every path the screen's bytes
// take, and the one line said when it fails.
#include "platform/host/log/session_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/host/console/text_output.h"
#include "support/child.h"
#include "support/session.h"

namespace {

using kolven::testing::contents;
using kolven::testing::Fd;
using kolven::testing::TempDir;

// A screen that is a pipe the test reads.
struct PipeScreen {
  PipeScreen() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = Fd(fds[0]);
      write_end = Fd(fds[1]);
    }
    fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  }
  std::string taken() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(read_end.get(), buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  Fd read_end;
  Fd write_end;
};

// The descriptor of this process that is open on `path`, or -1.
int descriptor_on(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// The owners of what the sticky-directory cases plant: another user, a directory's
// owner, and the test's own (~0, nothing changed).
constexpr uid_t other = 65534;
constexpr uid_t dir_owner = 4343;
constexpr auto own = static_cast<uid_t>(-1);

// The screen's writer linked to the log, as the process links it.
const host::WriterLinks to_log{host::log_screen_output, host::log_screen_output_at_fault, nullptr,
                               host::screen_log_wanted()};

class SessionLog : public ::testing::Test {
 protected:
  void TearDown() override { host::close_session_log(); }
  TempDir dir;
  PipeScreen screen;
};

TEST_F(SessionLog, GetsTheScreensBytesAsWrittenAppendedToWhatTheFileHeld) {
  const std::string path = dir / "boot.log";
  std::ofstream(path) << "before\n";
  ASSERT_TRUE(host::open_session_log(path).ok());
  host::ConsoleWriter out(screen.write_end.get(), host::ConsoleStream::output, nullptr);
  out.link(to_log);
  out.write(std::span<const char>("a\nb", 3));
  EXPECT_EQ(contents(path), "before\n") << "deferred: on neither the screen nor the log yet";
  out.write_pending();
  EXPECT_EQ(screen.taken(), "a\r\nb");
  EXPECT_EQ(contents(path), "before\na\r\nb");
  out.write(std::span<const char>("\0\xff\n", 3));
  out.write_pending_at_fault();  // a fault's own write(2) of what was deferred
  EXPECT_EQ(screen.taken(), std::string("\0\xff\r\n", 4));
  const std::string logged("before\na\r\nb\0\xff\r\n", 15);
  EXPECT_EQ(contents(path), logged);
  host::ConsoleWriter err(screen.write_end.get(), host::ConsoleStream::error, nullptr);
  err.write(std::span<const char>("message\n", 8));
  EXPECT_EQ(screen.taken(), "message\r\n");
  EXPECT_EQ(contents(path), logged) << "standard error is not logged";
}

// The screen's writer looks at a flag before it calls the log: the flag follows the log.
TEST_F(SessionLog, TheScreensWriterAsksTheLogOnlyWhileALogKeepsTheScreen) {
  struct Case {
    host::LogFormat format;
    bool keeps_screen;
  };
  for (const Case c : {Case{host::LogFormat::raw, true}, Case{host::LogFormat::text, true},
                       Case{host::LogFormat::line, false}, Case{host::LogFormat::hex, false}}) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_FALSE(*host::screen_log_wanted()) << "no log open";
    ASSERT_TRUE(host::open_session_log(dir / "flag.log", c.format).ok());
    EXPECT_EQ(*host::screen_log_wanted(), c.keeps_screen);
    host::close_session_log();
    EXPECT_FALSE(*host::screen_log_wanted()) << "closed";
  }
  // A log that fails stops taking the screen's bytes: no call after that.
  const auto outcome = kolven::testing::run_in_child([&](int report) {
    dup2(report, STDERR_FILENO);
    if (!host::open_session_log("/dev/full").ok()) return;
    host::ConsoleWriter out(STDOUT_FILENO, host::ConsoleStream::output, nullptr);
    out.link(to_log);
    out.write(std::span<const char>("x", 1));
    out.write_pending();
    std::fprintf(stderr, "wanted after the failure: %d\n", *host::screen_log_wanted() ? 1 : 0);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.report.find("wanted after the failure: 0\n"), std::string::npos) << outcome.report;
}

TEST_F(SessionLog, AFailedWriteIsSaidOnceAndTheScreenGoesOn) {
  const auto outcome = kolven::testing::run_in_child([&](int report) {
    dup2(report, STDERR_FILENO);
    if (const auto opened = host::open_session_log("/dev/full"); !opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.reason().c_str());
      return;
    }
    host::ConsoleWriter out(STDOUT_FILENO, host::ConsoleStream::output, nullptr);
    out.link(to_log);
    for (const char* text : {"one\n", "two\n", "end\n"}) {
      out.write(std::span<const char>(text, 4));
      out.write_pending();
    }
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "one\r\ntwo\r\nend\r\n");
  EXPECT_EQ(outcome.report, "kolven: log file /dev/full: cannot write: No space left on device\n");
}

TEST_F(SessionLog, WhatCannotBeOpenedIsRefusedAtOnce) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Refusal {
    std::string path;
    std::string reason;
  };
  for (const Refusal& r : {Refusal{dir / "missing/boot.log", "cannot open: No such file or directory"},
                           Refusal{dir.path(), "cannot open: Is a directory"},
                           Refusal{fifo, "cannot open: No such device or address"}}) {  // nobody reads it
    const auto opened = host::open_session_log(r.path);
    ASSERT_FALSE(opened.ok()) << r.path;
    EXPECT_EQ(opened.reason(), r.reason) << r.path;
    EXPECT_EQ(descriptor_on(r.path), -1) << r.path << ": nothing left open";
  }
}

TEST_F(SessionLog, OpenedWithAStandardDescriptorClosedItTakesAnotherNumber) {
  const auto outcome = kolven::testing::run_in_child([&](int report) {
    close(STDIN_FILENO);
    const auto opened = host::open_session_log(dir / "boot.log");
    kolven::testing::write_report(report,
                                  opened.ok() ? std::to_string(descriptor_on(dir / "boot.log")) : opened.reason());
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_GT(std::stoi(outcome.report), STDERR_FILENO) << outcome.report;
}

// A link in a sticky directory that anyone may write (/tmp) is followed, as the kernel's
// fs.protected_symlinks would, only when its owner is the directory's or the user's: no
// other user can point the log at the user's files. Other users need root to be made.
TEST_F(SessionLog, ALinkPlantedInAStickyDirectoryByAnotherUserIsRefused) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_uid;   // the directory's owner; ~0: the test's own
    uid_t link_uid;  // the link's owner; ~0: the test's own
    bool followed;
  };
  const Case table[] = {
      {"another user's link in a sticky open directory", 01777, own, other, false},
      {"the user's own link there", 01777, own, own, true},
      {"the directory owner's link there", 01777, dir_owner, dir_owner, true},
      {"another user's link in an open directory without the sticky bit", 0777, own, other, true},
      {"another user's link in a sticky directory others may not write", 01755, own, other, true},
  };
  for (const Case& c : table) {
    const bool needs_root = c.dir_uid != own || c.link_uid != own;
    if (needs_root && geteuid() != 0) {
      std::printf("note: skipped \"%s\": making another user's link needs root\n", c.name);
      continue;
    }
    const std::string sticky = dir / "sticky";
    const std::string target = dir / "target";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), c.dir_mode), 0);
    ASSERT_TRUE(c.dir_uid == own || chown(sticky.c_str(), c.dir_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    const std::string link = sticky + "/boot.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(c.link_uid == own || lchown(link.c_str(), c.link_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    const auto opened = host::open_session_log(link);
    EXPECT_EQ(opened.ok(), c.followed) << c.name << ": " << (opened.ok() ? "" : opened.reason());
    struct stat st {};
    EXPECT_EQ(lstat(target.c_str(), &st) == 0, c.followed) << c.name << ": the link's target was made";
    if (!c.followed && !opened.ok()) {
      EXPECT_EQ(opened.reason(), "cannot open: a symbolic link of user " + std::to_string(c.link_uid) +
                                     " in a sticky directory that anyone may write, not followed");
    }
    host::close_session_log();
    std::filesystem::remove_all(sticky);
    std::filesystem::remove(target);
  }
}

// The same rule at every step of the path: a directory link planted in a sticky
// directory that anyone may write leads nowhere, and nothing is made where it points.
TEST_F(SessionLog, ADirectoryLinkPlantedInAStickyDirectoryByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's link needs root to be made";
  struct Case {
    const char* name;
    uid_t dir_uid;      // the sticky directory's owner; ~0: the test's own
    uid_t link_uid;     // the directory link's owner; ~0: the test's own
    std::string below;  // what follows the link in the path
    bool followed;
  };
  const Case table[] = {
      {"another user's directory link", own, other, "new.log", false},
      {"another user's directory link, deeper", own, other, "sub/../new.log", false},
      {"the user's own directory link", own, own, "new.log", true},
      {"the directory owner's directory link", dir_owner, dir_owner, "new.log", true},
  };
  for (const Case& c : table) {
    const std::string sticky = dir / "sticky";
    const std::string private_dir = dir / "private";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_TRUE(c.dir_uid == own || chown(sticky.c_str(), c.dir_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((private_dir + "/sub").c_str(), 0700), 0);
    const std::string link = sticky + "/dirlink";
    ASSERT_EQ(symlink(private_dir.c_str(), link.c_str()), 0);
    ASSERT_TRUE(c.link_uid == own || lchown(link.c_str(), c.link_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    const auto opened = host::open_session_log(link + "/" + c.below);
    EXPECT_EQ(opened.ok(), c.followed) << c.name << ": " << (opened.ok() ? "" : opened.reason());
    struct stat st {};
    EXPECT_EQ(lstat((private_dir + "/new.log").c_str(), &st) == 0, c.followed) << c.name << ": the log was made";
    if (!c.followed && !opened.ok()) {
      EXPECT_EQ(opened.reason(), "cannot open: a symbolic link of user " + std::to_string(c.link_uid) +
                                     " in a sticky directory that anyone may write, not followed (" + link + ")");
    }
    host::close_session_log();
    std::filesystem::remove_all(sticky);
    std::filesystem::remove_all(private_dir);
  }
}

// Walked by hand, the path still means what the system would make of it.
TEST_F(SessionLog, ThePathIsWalkedAsTheSystemWouldWalkIt) {
  ASSERT_EQ(mkdir((dir / "logs").c_str(), 0700), 0);
  ASSERT_EQ(symlink("logs", (dir / "here").c_str()), 0);
  ASSERT_EQ(symlink("../made.log", (dir / "logs/up").c_str()), 0);
  ASSERT_EQ(symlink("here/up", (dir / "chain").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (dir / "loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (dir / "loop2").c_str()), 0);
  struct Case {
    std::string path;
    std::string made;  // the file made, or the reason it was not
  };
  const Case table[] = {
      {dir / "here/../a.log", dir / "a.log"},
      {dir / "here/b.log", dir / "logs/b.log"},
      {dir / "chain", dir / "made.log"},  // a dangling link's target is made, as by the shell's >
      {dir / "loop1", "cannot open: Too many levels of symbolic links"},
      {dir / "loop1/c.log", "cannot open: Too many levels of symbolic links"},
      {dir / "a.log/d.log", "cannot open: Not a directory"},
  };
  for (const Case& c : table) {
    const auto opened = host::open_session_log(c.path);
    host::close_session_log();
    if (!c.made.starts_with("/")) {
      EXPECT_EQ(opened.ok() ? "opened" : opened.reason(), c.made) << c.path;
      continue;
    }
    EXPECT_TRUE(opened.ok()) << c.path << ": " << opened.reason();
    struct stat st {};
    EXPECT_TRUE(lstat(c.made.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.path << " made no " << c.made;
  }
}

// A name that is a descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N, >(...)) is that
// descriptor, a pipe too: /proc gives such a link the text "pipe:[N]", no path.
TEST_F(SessionLog, ANameOfADescriptorIsThatDescriptorAPipeToo) {
  for (const std::string name : {"/proc/self/fd/N", "/dev/fd/N", "/dev/stdout", "/proc/self/fd/1"}) {
    const auto outcome = kolven::testing::run_in_child([&](int report) {
      PipeScreen pipe;
      const int fd = pipe.write_end.get();
      std::string path = name;
      if (path.ends_with("/N")) path.replace(path.size() - 1, 1, std::to_string(fd));
      dup2(fd, STDOUT_FILENO);
      const auto opened = host::open_session_log(path);
      if (!opened.ok()) {
        kolven::testing::write_report(report, opened.reason());
        return;
      }
      const Fd nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
      host::ConsoleWriter out(nowhere.get(), host::ConsoleStream::output, nullptr);
      out.link(to_log);
      out.write(std::span<const char>("logged\n", 7));
      out.write_pending();
      kolven::testing::write_report(report, pipe.taken());
    });
    EXPECT_EQ(outcome.report, "logged\r\n") << name;
  }
}

// In a sticky directory that anyone may write (/tmp), a file or FIFO that is there is
// written only when it is the user's or the directory owner's, as the kernel's
// fs.protected_regular and fs.protected_fifos rules have it (switched off or not): no
// other user has the session written into a file of theirs, or read through a FIFO.
TEST_F(SessionLog, AFileOrFifoAnotherUserPlantedInAStickyDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  struct Case {
    const char* name;
    bool fifo;
    mode_t dir_mode;
    uid_t dir_uid;   // ~0: the test's own
    uid_t file_uid;  // ~0: the test's own
    bool opened;
  };
  const Case table[] = {
      {"another user's file in a sticky open directory", false, 01777, own, other, false},
      {"another user's FIFO there", true, 01777, own, other, false},
      {"another user's file where the directory is theirs", false, 01777, other, other, true},
      {"the directory owner's FIFO", true, 01777, dir_owner, dir_owner, true},
      {"the user's own file there", false, 01777, dir_owner, own, true},
      {"another user's file in an open directory without the sticky bit", false, 0777, own, other, true},
      {"another user's FIFO in a sticky directory others may not write", true, 01755, own, other, true},
  };
  for (const Case& c : table) {
    const std::string sticky = dir / "sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), c.dir_mode), 0);
    ASSERT_TRUE(c.dir_uid == own || chown(sticky.c_str(), c.dir_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    const std::string planted = sticky + "/sess.log";
    Fd reader;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
      reader = Fd(open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // its reader is there
    } else {
      std::ofstream(planted) << "theirs\n";
    }
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_TRUE(c.file_uid == own || chown(planted.c_str(), c.file_uid, static_cast<gid_t>(-1)) == 0) << c.name;
    const auto opened = host::open_session_log(planted);
    EXPECT_EQ(opened.ok(), c.opened) << c.name << ": " << (opened.ok() ? "" : opened.reason());
    if (!c.opened && !opened.ok()) {
      EXPECT_EQ(opened.reason(), std::string("cannot open: ") + (c.fifo ? "a FIFO" : "a file") + " of user " +
                                     std::to_string(c.file_uid) +
                                     " in a sticky directory that anyone may write, not opened");
    }
    host::close_session_log();
    reader.reset();
    std::filesystem::remove_all(sticky);
  }
}

// A FIFO whose reader never reads: once it is full, a write waits a moment for it and
// then gives it up, said once; the screen goes on, and nothing more waits on the log.
TEST_F(SessionLog, ALogThatTakesNothingStopsAfterAMomentAndTheScreenGoesOn) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  const auto outcome = kolven::testing::run_in_child([&](int report) {
    dup2(report, STDERR_FILENO);
    if (const auto opened = host::open_session_log(fifo, host::LogFormat::text); !opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.reason().c_str());
      return;
    }
    host::ConsoleWriter out(STDOUT_FILENO, host::ConsoleStream::output, nullptr);
    out.link(to_log);
    const std::string line(1000, 'x');
    for (int i = 0; i < 200; ++i) {  // more than any pipe holds
      out.write(std::span<const char>(line.data(), line.size()));
      out.write_pending();
    }
    out.write(std::span<const char>("end\n", 4));
    out.write_pending();
    host::close_session_log();  // what the end writes: no wait on a stopped log
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.output.ends_with("xxend\r\n")) << outcome.output.size() << " bytes on the screen";
  EXPECT_EQ(outcome.report, "kolven: log file " + fifo + ": cannot write: it takes nothing (the log stops here)\n");
  EXPECT_LT(outcome.seconds, 30) << "a hang limit only";
}

}  // namespace

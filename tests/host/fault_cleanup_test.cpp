// The files a fault handler removes: what was noted and is still ours, nothing else.
#include "platform/host/core/fault_cleanup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/session.h"

namespace {

using kolven::testing::TempDir;

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void make_file(const std::string& path) { close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class FaultCleanup : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& p : noted) host::forget_fault_removal(p);
  }
  // A file made empty, or a link to `target`.
  bool note(const std::string& path, const std::string& target = {}) {
    noted.push_back(path);
    return target.empty() ? host::note_for_fault_removal(path, host::MadeAs::file, "")
                          : host::note_for_fault_removal(path, host::MadeAs::link, target);
  }

  TempDir dir;
  std::vector<std::string> noted;
};

TEST_F(FaultCleanup, RemovesWhatWasNotedButNotWhatWasKept) {
  const std::string lock = dir / "LCK..pts_9";
  const std::string kept = dir / "LCK..pts_8";
  make_file(lock);
  make_file(kept);
  ASSERT_TRUE(note(lock));
  ASSERT_TRUE(note(kept));
  host::forget_fault_removal(kept);
  host::remove_files_at_fault();
  EXPECT_FALSE(exists(lock));
  EXPECT_TRUE(exists(kept)) << "kept for the ordinary removal";
}

// A link is removed only while it still points where this process made it point.
TEST_F(FaultCleanup, RemovesALinkOnlyWhileItIsOurs) {
  const std::string ours = dir / "ours";
  const std::string replaced = dir / "replaced";
  ASSERT_EQ(symlink("/dev/pts/77", ours.c_str()), 0);
  ASSERT_EQ(symlink("/dev/pts/78", replaced.c_str()), 0);
  ASSERT_TRUE(note(ours, "/dev/pts/77"));
  ASSERT_TRUE(note(replaced, "/dev/pts/7"));  // someone else's link by now
  host::remove_files_at_fault();
  EXPECT_FALSE(exists(ours));
  EXPECT_TRUE(exists(replaced));
}

// A socket is removed only while it is the one made: one made again at its path since
// (another session's, after this one's was replaced) is not, nor a file put there.
TEST_F(FaultCleanup, RemovesASocketOnlyWhileItIsTheOneMade) {
  const auto bound = [](const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool made = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(s);
    struct stat st {};
    return made && lstat(path.c_str(), &st) == 0 ? host::socket_identity(st.st_dev, st.st_ino) : std::string();
  };
  const std::string ours = dir / "ours";
  const std::string again = dir / "again";
  const std::string file = dir / "file";
  for (const std::string& p : {ours, again, file}) {
    const std::string made = bound(p);
    ASSERT_FALSE(made.empty()) << p;
    noted.push_back(p);
    ASSERT_TRUE(host::note_for_fault_removal(p, host::MadeAs::socket, made));
  }
  // Made while the first is there, so that it cannot take its inode.
  ASSERT_FALSE(bound(again + ".new").empty());
  ASSERT_EQ(rename((again + ".new").c_str(), again.c_str()), 0);
  unlink(file.c_str());
  make_file(file);
  host::remove_files_at_fault();
  EXPECT_FALSE(exists(ours));
  EXPECT_TRUE(exists(again)) << "a socket made there since is not ours";
  EXPECT_TRUE(exists(file)) << "nor a file put there";
}

// A lock file is removed only while it holds what this process wrote: one that another
// program took over meanwhile is theirs.
TEST_F(FaultCleanup, RemovesAFileOnlyWhileItHoldsWhatWasWritten) {
  const std::string ours = dir / "LCK..pts_9";
  const std::string taken = dir / "LCK..pts_8";
  const std::string line = "      4242\n";
  for (const std::string& p : {ours, taken}) {
    write_text(p, line);
    noted.push_back(p);
    ASSERT_TRUE(host::note_for_fault_removal(p, host::MadeAs::file, line));
  }
  write_text(taken, "      4343\n");
  host::remove_files_at_fault();
  EXPECT_FALSE(exists(ours));
  EXPECT_TRUE(exists(taken)) << "another program's lock by now";
}

// A fork dies of its own fault: it leaves alone what its parent noted.
TEST_F(FaultCleanup, AForkLeavesTheParentsFiles) {
  const std::string lock = dir / "LCK..pts_9";
  make_file(lock);
  ASSERT_TRUE(note(lock));
  const pid_t child = fork();
  if (child == 0) {
    host::remove_files_at_fault();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(exists(lock));
}

TEST_F(FaultCleanup, RefusesWhatItCannotHold) {
  EXPECT_FALSE(note(std::string(PATH_MAX, 'a'))) << "longer than a path may be";
  for (std::size_t i = 0; i < host::fault_cleanup_slots; ++i) {
    std::string name = "f";  // appended, not "f" + ...: GCC 12 warns falsely on that (-Wrestrict)
    name += std::to_string(i);
    ASSERT_TRUE(note(dir / name));
  }
  EXPECT_FALSE(note(dir / "one more")) << "every slot taken";
  host::forget_fault_removal(dir / "f0");
  EXPECT_TRUE(note(dir / "one more")) << "a kept slot is free again";
}

}  // namespace

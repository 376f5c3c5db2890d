// The path walk on its own: what a caller is given at the path's end, and a second look
// at the same end when what was there changed.
#include "platform/host/core/path_walk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/session.h"

namespace {

using kolven::testing::Fd;
using kolven::testing::TempDir;

struct Seen {
  std::string name;
  bool there = false;
  bool descriptor_named = false;
  mode_t type = 0;
};

// What each call of the caller's step saw; it asks for `looks` looks in all.
host::Result<std::vector<Seen>> walk(const std::string& path, int looks) {
  std::vector<Seen> seen;
  host::PathWalk walk(path, host::StickyLinks::refused);
  return walk.resolve<std::vector<Seen>>(
      [&](const host::PathWalk& at, host::PathEnd end) -> std::optional<host::Result<std::vector<Seen>>> {
        seen.push_back({at.name(), end.object.valid(), end.descriptor_named, end.st.st_mode & S_IFMT});
        if (static_cast<int>(seen.size()) < looks) return std::nullopt;
        return seen;
      });
}

TEST(PathWalk, WhatChangedMeanwhileIsLookedAtAgainUnderTheSameName) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  auto seen = walk(dir / "link", 3);
  ASSERT_TRUE(seen.ok()) << seen.reason();
  ASSERT_EQ(seen.value().size(), 3U);
  for (const Seen& s : seen.value()) {
    EXPECT_EQ(s.name, "file");
    EXPECT_TRUE(s.there);
    EXPECT_EQ(s.type, S_IFREG);
  }
  auto missing = walk(dir / "new", 2);
  ASSERT_TRUE(missing.ok()) << missing.reason();
  EXPECT_EQ(missing.value().back().name, "new");
  EXPECT_FALSE(missing.value().back().there) << "nothing there yet";
  const auto endless = walk(dir / "file", 1000);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.reason(), "cannot open: Too many levels of symbolic links") << "looks are bounded";
}

// /proc names a pipe's descriptor "pipe:[N]": no path, yet the name is that pipe.
TEST(PathWalk, ANameOfADescriptorLeadsToItsObject) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const Fd read_end(fds[0]);
  const Fd write_end(fds[1]);
  for (const std::string& path : {"/proc/self/fd/" + std::to_string(fds[1]), "/dev/fd/" + std::to_string(fds[1])}) {
    auto seen = walk(path, 1);
    ASSERT_TRUE(seen.ok()) << path << ": " << seen.reason();
    EXPECT_TRUE(seen.value().back().descriptor_named) << path;
    EXPECT_EQ(seen.value().back().type, S_IFIFO) << path;
  }
}

}  // namespace

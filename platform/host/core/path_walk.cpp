#include "platform/host/core/path_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/host/core/kernel_file.h"

namespace host {

namespace {

constexpr int look_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* protected_symlinks_switch = "/proc/sys/fs/protected_symlinks";

Descriptor open_directory(const char* path) {
  return Descriptor(retry_eintr([&] { return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
}

std::string working_directory() {
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string(".");
}

std::string joined(const std::string& dir, const std::string& name) {
  if (name == ".") return dir;
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

bool sticky_and_open(const struct stat& dir) { return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0; }

// Where the switch cannot be read, the rule holds: the safe form.
bool system_protects_symlinks() {
  const std::optional<std::string> value = read_kernel_file(protected_symlinks_switch);
  return !value || !value->starts_with('0');
}

// A link of /proc whose text names an object that has no path ("pipe:[4242]",
// "socket:[7]", "anon_inode:[eventfd]"): only the kernel can follow it.
bool names_a_descriptor(int link, const std::string& target) {
  struct statfs fs {};
  return !target.starts_with('/') && target.find(':') != std::string::npos && ::fstatfs(link, &fs) == 0 &&
         fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<std::string> link_text(int link) {
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

Failure planted_link(uid_t owner, const std::string& where) {
  return Failure{"cannot open: a symbolic link of user " + std::to_string(owner) +
                     " in a sticky directory that anyone may write, not followed" + where,
                 EACCES};
}

}  // namespace

bool LinkState::same_as(const LinkState& other) const {
  return dev == other.dev && ino == other.ino && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && target == other.target;
}

PathWalk::PathWalk(const std::string& path, StickyLinks rule)
    : sticky_refused_(rule == StickyLinks::refused || system_protects_symlinks()) {
  if (path.empty()) {
    broken_ = system_failure("cannot open", ENOENT);
    return;
  }
  const bool absolute = path.starts_with('/');
  dir_ = open_directory(absolute ? "/" : ".");
  if (!dir_) broken_ = system_failure("cannot open");
  dir_path_ = absolute ? "/" : working_directory();
  push_front(path, true);
}

// A path's components before those still ahead. One that ends in a directory ("x/",
// "x/..") gets a last "." so that what comes before it must be one.
void PathWalk::push_front(const std::string& path, bool named) {
  std::deque<Component> pieces;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (std::string piece = path.substr(at, end - at); !piece.empty() && piece != ".") {
      pieces.push_back({std::move(piece), false});
    }
    at = end + 1;
  }
  const bool ends_in_directory = pieces.empty() || path.ends_with('/') || path.ends_with("/.") || path == "." ||
                                 pieces.back().name == "..";
  if (ends_in_directory) pieces.push_back({".", false});
  else pieces.back().named = named;
  ahead_.insert(ahead_.begin(), pieces.begin(), pieces.end());
}

Result<void> PathWalk::to_last() {
  if (broken_) return *broken_;
  while (ahead_.size() > 1) {
    const Component c = ahead_.front();
    ahead_.pop_front();
    if (auto stepped = step(c); !stepped.ok()) return stepped;
  }
  if (ahead_.empty()) return {};  // there already: its last part is looked at again
  last_ = ahead_.front().name;
  last_named_ = ahead_.front().named;
  ahead_.clear();
  return {};
}

Result<PathEnd> PathWalk::to_end() {
  for (;;) {
    if (auto walked = to_last(); !walked.ok()) return walked.failure();
    PathEnd end{Descriptor(retry_eintr([&] { return ::openat(dir_.get(), last_.c_str(), look_flags); })), {}};
    if (!end.object) {
      if (errno == ENOENT) return end;
      return system_failure("cannot open");
    }
    if (::fstat(end.object.get(), &end.st) != 0) return system_failure("cannot open");
    if (!S_ISLNK(end.st.st_mode)) return end;
    if (const auto target = link_text(end.object.get()); target && names_a_descriptor(end.object.get(), *target)) {
      // The kernel follows it to the object itself, as open() of the name would.
      end.object.reset(retry_eintr([&] { return ::openat(dir_.get(), last_.c_str(), O_PATH | O_CLOEXEC); }));
      if (!end.object || ::fstat(end.object.get(), &end.st) != 0) return system_failure("cannot open");
      end.descriptor_named = true;
      return end;
    }
    if (auto followed = follow(end.object, end.st, last_, last_named_); !followed.ok()) return followed.failure();
  }
}

bool PathWalk::planted(uid_t owner) const {
  struct stat dir {};
  if (::fstat(dir_.get(), &dir) != 0) return true;  // unknown: the safe answer
  return sticky_and_open(dir) && owner != dir.st_uid && owner != ::geteuid();
}

std::string PathWalk::path() const { return joined(dir_path_, last_); }

Result<void> PathWalk::step(const Component& c) {
  if (c.name == ".") return {};
  if (c.name == "..") {
    Descriptor up(retry_eintr([&] { return ::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!up) return system_failure("cannot open");
    dir_ = std::move(up);
    const std::size_t cut = dir_path_.find_last_of('/');
    if (cut == std::string::npos || dir_path_.ends_with("..")) dir_path_ = joined(dir_path_, "..");
    else dir_path_.resize(cut == 0 ? 1 : cut);
    return {};
  }
  Descriptor next(retry_eintr([&] { return ::openat(dir_.get(), c.name.c_str(), look_flags); }));
  if (!next) return system_failure("cannot open");
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) return system_failure("cannot open");
  if (S_ISLNK(st.st_mode)) return follow(next, st, c.name, c.named);
  if (!S_ISDIR(st.st_mode)) return system_failure("cannot open", ENOTDIR);
  dir_ = std::move(next);
  dir_path_ = joined(dir_path_, c.name);
  return {};
}

Result<void> PathWalk::follow(const Descriptor& link, const struct stat& st, const std::string& name, bool named) {
  if (++links_ > max_links_followed) return system_failure("cannot open", ELOOP);
  const std::string where = joined(dir_path_, name);
  if (sticky_refused_ && planted(st.st_uid)) return planted_link(st.st_uid, named ? "" : " (" + printable(where) + ")");
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return system_failure("cannot open");
  if (static_cast<std::size_t>(n) >= target.size()) return system_failure("cannot open", ENAMETOOLONG);
  if (n == 0) return system_failure("cannot open", ENOENT);
  LinkState state{st.st_dev, st.st_ino, st.st_mtim, st.st_uid, std::string(target.data(), static_cast<std::size_t>(n)),
                  where};
  if (state.target.starts_with('/')) {
    dir_ = open_directory("/");
    if (!dir_) return system_failure("cannot open");
    dir_path_ = "/";
  }
  push_front(state.target, false);
  if (named) named_link_ = state;
  crossed_.push_back(std::move(state));
  return {};
}

Result<Descriptor> open_looked_at(const Descriptor& looked, int flags, std::string_view what) {
  const std::string through = "/proc/self/fd/" + std::to_string(looked.get());
  Descriptor fd(retry_eintr([&] { return ::open(through.c_str(), flags); }));
  if (!fd && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    return Failure{
        "cannot open: /proc is not mounted, and " + std::string(what) + " is opened only through what was looked at",
        ENOENT};
  }
  if (!fd) return system_failure("cannot open");
  return fd;
}

}  // namespace host

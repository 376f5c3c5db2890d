// A path walked one component at a time, each symbolic link on the way looked at
// before it is followed: what a path leads to is known, link by link, before anything
// with effects is opened, and the kernel follows no link of its own meanwhile.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"

namespace host {

// A symbolic link as it was found on the way.
struct LinkState {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  uid_t owner = 0;
  std::string target;
  std::string path;  // where it was met, every link before it resolved

  // The same link, naming the same: `path` aside.
  bool same_as(const LinkState& other) const;
};

// The kernel's own bound on the links one path may cross.
inline constexpr int max_links_followed = 40;

// The kernel's fs.protected_symlinks rule: in a sticky directory that anyone may write
// (/tmp), a link is followed only when its owner is the directory's or the user's.
enum class StickyLinks {
  refused,             // always, where the system has the rule switched off too
  as_the_system_does,  // as /proc/sys/fs/protected_symlinks says (refused when it cannot be read)
};

class PathWalk;

// What is at the path's end, once every link on the way (its own last part's too) was
// followed: an O_PATH descriptor of it and what fstat says of it; no descriptor where
// nothing is there yet (the walk's dir() would hold it as name()).
struct PathEnd {
  Descriptor object;
  struct stat st {};
  // name() is a link of /proc that names a descriptor: the object has no path of its
  // own, and is opened again only through `object`.
  bool descriptor_named = false;
};

// Opens with `flags` what the O_PATH descriptor `looked` looks at, through /proc: what
// was looked at is what is opened, whatever its path leads to by now. `what` names it
// in the error said where /proc is not mounted ("a device").
Result<Descriptor> open_looked_at(const Descriptor& looked, int flags, std::string_view what);

// What a caller does at the path's end (the walk there, and what it found): its
// result, or nothing when what is there changed meanwhile (a link planted, a file
// swapped) and is to be looked at again.
template <class T>
using AtPathEnd = std::function<std::optional<Result<T>>(const PathWalk& walk, PathEnd end)>;

class PathWalk {
 public:
  PathWalk(const std::string& path, StickyLinks rule);

  // Walks the whole path, each link judged before it is followed, and does `at_end`
  // there. A link of /proc that names a descriptor with no path ("pipe:[N]", as
  // /dev/stdout is when it is a pipe) leads to that descriptor's object.
  template <class T>
  Result<T> resolve(const AtPathEnd<T>& at_end) {
    for (int looks = 0; looks <= max_links_followed; ++looks) {
      auto end = to_end();
      if (!end.ok()) return end.failure();
      if (auto done = at_end(*this, end.take())) return std::move(*done);
    }
    return system_failure("cannot open", ELOOP);
  }

  int dir() const { return dir_.get(); }
  const std::string& name() const { return last_; }  // "." when the path ends in a directory
  // dir()/name() as a path, every link resolved.
  std::string path() const;
  // Every link followed, in order.
  const std::vector<LinkState>& crossed() const { return crossed_; }
  // The path's own last component, when that is a link.
  const std::optional<LinkState>& named_link() const { return named_link_; }
  // Whether a file of user `owner` in dir() is planted there by another: dir() is a
  // sticky directory that anyone may write (/tmp), and `owner` is neither its owner nor
  // the user. The kernel's fs.protected_* rules, where they are switched on.
  bool planted(uid_t owner) const;

 private:
  struct Component {
    std::string name;
    bool named = false;  // the last component of the path as given
  };
  // Goes through every component but the last, following the links met. Then dir()
  // holds name().
  Result<void> to_last();
  Result<PathEnd> to_end();
  void push_front(const std::string& path, bool named);
  Result<void> step(const Component& c);
  Result<void> follow(const Descriptor& link, const struct stat& st, const std::string& name, bool named);

  Descriptor dir_;
  std::string dir_path_;
  std::deque<Component> ahead_;
  std::string last_;
  bool last_named_ = false;
  bool sticky_refused_ = true;
  int links_ = 0;
  std::vector<LinkState> crossed_;
  std::optional<LinkState> named_link_;
  std::optional<Failure> broken_;  // from the start: no directory to walk from
};

}  // namespace host

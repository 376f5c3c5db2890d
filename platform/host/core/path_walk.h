// A path walked one component at a time, each symbolic link on the way looked at
// before it is followed: what a path leads to is known, link by link, before anything
// with effects is opened, and the kernel follows no link of its own meanwhile.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <deque>
#include <optional>
#include <string>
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

class PathWalk {
 public:
  PathWalk(const std::string& path, StickyLinks rule);

  // Goes through every component but the last, following the links met. Then dir()
  // holds name().
  Result<void> to_last();
  // The last component is the symbolic link `link` (an O_PATH descriptor of it, `st`
  // what fstat says of it): its target takes its place, when it may be followed.
  Result<void> follow_last(const Descriptor& link, const struct stat& st);

  int dir() const { return dir_.get(); }
  const std::string& name() const { return last_; }  // "." when the path ends in a directory
  // dir()/name() as a path, every link resolved.
  std::string path() const;
  // Every link followed, in order.
  const std::vector<LinkState>& crossed() const { return crossed_; }
  // The path's own last component, when that is a link.
  const std::optional<LinkState>& named_link() const { return named_link_; }

 private:
  struct Component {
    std::string name;
    bool named = false;  // the last component of the path as given
  };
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

// Paths on the host file system: a name with its links resolved, and the paths that
// this process makes for other programs to see (lock files, links to its ptys).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/fault_cleanup.h"

namespace host {

// Where the system puts the slaves of its pseudo-terminals.
inline constexpr std::string_view pty_slave_dir = "/dev/pts/";

// `path` with every symbolic link resolved, or empty when it names nothing.
std::string real_path(const std::string& path);

// A path this process made, removed again when the object goes, and by a fault
// handler should the process die first: only by the process that made it (not a fork),
// and only while it is still what was made (someone may have replaced it meanwhile).
class MadePath {
 public:
  MadePath() = default;
  // Takes charge of `path`, just made as `kind` with `made` (the file's text, the
  // link's target). `what` names it in a message: "lock file /run/lock/LCK..pts_3".
  // A file's descriptor `kept`, open for reading, is kept until the removal, which then
  // needs no descriptor of its own (there may be none left at the process's limit).
  // Make the path and call this under SignalsHeld.
  MadePath(std::string path, MadeAs kind, std::string made, std::string what, Descriptor kept = {});
  MadePath(MadePath&& other) noexcept;
  MadePath& operator=(MadePath&& other) noexcept;
  MadePath(const MadePath&) = delete;
  MadePath& operator=(const MadePath&) = delete;
  ~MadePath();

  const std::string& path() const { return path_; }

 private:
  void remove();

  std::string path_;
  MadeAs kind_ = MadeAs::file;
  std::string made_;
  std::string what_;
  Descriptor kept_;
  pid_t owner_ = 0;
};

}  // namespace host

// The socket that kolven --share unix:PATH listens on. PATH is walked as the session
// log's is (path_walk.h: a part at a time, no link of another user followed out of a
// sticky directory that anyone may write), and the socket is made in the last directory
// reached, mode 0600. A socket already there that nobody listens on is replaced: a
// session that ended without removing it (SIGKILL) left it. Anything else there is an
// error.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"

namespace host {

// The most connections waiting to be taken.
inline constexpr int share_backlog = 8;

struct SharedSocket {
  Descriptor listener;  // non-blocking
  Descriptor dir;       // the directory it is in (O_PATH)
  std::string name;     // its name there
  std::string path;     // dir/name, every link resolved: for the removal at a fault
  dev_t dev = 0;        // what was made, so that only that is removed
  ino_t ino = 0;
};

// The socket listening at `path`; else why not, in words that follow the path.
Result<SharedSocket> make_shared_socket(const std::string& path);

// Removes the socket's file while it is still the one made.
void remove_shared_socket(const SharedSocket& made);

}  // namespace host

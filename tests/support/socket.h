// Far ends on sockets that a test makes for itself: a Unix socket listening at a path of
// its own, as an emulator's serial port, and a wait for the program to connect.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/session.h"

namespace kolven::testing {

// A Unix socket that listens at `path` (made afresh); empty when it cannot be made.
inline Fd listen_at(const std::string& path) {
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  unlink(path.c_str());
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s.get(), 4) != 0) return Fd{};
  return s;
}

// The next connection to `listener` within `ms`; empty when none came.
inline Fd accept_within(const Fd& listener, int ms) {
  pollfd p{listener.get(), POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return Fd{};
  return Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace kolven::testing

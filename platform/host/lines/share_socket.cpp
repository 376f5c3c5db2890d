#include "platform/host/lines/share_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/path_walk.h"
#include "platform/host/lines/socket_line.h"

namespace host {

namespace {

// Only the user may connect: the socket's file is made 0600 whatever the umask.
constexpr mode_t socket_umask = 0177;

// bind() and connect() take a path, not a directory's descriptor: the directory reached
// is named through /proc, so that no link is followed on the way again.
std::string through(int dir, const std::string& name) { return "/proc/self/fd/" + std::to_string(dir) + "/" + name; }
constexpr const char* too_long = "its name is too long for a Unix socket";

Result<Descriptor> new_socket() {
  Descriptor s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return system_failure("cannot make a socket");
  // One made on a closed standard descriptor's number would be taken for the keyboard.
  if (s.get() <= STDERR_FILENO) s = Descriptor(::fcntl(s.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!s) return system_failure("cannot make a socket");
  return s;
}

// Whether the socket at `name` has a listener: a refused connection says it has none.
Result<bool> listened_to(int dir, const std::string& name) {
  auto address = unix_address(through(dir, name));
  if (!address.ok()) return Failure{too_long};
  auto probe = new_socket();
  if (!probe.ok()) return probe.failure();
  const SocketAddress& a = address.value();
  const int done = retry_eintr(
      [&] { return ::connect(probe.value().get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length); });
  if (done == 0 || errno == EAGAIN || errno == EINPROGRESS) return true;
  if (errno == ECONNREFUSED) return false;
  return system_failure("cannot tell whether a session listens there");
}

Result<void> bind_and_listen(int socket, int dir, const std::string& name) {
  auto address = unix_address(through(dir, name));
  if (!address.ok()) return Failure{too_long};
  const SocketAddress& a = address.value();
  const mode_t before = ::umask(socket_umask);
  const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
  const int error = errno;
  ::umask(before);
  if (bound != 0) return system_failure("cannot make the socket", error);
  if (::listen(socket, share_backlog) != 0) return system_failure("cannot listen");
  return {};
}

// The socket just made at the walk's end, with its directory kept for the removal.
Result<SharedSocket> kept(const PathWalk& walk, Descriptor listener) {
  SharedSocket made;
  made.listener = std::move(listener);
  struct stat st {};
  made.dir = Descriptor(::fcntl(walk.dir(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!made.dir || ::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    (void)::unlinkat(walk.dir(), walk.name().c_str(), 0);
    return system_failure("cannot keep its directory", error);
  }
  made.dev = st.st_dev;
  made.ino = st.st_ino;
  made.name = walk.name();
  made.path = walk.path();
  return made;
}

// Where nothing is there, the socket is made; a socket nobody listens on is removed
// and the end looked at again; anything else is an error.
std::optional<Result<SharedSocket>> make_at(const PathWalk& walk, const PathEnd& end, Descriptor& listener) {
  if (walk.name() == ".") return system_failure("cannot make the socket", EISDIR);
  if (end.object) {
    if (!S_ISSOCK(end.st.st_mode) || end.descriptor_named)
      return Failure{"is there and is not a socket: not replaced", EEXIST};
    if (walk.planted(end.st.st_uid)) {
      return Failure{"a socket of user " + std::to_string(end.st.st_uid) +
                         " in a sticky directory that anyone may write: not replaced",
                     EACCES};
    }
    auto listened = listened_to(walk.dir(), walk.name());
    if (!listened.ok()) return listened.failure();
    if (listened.value()) return Failure{"a session listens there already", EADDRINUSE};
    if (::unlinkat(walk.dir(), walk.name().c_str(), 0) != 0 && errno != ENOENT)
      return system_failure("cannot replace the socket nobody listens on");
    return std::nullopt;
  }
  if (auto bound = bind_and_listen(listener.get(), walk.dir(), walk.name()); !bound.ok()) {
    if (bound.failure().error == EADDRINUSE) return std::nullopt;  // made there meanwhile
    return bound.failure();
  }
  return kept(walk, std::move(listener));
}

}  // namespace

Result<SharedSocket> make_shared_socket(const std::string& path) {
  auto listener = new_socket();
  if (!listener.ok()) return listener.failure();
  Descriptor socket = listener.take();
  PathWalk walk(path, StickyLinks::refused);
  return walk.resolve<SharedSocket>([&](const PathWalk& at, PathEnd end) { return make_at(at, end, socket); });
}

void remove_shared_socket(const SharedSocket& made) {
  if (!made.dir) return;
  struct stat st {};
  if (::fstatat(made.dir.get(), made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) return;  // someone else's now
  (void)::unlinkat(made.dir.get(), made.name.c_str(), 0);
}

}  // namespace host

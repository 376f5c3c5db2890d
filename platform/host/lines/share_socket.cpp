#include "platform/host/lines/share_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/host/core/path_walk.h"
#include "platform/host/lines/socket_line.h"

namespace host {

namespace {

// Only the user may connect: the socket's file is made 0600 whatever the umask.
constexpr mode_t socket_umask = 0177;

// Each round follows a link, and the walk refuses more than its bound.
constexpr int making_rounds = max_links_followed + 1;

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

// What is at the walk's last part: nothing or a dead socket (removed): made now; a link:
// followed, and round again; else an error.
enum class Round { made, again };

Result<Round> make_in(PathWalk& walk, SharedSocket& made) {
  if (walk.name() == ".") return system_failure("cannot make the socket", EISDIR);
  struct stat st {};
  if (::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      const Descriptor link(::openat(walk.dir(), walk.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!link) return system_failure("cannot open");
      if (auto followed = walk.follow_last(link, st); !followed.ok()) return followed.failure();
      return Round::again;
    }
    if (!S_ISSOCK(st.st_mode)) return Failure{"is there and is not a socket: not replaced", EEXIST};
    auto listened = listened_to(walk.dir(), walk.name());
    if (!listened.ok()) return listened.failure();
    if (listened.value()) return Failure{"a session listens there already", EADDRINUSE};
    if (::unlinkat(walk.dir(), walk.name().c_str(), 0) != 0 && errno != ENOENT)
      return system_failure("cannot replace the socket nobody listens on");
  } else if (errno != ENOENT) {
    return system_failure("cannot open");
  }
  if (auto bound = bind_and_listen(made.listener.get(), walk.dir(), walk.name()); !bound.ok()) return bound.failure();
  if (::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_failure("cannot look");
  made.dev = st.st_dev;
  made.ino = st.st_ino;
  return Round::made;
}

}  // namespace

Result<SharedSocket> make_shared_socket(const std::string& path) {
  auto listener = new_socket();
  if (!listener.ok()) return listener.failure();
  SharedSocket made;
  made.listener = listener.take();
  PathWalk walk(path, StickyLinks::refused);
  for (int round = 0; round < making_rounds; ++round) {
    if (auto walked = walk.to_last(); !walked.ok()) return walked.failure();
    auto done = make_in(walk, made);
    if (!done.ok()) return done.failure();
    if (done.value() == Round::again) continue;
    made.dir = Descriptor(::fcntl(walk.dir(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!made.dir) {
      const int error = errno;
      (void)::unlinkat(walk.dir(), walk.name().c_str(), 0);
      return system_failure("cannot keep its directory", error);
    }
    made.name = walk.name();
    made.path = walk.path();
    return made;
  }
  return system_failure("cannot make the socket", ELOOP);
}

void remove_shared_socket(const SharedSocket& made) {
  if (!made.dir) return;
  struct stat st {};
  if (::fstatat(made.dir.get(), made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != made.dev || st.st_ino != made.ino) return;  // someone else's now
  (void)::unlinkat(made.dir.get(), made.name.c_str(), 0);
}

}  // namespace host

// Files that this process made for others to see (lock files, links to its ptys) and
// removes at exit, named once more in fixed storage: a fault handler may neither
// allocate nor trust the objects that own them, yet must not leave them behind.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>

namespace host {

// Room for every port's lock file and pty link, and the shared line's socket.
inline constexpr std::size_t fault_cleanup_slots = 9;

// What a path was made as.
enum class MadeAs {
  file,    // a regular file holding the text it was made with
  link,    // a symbolic link pointing where it was made to point
  socket,  // a Unix socket, `made` its identity as socket_identity() writes it
};

// The identity of a file that holds no text (a socket): its device and inode, as text.
std::string socket_identity(dev_t dev, ino_t ino);

// Whether `path` is still what this process made: a regular file holding exactly
// `made`, a symbolic link to `made`, or the socket whose identity is `made`. Someone
// may have replaced it meanwhile; then it is theirs. A file is read through `fd` when
// it is open on it (>= 0): that it is the same file is checked by its identity, and no
// descriptor is needed, which there may be none of at the process's limit.
// Async-signal-safe: open, fstat, lstat, read, pread, close and readlink on plain
// buffers only.
bool still_as_made(const char* path, MadeAs kind, const char* made, int fd = -1) noexcept;

// From now on a fault removes `path` while it is still as made (`kind`, `made`, the
// file's descriptor `fd` if the caller keeps one open meanwhile). Only the process that
// made the note removes it, not a fork. False when it cannot be noted (no free slot, a
// text longer than the system's longest path): the path is then left to the ordinary
// removal. Made under SignalsHeld, a path has no moment unnoted.
bool note_for_fault_removal(const std::string& path, MadeAs kind, const std::string& made, int fd = -1);

// `path` is about to be removed the ordinary way: a fault no longer touches it.
void forget_fault_removal(const std::string& path);

// Every signal waits while this lives: a fault signal sent between the making of a
// path (or a console setting) and its note finds it noted. Held only around system
// calls that return at once.
class SignalsHeld {
 public:
  SignalsHeld() noexcept;
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Removes what was noted. Async-signal-safe: reads the fixed storage, calls getpid,
// still_as_made() and unlink only.
void remove_files_at_fault() noexcept;

}  // namespace host

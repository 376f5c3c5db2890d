// Files that this process made for others to see (lock files, links to its ptys) and
// removes at exit, named once more in fixed storage: a fault handler may neither
// allocate nor trust the objects that own them, yet must not leave them behind.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Room for every port's lock file and pty link.
inline constexpr std::size_t fault_cleanup_slots = 8;

// What a path was made as.
enum class MadeAs {
  file,  // a regular file holding the text it was made with
  link,  // a symbolic link pointing where it was made to point
};

// Whether `path` is still what this process made: a regular file holding exactly
// `made`, or a symbolic link to `made`. Someone may have replaced it meanwhile; then
// it is theirs. Async-signal-safe: open, fstat, read, close and readlink on plain
// buffers only.
bool still_as_made(const char* path, MadeAs kind, const char* made) noexcept;

// From now on a fault removes `path` while it is still as made (`kind`, `made`). Only
// the process that made the note removes it, not a fork. False when it cannot be noted
// (no free slot, a text longer than the system's longest path): the path is then left
// to the ordinary removal.
bool note_for_fault_removal(const std::string& path, MadeAs kind, const std::string& made);

// `path` is about to be removed the ordinary way: a fault no longer touches it.
void forget_fault_removal(const std::string& path);

// Removes what was noted. Async-signal-safe: reads the fixed storage, calls getpid,
// still_as_made() and unlink only.
void remove_files_at_fault() noexcept;

}  // namespace host

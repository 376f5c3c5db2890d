// Files that this process made for others to see (lock files, links to its ptys) and
// removes at exit, named once more in fixed storage: a fault handler may neither
// allocate nor trust the objects that own them, yet must not leave them behind.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Room for every port's lock file and pty link.
inline constexpr std::size_t fault_cleanup_slots = 8;

// From now on a fault removes `path`; with a `link_target`, only while `path` is still a
// symbolic link to it (someone may have replaced it meanwhile). Only the process that
// made the note removes it, not a fork. False when it cannot be noted (no free slot, a
// path longer than the system allows): the path is then left to the ordinary removal.
bool remove_at_fault(const std::string& path, const std::string& link_target = {});

// `path` is about to be removed the ordinary way: a fault no longer touches it.
void keep_at_fault(const std::string& path);

// Removes what was noted. Async-signal-safe: reads the fixed storage, calls getpid,
// readlink and unlink only.
void remove_files_at_fault() noexcept;

}  // namespace host

// What a line's device path leads to, judged before anything with effects opens it: the
// one rule for every open of a path or link the user named, the first, each try of
// --wait and each return of a lost line (open_device() in serial_line.h goes through it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"
#include "platform/host/core/path_walk.h"

namespace host {

struct MajorRange {
  unsigned first;
  unsigned last;
};
// The Unix98 pty slaves.
inline constexpr MajorRange pty_slave_majors{136, 143};
// The pty multiplexer, whichever node opened it (/dev/ptmx, /dev/pts/ptmx): each of its
// descriptors is a pty's master.
inline constexpr unsigned pty_multiplexer_major = 5;
inline constexpr unsigned pty_multiplexer_minor = 2;

// Whether the character device `device` is a terminal: its sysfs class (under
// `sysfs`) is tty or, where sysfs does not say, its major is a tty driver's. Opening
// anything else may have effects of its own (a watchdog, a tape that rewinds).
bool is_terminal_device(dev_t device, const std::string& sysfs = "/sys");

// What a path names, every link on the way followed by hand and none by the kernel.
struct ResolvedPath {
  Descriptor object;  // O_PATH: the very object that is judged and then opened
  struct stat st {};
  std::string real_path;                // its path, links resolved
  std::vector<LinkState> crossed;       // every link followed on the way
  std::optional<LinkState> named_link;  // the path's own last component, when a link
};

// Resolves `path` without side effects. Links in a sticky directory that anyone may
// write are judged as the kernel's fs.protected_symlinks does, where it is switched on.
Result<ResolvedPath> resolve_device_path(const std::string& path);

// The device that /proc/<pid>/stat's tty_nr field names (the kernel's own encoding).
dev_t tty_nr_device(unsigned long tty_nr);

// The terminals this process runs on: its controlling terminal and those of its
// standard input, output and error.
std::vector<dev_t> own_terminals();

// Whether what `path` led to may be opened as a line by `user`, `own` being the
// program's own terminals: a terminal device; never /dev/tty, /dev/console, /dev/ptmx,
// a virtual console (/dev/tty0 to /dev/tty63) or one of `own`; and where the way
// crossed a link owned by neither root nor `user`, a terminal of that link's owner
// only. The failure says which rule refused.
Result<void> judge_terminal(const std::string& path, const ResolvedPath& what, std::span<const dev_t> own, uid_t user,
                            const std::string& sysfs = "/sys");

// Whether `path` leads, through no symbolic link, to /dev/tty, /dev/console, /dev/ptmx,
// a virtual console or one of the program's own terminals (by device number): such a
// path can never become a line, where a link may yet be pointed at one. Nothing is
// opened.
bool names_own_console(const std::string& path);

// Opens for reading and writing the object `what` holds (through /proc/self/fd), not
// what its path names by now, and checks that it is still that device.
Result<Descriptor> open_resolved(const ResolvedPath& what);

}  // namespace host

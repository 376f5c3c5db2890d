// The UUCP lock file that other terminal programs check before they open a serial
// device: LCK.. and the device path below /dev with '/' as '_', holding the owner's
// PID right-aligned in 10 characters and a newline.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/core/failure.h"
#include "platform/host/lines/made_path.h"

namespace host {

// The system's lock directories, in the order they are tried.
inline constexpr std::array<std::string_view, 2> system_lock_dirs = {"/run/lock", "/var/lock"};

// Where lock files go: $KOLVEN_LOCK_DIR when set (tests point it at a directory of
// their own), else the first of `system_dirs` that exists and is writable. Empty when
// there is none: the port is then used without a lock file, since the flock on the
// device still keeps the programs that honour it away.
std::string lock_directory(std::span<const std::string_view> system_dirs = system_lock_dirs);

// "LCK..pts_3" for /dev/pts/3. Symbolic links are resolved first, so that a
// /dev/serial/by-id link locks the device that other programs open by its own name.
std::string lock_name(const std::string& device_path);

// "LCK..ttyUSB0" for the device `name` below /dev ("ttyUSB0", "pts/3").
std::string lock_file_name(std::string_view name);

// Who holds a lock file, read without taking it: nothing when there is none at `path`;
// else its process number (0 when it holds none, or is no regular file) and whether
// that process still runs.
struct LockHolder {
  pid_t pid = 0;
  bool alive = false;
};
std::optional<LockHolder> lock_holder(const std::string& path);

// Takes the lock for `device_path` in lock_directory(system_dirs): made, it is removed
// again as a MadePath. A lock whose process is gone is taken over; one held by a live
// process is refused with its PID. An empty MadePath when there is no lock directory,
// said once in the process's life.
Result<MadePath> take_lock(const std::string& device_path,
                           std::span<const std::string_view> system_dirs = system_lock_dirs);

}  // namespace host

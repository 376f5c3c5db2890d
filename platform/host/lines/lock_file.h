// The UUCP lock file that other terminal programs check before they open a serial
// device: LCK.. and the device's name below /dev with '/' as '_', holding the owner's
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

// The kernel's name for the character device `device` ("ttyS1", "pts/3"): what
// `sysfs`/dev/char/MAJ:MIN leads to, else a pty slave's by its number; empty when
// neither says. Every node of a device has this one name.
std::string kernel_device_name(dev_t device, const std::string& sysfs = "/sys");

// The lock file's name for `device`, reached at `real_path`: "LCK..ttyS1" whatever node
// or link led there, so that a second node made for the same device meets the same
// lock, and so do programs that lock it by its usual name. Only a device the kernel
// does not name is named by its path below /dev.
std::string lock_name(dev_t device, const std::string& real_path, const std::string& sysfs = "/sys");

// The same for whatever `device_path` leads to now.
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

// Takes the lock for `device`, reached at `real_path`, in lock_directory(system_dirs):
// made, it is removed again as a MadePath. A lock whose process is gone is taken over;
// one held by a live process is refused with its PID. An empty MadePath when there is
// no lock directory, said once in the process's life.
Result<MadePath> take_lock(dev_t device, const std::string& real_path,
                           std::span<const std::string_view> system_dirs = system_lock_dirs);

// The same for whatever `device_path` leads to now.
Result<MadePath> take_lock(const std::string& device_path,
                           std::span<const std::string_view> system_dirs = system_lock_dirs);

}  // namespace host

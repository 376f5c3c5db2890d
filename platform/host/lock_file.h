// The UUCP lock file that other terminal programs check before they open a serial
// device: LCK.. and the device path below /dev with '/' as '_', holding the owner's
// PID right-aligned in 10 characters and a newline.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/host/failure.h"

namespace host {

// Where lock files go: $KOLVEN_LOCK_DIR when set (tests point it at a directory of
// their own), else the first of /run/lock and /var/lock that exists and is writable.
// Empty when there is none: the port is then used without a lock file, since the
// flock on the device still keeps the programs that honour it away.
std::string lock_directory();

// "LCK..pts_3" for /dev/pts/3. Symbolic links are resolved first, so that a
// /dev/serial/by-id link locks the device that other programs open by its own name.
std::string lock_name(const std::string& device_path);

class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Takes the lock for `device_path` in lock_directory(). A lock whose process is gone
  // is taken over; one held by a live process is refused with its PID. An empty
  // LockFile when there is no lock directory.
  static Result<LockFile> take(const std::string& device_path);

  const std::string& path() const { return path_; }

 private:
  LockFile(std::string path, pid_t owner) : path_(std::move(path)), owner_(owner) {}
  void release();

  std::string path_;
  pid_t owner_ = 0;  // only the process that wrote the lock removes it, not a fork
};

}  // namespace host

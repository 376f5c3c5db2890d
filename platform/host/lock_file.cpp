/*
 * Claims a device by creating a file that holds this process's PID, and removes it when the
 * LockFile goes. take() picks directory and name, then relies on O_EXCL so that only one process
 * can create the file; one left by a dead process is removed and the creation tried again. A move
 * empties the source, so the file has one owning object at a time.
 */
#include "platform/host/lock_file.h"

#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/host/descriptor.h"
#include "platform/host/fault_cleanup.h"

namespace host {

namespace {

constexpr std::array<const char*, 2> system_lock_dirs = {"/run/lock", "/var/lock"};
constexpr int take_attempts = 3;  // a stale lock removed, and someone else is quicker

bool usable_directory(const char* dir) {
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK) == 0;
}

// The PID in a lock file, 0 when it holds none.
pid_t holder_of(const std::string& path) {
  const Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!fd) return 0;
  std::array<char, 32> text{};
  // One byte is left unread so that the zero-filled buffer still ends in a zero for strtol().
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), text.data(), text.size() - 1); });
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text.data(), &end, 10);
  return (end != text.data() && pid > 0) ? static_cast<pid_t>(pid) : 0;
}

// Signal 0 only tests for the process; EPERM means it exists but may not be signalled by this
// user.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string lock_directory() {
  if (const char* dir = std::getenv("KOLVEN_LOCK_DIR"); dir != nullptr && *dir != '\0') return dir;
  for (const char* dir : system_lock_dirs) {
    if (usable_directory(dir)) return dir;
  }
  return {};
}

std::string lock_name(const std::string& device_path) {
  std::string device = device_path;
  // Links are resolved so that different names of a device lead to one lock: a by-id link to
  // /dev/ttyUSB0 gives LCK..ttyUSB0, and /dev/pts/3 gives LCK..pts_3. A path that does not resolve
  // is used as given.
  if (char* real = ::realpath(device_path.c_str(), nullptr)) {
    device = real;
    std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's allocation
  }
  const std::string dev = "/dev/";
  if (device.starts_with(dev)) device.erase(0, dev.size());
  else if (device.starts_with("/")) device.erase(0, 1);
  for (char& c : device) {
    if (c == '/') c = '_';
  }
  return "LCK.." + device;
}

Result<LockFile> LockFile::take(const std::string& device_path) {
  const std::string dir = lock_directory();
  // Without a directory the call still succeeds, with an empty LockFile that removes nothing.
  if (dir.empty()) return LockFile{};
  const std::string path = dir + "/" + lock_name(device_path);
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    Descriptor fd(retry_eintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    }));
    if (fd) {
      // Made before the write, so that a failed write removes the file again on return.
      LockFile lock(path, ::getpid());
      remove_at_fault(path);
      std::array<char, 16> text{};
      const int len = std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(::getpid()));
      const auto size = static_cast<std::size_t>(len);
      if (retry_eintr([&] { return ::write(fd.get(), text.data(), size); }) != len) {
        return system_failure("cannot write lock file " + path);
      }
      return lock;
    }
    if (errno != EEXIST) return system_failure("cannot create lock file " + path);
    const pid_t holder = holder_of(path);
    // An empty file may be one that another process has just created and not yet filled, so it is
    // refused, not removed.
    if (holder == 0) return Failure{"lock file " + path + " holds no process number"};
    if (alive(holder)) {
      return Failure{"in use by process " + std::to_string(holder) + " (lock file " + path + ")"};
    }
    // The process that wrote it is gone: a stale lock.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return system_failure("cannot remove stale lock file " + path);
    }
  }
  return Failure{"lock file " + path + " keeps coming back"};
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)), owner_(std::exchange(other.owner_, 0)) {
  other.path_.clear();
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    owner_ = std::exchange(other.owner_, 0);
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  // A forked child inherits the object but has another PID, so its copy leaves the parent's file
  // in place.
  if (!path_.empty() && owner_ == ::getpid()) {
    keep_at_fault(path_);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "kolven: cannot remove lock file %s: %s\n", path_.c_str(), std::strerror(errno));
    }
  }
  path_.clear();
  owner_ = 0;
}

}  // namespace host

#include "platform/host/lines/lock_file.h"

#include <fcntl.h>
#include <climits>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/host/core/descriptor.h"
#include "platform/host/console/messages.h"
#include "platform/host/lines/device_users.h"
#include "platform/host/lines/terminal_path.h"

namespace host {

namespace {

constexpr int take_attempts = 3;  // a stale lock removed, and someone else is quicker
constexpr std::string_view dev_dir = "/dev/";
// The Unix98 pty slaves' major, whose minor is the number devpts names a slave by.
constexpr unsigned pty_slave_major = pty_slave_majors.first;
constexpr std::string_view pty_slave_names = "pts/";

bool usable_directory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

// Without a lock file other terminal programs do not see that the device is taken.
void say_no_lock_directory(std::span<const std::string_view> system_dirs) {
  static bool said = false;
  if (std::exchange(said, true)) return;
  std::string dirs;
  for (const std::string_view dir : system_dirs) dirs += (dirs.empty() ? "" : " and ") + std::string(dir);
  say("serial devices are taken without a UUCP lock file: " + dirs +
      " cannot be written (KOLVEN_LOCK_DIR may name another directory)");
}

// What a lock file says about its holder.
struct Holder {
  pid_t pid = 0;      // 0: no process number in it
  bool gone = false;  // removed meanwhile: its holder has just let go
};

// The first field of a lock file: blanks, then decimal digits ended by a newline or a
// blank (some programs put their name after it). 0 for anything else, or for a number
// that is no process number (0, or more than pid_t holds).
pid_t parse_lock_pid(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos) return 0;
  long long pid = 0;
  const std::size_t digits = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    pid = pid * 10 + (text[at] - '0');
    if (pid > std::numeric_limits<pid_t>::max()) return 0;
  }
  if (at == digits || at == text.size()) return 0;
  if (text[at] != '\n' && text[at] != ' ' && text[at] != '\t') return 0;
  return static_cast<pid_t>(pid);
}

// Opened without following a link and without blocking, and looked at before it is
// read: /run/lock is writable by others, and a FIFO planted there would block the
// open() for good. A failure: the file is not one to read or take over.
Result<Holder> holder_of(const std::string& path) {
  const Descriptor fd(
      retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); }));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) != 0) return system_failure("cannot look at lock file " + path);
  // ELOOP: a symbolic link; ENXIO: a socket.
  if ((!fd && (errno == ELOOP || errno == ENXIO)) || (fd && !S_ISREG(st.st_mode))) {
    return Failure{"lock file " + path + " is not a regular file; remove it if no program uses the device"};
  }
  if (!fd && errno == ENOENT) return Holder{0, true};
  if (!fd) return system_failure("cannot read lock file " + path);
  std::array<char, 64> text{};
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), text.data(), text.size()); });
  if (n < 0) return system_failure("cannot read lock file " + path);
  return Holder{parse_lock_pid(std::string_view(text.data(), static_cast<std::size_t>(n)))};
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A new lock file at `path` holding this process's number, noted for removal at a
// fault before any signal can come. Its descriptor stays open for the removal. The
// failure's error is EEXIST when there is one already.
Result<MadePath> make_lock(const std::string& path) {
  std::array<char, 16> text{};
  const int len = std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(::getpid()));
  const auto size = static_cast<std::size_t>(len);
  const SignalsHeld held;
  Descriptor fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644); }));
  if (!fd) return system_failure("cannot create lock file " + path);
  if (retry_eintr([&] { return ::write(fd.get(), text.data(), size); }) != len) {
    Failure failed = system_failure("cannot write lock file " + path);
    ::unlink(path.c_str());
    return failed;
  }
  return MadePath(path, MadeAs::file, std::string(text.data(), size), "lock file " + path, std::move(fd));
}

}  // namespace

std::string lock_directory(std::span<const std::string_view> system_dirs) {
  if (const char* dir = std::getenv("KOLVEN_LOCK_DIR"); dir != nullptr && *dir != '\0') return dir;
  for (const std::string_view dir : system_dirs) {
    if (usable_directory(std::string(dir))) return std::string(dir);
  }
  return {};
}

std::string lock_file_name(std::string_view name) {
  std::string device(name);
  for (char& c : device) {
    if (c == '/') c = '_';
  }
  return "LCK.." + device;
}

std::string kernel_device_name(dev_t device, const std::string& sysfs) {
  const std::string entry = sysfs + "/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::array<char, PATH_MAX> found{};
  const ssize_t n = ::readlink(entry.c_str(), found.data(), found.size());
  if (n > 0 && static_cast<std::size_t>(n) < found.size()) {
    const std::string_view target(found.data(), static_cast<std::size_t>(n));
    std::string name(target.substr(target.rfind('/') + 1));
    std::ranges::replace(name, '!', '/');  // sysfs writes a '/' in a device's name so
    if (!name.empty() && name != "." && name != "..") return name;
  }
  // devpts slaves have no sysfs entry on every kernel.
  if (major(device) == pty_slave_major) return std::string(pty_slave_names) + std::to_string(minor(device));
  return {};
}

std::string lock_name(dev_t device, const std::string& real_path, const std::string& sysfs) {
  if (std::string name = kernel_device_name(device, sysfs); !name.empty()) return lock_file_name(name);
  std::string below_dev = real_path;
  if (below_dev.starts_with(dev_dir)) below_dev.erase(0, dev_dir.size());
  else if (below_dev.starts_with("/")) below_dev.erase(0, 1);
  return lock_file_name(below_dev);
}

std::string lock_name(const std::string& device_path) {
  std::string device = real_path(device_path);
  if (device.empty()) device = device_path;
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) st.st_rdev = 0;
  return lock_name(st.st_rdev, device);
}

std::optional<LockHolder> lock_holder(const std::string& path) {
  auto found = holder_of(path);
  if (!found.ok()) return LockHolder{};  // there, but not a lock file that names anyone
  if (found.value().gone) return std::nullopt;
  const pid_t pid = found.value().pid;
  return LockHolder{pid, pid != 0 && alive(pid)};
}

Result<MadePath> take_lock(dev_t device, const std::string& real_path, std::span<const std::string_view> system_dirs) {
  const std::string dir = lock_directory(system_dirs);
  if (dir.empty()) {
    say_no_lock_directory(system_dirs);
    return MadePath{};
  }
  const std::string path = dir + "/" + lock_name(device, real_path);
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    auto made = make_lock(path);
    if (made.ok()) return made;
    if (made.failure().error != EEXIST) return made.failure();
    auto found = holder_of(path);
    if (!found.ok()) return found.failure();
    const Holder holder = found.value();
    if (holder.gone) continue;
    if (holder.pid == 0) {
      return Failure{"lock file " + path + " holds no process number; remove it if no program uses the device"};
    }
    if (alive(holder.pid)) {
      return Failure{in_use_by(holder.pid, "lock file " + path)};
    }
    // The process that wrote it is gone: a stale lock.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return system_failure("cannot remove stale lock file " + path);
    }
  }
  return Failure{"lock file " + path + " keeps coming back"};
}

Result<MadePath> take_lock(const std::string& device_path, std::span<const std::string_view> system_dirs) {
  struct stat st {};
  if (::stat(device_path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) st.st_rdev = 0;
  std::string device = real_path(device_path);
  return take_lock(st.st_rdev, device.empty() ? device_path : device, system_dirs);
}

}  // namespace host

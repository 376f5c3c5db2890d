#include "platform/host/lines/terminal_path.h"

#include <fcntl.h>
#include <climits>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/host/core/kernel_file.h"

namespace host {

namespace {

// Where sysfs does not say: the majors of the tty drivers that name a serial line or a
// pty (not /dev/tty, /dev/console and /dev/ptmx, major 5).
constexpr std::array<MajorRange, 7> tty_majors = {{
    {3, 3},  // BSD pty slaves
    {4, 4},  // ttyS
    pty_slave_majors,
    {166, 166},  // ttyACM
    {188, 188},  // ttyUSB
    {204, 204},  // low-density serial ports (ttyAMA, ttySAC...)
    {229, 229},  // hypervisor consoles
}};
constexpr std::string_view tty_class = "/class/tty";

// Major 5: the program's own terminal, the system console and the pty multiplexer,
// whatever their path.
constexpr unsigned console_major = pty_multiplexer_major;
constexpr unsigned controlling_tty_minor = 0;  // /dev/tty
constexpr unsigned system_console_minor = 1;   // /dev/console

// Major 4 below the serial ports: the virtual consoles, /dev/tty0 (the one in front)
// and /dev/tty1 to /dev/tty63. Taking one would read what is typed at the machine.
constexpr unsigned virtual_console_major = 4;
constexpr unsigned last_virtual_console_minor = 63;

constexpr std::array<int, 3> standard_descriptors = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
constexpr int tty_nr_field = 7;  // of /proc/<pid>/stat, counted from 1

// The controlling terminal from /proc/self/stat, or 0 when there is none. Its second
// field, the command's name in parentheses, may hold spaces and parentheses itself.
unsigned long controlling_tty_nr() {
  const std::string stat = read_kernel_file("/proc/self/stat").value_or("");
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < tty_nr_field; ++field) fields >> skipped;
  unsigned long tty_nr = 0;
  fields >> tty_nr;
  return fields ? tty_nr : 0;
}

std::optional<Failure> console_device(dev_t device, const std::string& subject) {
  if (major(device) == virtual_console_major && minor(device) <= last_virtual_console_minor) {
    return Failure{subject + " is a virtual console"};
  }
  if (major(device) != console_major) return std::nullopt;
  switch (minor(device)) {
    case controlling_tty_minor: return Failure{subject + " is the terminal kolven runs on"};
    case system_console_minor: return Failure{subject + " is the system console"};
    case pty_multiplexer_minor:
      return Failure{subject +
                     " is the pseudo-terminal multiplexer, not a line (pty makes a terminal for another program)"};
    default: return std::nullopt;
  }
}

}  // namespace

bool is_terminal_device(dev_t device, const std::string& sysfs) {
  const std::string subsystem = sysfs + "/dev/char/" + std::to_string(major(device)) + ":" +
                                std::to_string(minor(device)) + "/subsystem";
  std::array<char, PATH_MAX> found{};
  if (const ssize_t n = ::readlink(subsystem.c_str(), found.data(), found.size()); n > 0) {
    return std::string_view(found.data(), static_cast<std::size_t>(n)).ends_with(tty_class);
  }
  const unsigned m = major(device);
  for (const MajorRange& r : tty_majors) {
    if (m >= r.first && m <= r.last) return true;
  }
  return false;
}

Result<ResolvedPath> resolve_device_path(const std::string& path) {
  PathWalk walk(path, StickyLinks::as_the_system_does);
  return walk.resolve<ResolvedPath>([](const PathWalk& at, PathEnd end) -> std::optional<Result<ResolvedPath>> {
    if (!end.object) return system_failure("cannot open", ENOENT);
    return ResolvedPath{std::move(end.object), end.st, at.path(), at.crossed(), at.named_link()};
  });
}

dev_t tty_nr_device(unsigned long tty_nr) {
  constexpr unsigned long low_minor = 0xFF;
  constexpr unsigned long major_bits = 0xFFF;
  constexpr unsigned long high_minor = 0xFFF00;
  return makedev((tty_nr >> 8) & major_bits, (tty_nr & low_minor) | ((tty_nr >> 12) & high_minor));
}

std::vector<dev_t> own_terminals() {
  std::vector<dev_t> own;
  for (const int fd : standard_descriptors) {
    struct stat st {};
    if (::isatty(fd) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) own.push_back(st.st_rdev);
  }
  if (const unsigned long tty_nr = controlling_tty_nr(); tty_nr != 0) own.push_back(tty_nr_device(tty_nr));
  return own;
}

Result<void> judge_terminal(const std::string& path, const ResolvedPath& what, std::span<const dev_t> own, uid_t user,
                            const std::string& sysfs) {
  const struct stat& st = what.st;
  const std::string subject = what.real_path == path ? "it" : printable(what.real_path);
  if (!S_ISCHR(st.st_mode)) return Failure{subject + " is not a terminal device"};
  if (auto refused = console_device(st.st_rdev, subject)) return *refused;
  if (!is_terminal_device(st.st_rdev, sysfs)) return Failure{subject + " is not a terminal device"};
  for (const dev_t mine : own) {
    if (st.st_rdev == mine) return Failure{subject + " is the terminal kolven runs on"};
  }
  // A link made by someone else leads only to that someone's terminals: else whoever
  // may re-point it picks which of the user's (or a third user's) terminals is read.
  for (const LinkState& link : what.crossed) {
    if (link.owner != 0 && link.owner != user && st.st_uid != link.owner) {
      return Failure{subject + " is another user's terminal (uid " + std::to_string(st.st_uid) + ")"};
    }
  }
  return {};
}

bool names_own_console(const std::string& path) {
  auto resolved = resolve_device_path(path);
  if (!resolved.ok()) return false;
  const ResolvedPath& what = resolved.value();
  if (!what.crossed.empty() || !S_ISCHR(what.st.st_mode)) return false;
  if (console_device(what.st.st_rdev, path)) return true;
  const std::vector<dev_t> own = own_terminals();
  return std::ranges::find(own, what.st.st_rdev) != own.end();
}

Result<Descriptor> open_resolved(const ResolvedPath& what) {
  auto reopened = open_looked_at(what.object, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, "a device");
  if (!reopened.ok()) return reopened;
  Descriptor fd = reopened.take();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return system_failure("cannot look at the device");
  if (!S_ISCHR(opened.st_mode) || opened.st_rdev != what.st.st_rdev || opened.st_ino != what.st.st_ino ||
      opened.st_dev != what.st.st_dev) {
    return Failure{"changed while it was being opened"};
  }
  return fd;
}

}  // namespace host

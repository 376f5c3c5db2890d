#include "platform/host/lines/serial_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"
#include "platform/host/lines/made_path.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// A serial port's tty device may hang below devices of the kernel's serial core (its
// "port" and "ctrl" drivers); the driver a user knows is the first one above them.
constexpr std::string_view serial_core_bus = "/bus/serial-base/";
constexpr int driver_search_depth = 8;
// A serial core port's UART type, 0 where no UART was found (the legacy ttyS ports
// that the 8250 driver makes whether or not there is hardware behind them).
constexpr std::string_view no_uart = "0";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// readlink() adds no terminating zero, so the length comes from n. A result that fills the buffer
// may have been cut off and counts as no link, as does a path that is not a link.
std::string link_text(const std::string& path) {
  std::array<char, PATH_MAX> text{};
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  return n > 0 && static_cast<std::size_t>(n) < text.size() ? std::string(text.data(), static_cast<std::size_t>(n))
                                                            : std::string();
}

bool is_character_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A small sysfs attribute, without its line end; empty when there is none. sysfs
// files are the kernel's: reading one opens no device.
std::string attribute(const std::string& path) {
  const Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  constexpr std::size_t longest = 64;
  std::array<char, longest> text{};
  const ssize_t n = retry_eintr([&] { return ::read(fd.get(), text.data(), text.size()); });
  std::string value = n > 0 ? std::string(text.data(), static_cast<std::size_t>(n)) : std::string();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '/';
  path += name;
  return path;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The driver of tty `name`'s device, from the device up past the serial core's own.
std::string driver_of(const std::string& tty_dir) {
  // The climb starts from the resolved path, because cutting off the last component only reaches
  // the parent device when no link is left in it.
  std::string dir = real_path(tty_dir + "/device");
  for (int depth = 0; !dir.empty() && depth < driver_search_depth; ++depth) {
    const std::string driver = link_text(dir + "/driver");
    // A link text ending in /bus/serial-base/drivers/port is passed over and the parent is tried;
    // one ending in /bus/usb-serial/drivers/ftdi_sio gives ftdi_sio.
    if (!driver.empty() && driver.find(serial_core_bus) == std::string::npos) return base_name(driver);
    // Cutting /sys leaves an empty string, which ends the loop; a path without a slash would stay
    // as it is, and the depth limit ends that.
    dir = dir.substr(0, dir.rfind('/'));
  }
  return {};
}

// Names in the order a person counts them: ttyS2 before ttyS10.
bool counted_before(const std::string& a, const std::string& b) {
  // ttyS10 becomes (ttyS, 2, 10) and ttyS2 becomes (ttyS, 1, 2), so the shorter number sorts
  // first. Numbers stay text, so a long one cannot overflow; a name of digits alone has an empty
  // prefix, since npos + 1 is 0.
  const auto split = [](const std::string& s) {
    const std::size_t digits = s.find_last_not_of("0123456789") + 1;
    const std::string number = s.substr(digits);
    return std::make_tuple(s.substr(0, digits), number.size(), number);
  };
  return split(a) < split(b);
}

// The first directory in lock_dirs with a lock for the name wins. Without one the device keeps its
// empty lock, which lock_text() takes as not locked.
void find_lock(SerialDevice& device, const std::string& name, const SerialRoots& roots) {
  for (const std::string& dir : roots.lock_dirs) {
    const std::string path = dir + "/" + lock_file_name(name);
    if (const auto holder = lock_holder(path)) {
      device.lock = path;
      device.holder = *holder;
      return;
    }
  }
}

std::vector<SerialDevice> find_devices(const SerialRoots& roots) {
  std::vector<SerialDevice> devices;
  const std::string ttys = roots.sysfs + "/class/tty";
  std::vector<std::string> names = entries_of(ttys);
  std::sort(names.begin(), names.end(), counted_before);
  for (const std::string& name : names) {
    const std::string dir = joined(ttys, name);
    // Virtual terminals, ptys and the console have no device behind them.
    if (!exists(dir + "/device") || attribute(dir + "/type") == no_uart) continue;
    SerialDevice device{roots.dev + "/" + name, driver_of(dir), {}, {}};
    // A tty that sysfs lists but that has no device node under dev is left out.
    if (!is_character_device(device.path)) continue;
    find_lock(device, name, roots);
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<SerialLink> find_links(const SerialRoots& roots) {
  std::vector<SerialLink> links;
  const std::string dir = roots.dev + "/serial/by-id";
  std::vector<std::string> names = entries_of(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = joined(dir, name);
    const std::string text = link_text(path);
    if (text.empty()) continue;  // not a link
    // A relative text counts from the link's directory: ../../ttyUSB0 in /dev/serial/by-id becomes
    // /dev/ttyUSB0. Normalizing works on the text alone, so it also serves a link whose target is
    // gone.
    const fs::path target = text.starts_with('/') ? fs::path(text) : fs::path(dir) / text;
    // exists() follows the link, so present is false for a dangling one.
    links.push_back({path, target.lexically_normal().string(), exists(path)});
  }
  return links;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string lock_text(const SerialDevice& d) {
  if (d.lock.empty()) return {};
  const std::string file = " (" + printable(d.lock) + ")";
  if (d.holder.pid == 0) return "a lock file that names no process" + file;
  if (!d.holder.alive) return "a stale lock of process " + std::to_string(d.holder.pid) + ", gone" + file;
  return "locked by process " + std::to_string(d.holder.pid) + file;
}

}  // namespace

SerialRoots system_serial_roots() {
  SerialRoots roots;
  if (const char* dir = std::getenv("KOLVEN_LOCK_DIR"); dir != nullptr && *dir != '\0') {
    // The variable's directory replaces the usual two and is taken unchecked; an empty value
    // counts as unset.
    roots.lock_dirs = {dir};
    return roots;
  }
  std::vector<std::string> seen;
  for (const char* dir : {"/run/lock", "/var/lock"}) {
    const std::string real = real_path(dir);
    // Comparison is by resolved path but the listed name is kept: with /var/lock a link to
    // /run/lock, only /run/lock stays. A path that does not resolve is skipped.
    if (real.empty() || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    roots.lock_dirs.emplace_back(dir);
  }
  return roots;
}

SerialLines find_serial_lines(const SerialRoots& roots) { return {find_devices(roots), find_links(roots)}; }

std::string serial_lines_text(const SerialLines& lines) {
  if (lines.devices.empty() && lines.links.empty()) return "no serial lines found\n";
  std::string text;
  if (!lines.devices.empty()) {
    std::size_t path_width = 0;
    std::size_t driver_width = 0;
    for (const SerialDevice& d : lines.devices) {
      // Widths are measured on the printable() text, the form that is printed. The driver column
      // is at least 1 wide, for the question mark.
      path_width = std::max(path_width, printable(d.path).size());
      driver_width = std::max(driver_width, std::max<std::size_t>(printable(d.driver).size(), 1));
    }
    text += "Serial devices (driver, lock):\n";
    for (const SerialDevice& d : lines.devices) {
      std::string row = "  " + padded(printable(d.path), path_width) + "  " +
                        padded(d.driver.empty() ? "?" : printable(d.driver), driver_width) + "  " + lock_text(d);
      while (row.back() == ' ') row.pop_back();
      text += row + "\n";
    }
  }
  if (!lines.links.empty()) {
    text += "By id (/dev/serial/by-id):\n";
    for (const SerialLink& l : lines.links) {
      text += "  " + printable(l.path) + " -> " + printable(l.target) + (l.present ? "" : ", not there") + "\n";
    }
  }
  return text;
}

std::string serial_names_text(const SerialLines& lines) {
  std::string text;
  const auto add = [&](const std::string& path) {
    if (escape_controls(path) == path) text += path + "\n";
  };
  for (const SerialDevice& d : lines.devices) add(d.path);
  for (const SerialLink& l : lines.links) {
    if (l.present) add(l.path);
  }
  return text;
}

}  // namespace host

#include "platform/host/lines/device_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/failure.h"
#include "platform/host/core/kernel_file.h"
#include "platform/host/lines/terminal_path.h"

namespace host {

namespace {

constexpr std::size_t named_at_most = 3;  // one line: the rest are counted
constexpr int hex = 16;

// A pty master's slave, by its number in /proc/PID/fdinfo.
constexpr std::string_view tty_index_key = "\ntty-index:";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A /proc entry's process number, or 0 when the name is not one.
pid_t pid_of(std::string_view name) {
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return err == std::errc{} && end == name.data() + name.size() && pid > 0 ? pid : 0;
}

// /proc/locks gives a file as MAJOR:MINOR:INODE, the first two in hex.
bool names_file(std::string_view where, const struct stat& file) {
  unsigned maj = 0;
  unsigned min = 0;
  ino_t ino = 0;
  const char* at = where.data();
  const char* end = where.data() + where.size();
  auto r = std::from_chars(at, end, maj, hex);
  if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ':') return false;
  r = std::from_chars(r.ptr + 1, end, min, hex);
  if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ':') return false;
  r = std::from_chars(r.ptr + 1, end, ino);
  if (r.ec != std::errc{} || r.ptr != end) return false;
  return maj == major(file.st_dev) && min == minor(file.st_dev) && ino == file.st_ino;
}

// Whether the pty master on descriptor `fd` of process `pid` is that of the slave
// `device`, as the descriptor's fdinfo says.
bool is_master_of(const std::string& proc, pid_t pid, std::string_view fd, dev_t device) {
  if (major(device) != pty_slave_majors.first) return false;
  const std::string info =
      read_kernel_file(proc + "/" + std::to_string(pid) + "/fdinfo/" + std::string(fd)).value_or("");
  const std::size_t at = info.find(tty_index_key);
  if (at == std::string::npos) return false;
  const std::size_t digits = info.find_first_not_of(" \t", at + tty_index_key.size());
  if (digits == std::string::npos) return false;
  unsigned index = 0;
  const auto [end, err] = std::from_chars(info.data() + digits, info.data() + info.size(), index);
  return err == std::errc{} && (end == info.data() + info.size() || *end == '\n') && index == minor(device);
}

// Whether process `pid` shares `device`: one of its descriptors is on it, and for a pty
// slave, none is on its master (that process is the pty's far end, as socat is for
// the ptys it makes). Its links are followed by statx without opening anything, and
// with the attributes a network or FUSE file system has cached: asking its server
// could hang.
bool has_open(const std::string& proc, pid_t pid, dev_t device) {
  const Dir fds(::opendir((proc + "/" + std::to_string(pid) + "/fd").c_str()));
  if (!fds) return false;  // another user's, or gone
  bool open = false;
  while (const dirent* e = ::readdir(fds.get())) {
    if (e->d_name[0] == '.') continue;
    struct statx st {};
    if (::statx(::dirfd(fds.get()), e->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) continue;
    if (!S_ISCHR(st.stx_mode)) continue;
    if (st.stx_rdev_major == pty_multiplexer_major && st.stx_rdev_minor == pty_multiplexer_minor &&
        is_master_of(proc, pid, e->d_name, device)) {
      return false;
    }
    open = open || ::makedev(st.stx_rdev_major, st.stx_rdev_minor) == device;
  }
  return open;
}

}  // namespace

std::string command_name(pid_t pid, const std::string& proc) {
  std::string name = read_kernel_file(proc + "/" + std::to_string(pid) + "/comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name.empty() ? name : printable(name);
}

std::string in_use_by(pid_t pid, const std::string& how, const std::string& proc) {
  const std::string name = command_name(pid, proc);
  const std::string process = "process " + std::to_string(pid);
  if (name.empty()) return "in use by " + process + " (" + how + ")";
  return "in use by " + name + " (" + process + ", " + how + ")";
}

pid_t flock_holder(const struct stat& file, const std::string& proc) {
  const std::string text = read_kernel_file(proc + "/locks").value_or("");
  // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"; a waiter's line has "->" after the
  // number, and is not the holder.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number;
    std::string kind;
    std::string mode;
    std::string access;
    std::string pid;
    std::string where;
    if (!(words >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    if (names_file(where, file)) return pid_of(pid);
  }
  return 0;
}

std::vector<pid_t> processes_with_open(dev_t device, pid_t self, const std::string& proc) {
  std::vector<pid_t> pids;
  const Dir all(::opendir(proc.c_str()));
  if (!all) return pids;
  while (const dirent* e = ::readdir(all.get())) {
    const pid_t pid = pid_of(e->d_name);
    if (pid != 0 && pid != self && has_open(proc, pid, device)) pids.push_back(pid);
  }
  return pids;
}

std::string processes_text(const std::vector<pid_t>& pids, const std::string& proc) {
  const std::size_t named = std::min(pids.size(), named_at_most);
  std::string text;
  for (std::size_t i = 0; i < named; ++i) {
    const std::string name = command_name(pids[i], proc);
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += "process " + std::to_string(pids[i]) + (name.empty() ? "" : " (" + name + ")");
  }
  if (const std::size_t more = pids.size() - named; more > 0) {
    text += " and " + std::to_string(more) + (more == 1 ? " other" : " others");
  }
  return text;
}

}  // namespace host

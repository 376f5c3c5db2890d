#include "platform/host/console/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/quiet_write.h"
#include "platform/host/console/log_text.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"
#include "platform/common/immortal.h"

namespace host {

namespace {

constexpr mode_t log_mode = 0666;  // less the umask, as a shell's > would make it

// The log is opened before the other static initialisers run and written until the
// process's last output: its state is built on first use and never destroyed.
struct SessionLog {
  Descriptor fd;
  std::string path;
  std::optional<LogText> text;  // as text, else raw
};

SessionLog& session_log() {
  static common::Immortal<SessionLog> log;
  return log.get();
}

// The descriptor while the log takes bytes, else -1. Constant-initialised plain data: a
// fault handler reads it.
std::atomic<int> writable_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the log's descriptor");

// A log that was opened on a standard descriptor's number (one closed at start) would
// be taken for the screen or the keyboard once start-up opens the standard descriptors
// again: it is moved above them.
Descriptor above_standard_descriptors(Descriptor fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return Descriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The kernel's fs.protected_symlinks rule, kept where it is switched off: in a sticky
// directory that anyone may write (/tmp), a link is followed only when its owner is the
// directory's owner or the user; else anybody could point the log at a file of ours.
struct LinkRule {
  bool open_sticky = false;  // the log's directory is such a directory
  bool refused = false;      // and the path is a link that may not be followed there
  uid_t owner = 0;           // the refused link's owner
};

LinkRule link_rule(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  struct stat dir {};
  if (::stat(parent.empty() ? "." : parent.c_str(), &dir) != 0) return {};
  LinkRule rule;
  rule.open_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  struct stat link {};
  if (!rule.open_sticky || ::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return rule;
  rule.refused = link.st_uid != dir.st_uid && link.st_uid != ::geteuid();
  rule.owner = link.st_uid;
  return rule;
}

void stop_logging(int error) {
  writable_fd.store(-1, std::memory_order_release);
  say("log file " + printable(session_log().path) + ": cannot write: " + std::strerror(error));
}

Failure planted_link(uid_t owner) {
  return Failure{"cannot open: a symbolic link of user " + std::to_string(owner) +
                     " in a sticky directory that anyone may write, not followed",
                 EACCES};
}

// Without blocking: a FIFO that nobody reads is refused (ENXIO) instead of holding the
// start for good. In an open sticky directory no link is followed but the one looked
// at: one planted meanwhile is refused too.
Result<Descriptor> open_log_file(const std::string& path) {
  const LinkRule rule = link_rule(path);
  if (rule.refused) return planted_link(rule.owner);
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct stat st {};
  if (rule.open_sticky && (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))) flags |= O_NOFOLLOW;
  Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), flags, log_mode); }));
  if (!fd && errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
    if (const LinkRule now = link_rule(path); now.refused) return planted_link(now.owner);
    errno = ELOOP;
  }
  if (!fd) return system_failure("cannot open");
  return fd;
}

void write_log(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    // A full log (a FIFO whose reader went, ENOSPC, past ulimit -f) stops the log only.
    const ssize_t n = write_quietly(fd, bytes.data(), bytes.size(), OwnSignals::file_size_and_pipe);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A log that nobody reads (a FIFO) is given up with the screen when ending.
      if (output_given_up()) return;
    } else {
      stop_logging(n < 0 ? errno : EIO);
      return;
    }
  }
}

// A text log's CRs still waiting for a LF: the session is over, they are written as
// they are. Registered before the exit step, so it runs after the last screen output.
void finish_text_log() {
  std::optional<LogText>& text = session_log().text;
  if (!text) return;
  text->finish([](std::span<const char> piece) {
    if (const int fd = writable_fd.load(std::memory_order_acquire); fd >= 0) write_log(fd, piece);
  });
}

}  // namespace

Result<void> open_session_log(const std::string& path, LogFormat format) {
  auto opened = open_log_file(path);
  if (!opened.ok()) return opened.failure();
  // Writes block, as they do on the screen.
  Descriptor fd = opened.take();
  fd = above_standard_descriptors(std::move(fd));
  if (!fd) return system_failure("cannot open");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_failure("cannot open");
  SessionLog& log = session_log();
  log.path = path;
  log.fd = std::move(fd);
  if (format == LogFormat::text) {
    log.text.emplace();
    (void)local_stamp_now();  // the zone's offset, for a stamp made at a fault
    if (std::atexit(finish_text_log) != 0) say("log file " + printable(path) + ": cannot register its end");
  }
  writable_fd.store(log.fd.get(), std::memory_order_release);
  return {};
}

void log_screen_output(std::span<const char> bytes) {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::optional<LogText>& text = session_log().text;
  if (!text) {
    write_log(fd, bytes);
    return;
  }
  text->format(bytes, local_stamp_now, [](std::span<const char> piece) {
    // A piece that failed stopped the log: the rest is not written.
    if (const int to = writable_fd.load(std::memory_order_acquire); to >= 0) write_log(to, piece);
  });
}

int session_log_fd() noexcept { return writable_fd.load(std::memory_order_acquire); }

void log_screen_output_at_fault(std::span<const char> bytes,
                                void (*write)(int fd, std::span<const char> piece) noexcept) noexcept {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  std::optional<LogText>& text = session_log().text;
  if (!text) {
    write(fd, bytes);
    return;
  }
  const auto sink = [&](std::span<const char> piece) { write(fd, piece); };
  text->format(bytes, local_stamp_now_at_fault, sink);
  text->finish(sink);
}

void close_session_log() {
  finish_text_log();
  writable_fd.store(-1, std::memory_order_release);
  session_log().text.reset();
  session_log().fd.reset();
  session_log().path.clear();
}

}  // namespace host

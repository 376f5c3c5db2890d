#include "platform/host/console/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/path_walk.h"
#include "platform/host/core/quiet_write.h"
#include "platform/host/console/line_log.h"
#include "platform/host/console/log_hex.h"
#include "platform/host/console/log_text.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"
#include "platform/common/immortal.h"

namespace host {

namespace {

constexpr mode_t log_mode = 0666;  // less the umask, as a shell's > would make it

// What a line or hex log holds before it is written: the line's bytes come a FIFO's
// worth at a time, and are written once the event loop looks (line_log_due()).
constexpr std::size_t held_limit = 4096;

// The log is opened before the other static initialisers run and written until the
// process's last output: its state is built on first use and never destroyed.
struct SessionLog {
  Descriptor fd;
  std::string path;
  std::optional<LogText> text;  // as text
  std::optional<HexTrace> hex;  // as a hex trace
  std::array<char, held_limit> held{};
  std::size_t held_size = 0;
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

void stop_logging(int error) {
  writable_fd.store(-1, std::memory_order_release);
  say("log file " + printable(session_log().path) + ": cannot write: " + std::strerror(error));
}

// Without blocking: a FIFO that nobody reads is refused (ENXIO) instead of holding the
// start for good. The path is walked one component at a time, each link judged by the
// kernel's fs.protected_symlinks rule, kept where it is switched off: in a sticky
// directory that anyone may write (/tmp), a link is followed only when its owner is
// the directory's or the user's, else anybody could point the log at a file of ours.
// The file is made in the last directory reached, never through a link: one planted
// there meanwhile is judged in its turn.
Result<Descriptor> open_log_file(const std::string& path) {
  constexpr int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  PathWalk walk(path, StickyLinks::refused);
  for (;;) {
    if (auto walked = walk.to_last(); !walked.ok()) return walked.failure();
    Descriptor fd(retry_eintr([&] { return ::openat(walk.dir(), walk.name().c_str(), flags, log_mode); }));
    if (fd) return fd;
    // A link there gives ELOOP, or EACCES where the kernel applies the rule itself.
    const int error = errno;
    if (error != ELOOP && error != EACCES) return system_failure("cannot open");
    const Descriptor link(
        retry_eintr([&] { return ::openat(walk.dir(), walk.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st {};
    if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return system_failure("cannot open", error);
    if (auto followed = walk.follow_last(link, st); !followed.ok()) return followed.failure();
  }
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

// The log takes COM1's line, not the screen. Plain data, for the line's every read.
bool line_logged = false;

void write_now(std::span<const char> piece) {
  // A piece that failed stopped the log: the rest is not written.
  if (const int fd = writable_fd.load(std::memory_order_acquire); fd >= 0) write_log(fd, piece);
}

void write_held() {
  SessionLog& log = session_log();
  const std::size_t size = std::exchange(log.held_size, 0);
  if (size != 0) write_now(std::span<const char>(log.held.data(), size));
}

void hold(std::span<const char> piece) {
  SessionLog& log = session_log();
  if (log.held_size + piece.size() > log.held.size()) write_held();
  if (piece.size() > log.held.size()) {
    write_now(piece);
    return;
  }
  std::copy(piece.begin(), piece.end(), log.held.begin() + static_cast<std::ptrdiff_t>(log.held_size));
  log.held_size += piece.size();
}

std::chrono::microseconds steady_us(Time at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
}

// What is still held: a text log's CRs waiting for a LF, a hex trace's last row, a line
// log's last bytes. Registered before the exit step, so it runs after the last output.
void finish_log() {
  SessionLog& log = session_log();
  if (log.text) log.text->finish(write_now);
  if (log.hex) log.hex->finish(hold);
  write_held();
}

void trace(Direction direction, std::span<const std::uint8_t> bytes) {
  SessionLog& log = session_log();
  if (log.hex) {
    log.hex->add(direction, bytes, steady_us(Clock::now()), local_precise_stamp_now, hold);
  } else if (direction == Direction::received) {
    hold(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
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
  if (format == LogFormat::text) log.text.emplace();
  if (format == LogFormat::hex) log.hex.emplace();
  line_logged = format == LogFormat::line || format == LogFormat::hex;
  if (format != LogFormat::raw) {
    (void)local_stamp_now();  // the zone's offset, for a stamp made at a fault
    if (std::atexit(finish_log) != 0) say("log file " + printable(path) + ": cannot register its end");
  }
  writable_fd.store(log.fd.get(), std::memory_order_release);
  return {};
}

void log_line_received(unsigned com, std::span<const std::uint8_t> bytes) {
  if (line_logged && com == 0 && writable_fd.load(std::memory_order_relaxed) >= 0) trace(Direction::received, bytes);
}

void log_line_sent(unsigned com, std::uint8_t byte) {
  if (line_logged && com == 0 && writable_fd.load(std::memory_order_relaxed) >= 0) {
    trace(Direction::sent, std::span(&byte, 1));
  }
}

void log_line_event(unsigned com, std::string_view text) {
  if (writable_fd.load(std::memory_order_acquire) < 0) return;
  SessionLog& log = session_log();
  const std::string note = com_name(com) + ": " + std::string(text);
  if (log.text) {
    log.text->event("kolven: " + note, local_stamp_now, write_now);
  } else if (log.hex) {
    log.hex->event(note, local_precise_stamp_now, hold);
    write_held();
  }
}

bool logs_the_line() { return line_logged; }

std::optional<Time> line_log_due() {
  if (!line_logged || writable_fd.load(std::memory_order_relaxed) < 0) return std::nullopt;
  const SessionLog& log = session_log();
  if (log.held_size != 0) return Time{};  // at once
  if (!log.hex) return std::nullopt;
  if (const auto ends = log.hex->row_ends()) return Time(std::chrono::duration_cast<Clock::duration>(*ends));
  return std::nullopt;
}

void write_line_log(Time now) {
  SessionLog& log = session_log();
  if (log.hex) log.hex->end_paused_row(steady_us(now), hold);
  write_held();
}

void log_screen_output(std::span<const char> bytes) {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0 || line_logged) return;
  std::optional<LogText>& text = session_log().text;
  if (!text) {
    write_log(fd, bytes);
    return;
  }
  text->format(bytes, local_stamp_now, write_now);
}

int session_log_fd() noexcept { return writable_fd.load(std::memory_order_acquire); }

void log_screen_output_at_fault(std::span<const char> bytes,
                                void (*write)(int fd, std::span<const char> piece) noexcept) noexcept {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  SessionLog& log = session_log();
  const auto sink = [&](std::span<const char> piece) { write(fd, piece); };
  if (line_logged) {
    // The line's bytes held, then a hex trace's last row: no screen bytes.
    sink(std::span<const char>(log.held.data(), log.held_size));
    log.held_size = 0;
    if (log.hex) log.hex->finish(sink);
    return;
  }
  if (!log.text) {
    write(fd, bytes);
    return;
  }
  log.text->format(bytes, local_stamp_now_at_fault, sink);
  log.text->finish(sink);
}

void close_session_log() {
  finish_log();
  writable_fd.store(-1, std::memory_order_release);
  line_logged = false;
  SessionLog& log = session_log();
  log.text.reset();
  log.hex.reset();
  log.held_size = 0;
  log.fd.reset();
  log.path.clear();
}

}  // namespace host

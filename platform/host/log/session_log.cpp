#include "platform/host/log/session_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/descriptor.h"
#include "platform/host/core/path_walk.h"
#include "platform/host/core/quiet_write.h"
#include "platform/host/log/port_log.h"
#include "platform/host/log/log_hex.h"
#include "platform/host/log/log_text.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"
#include "platform/host/loop/event_loop.h"
#include "platform/common/immortal.h"

namespace host {

namespace {

constexpr mode_t log_mode = 0666;  // less the umask, as a shell's > would make it

// What a line or hex log holds before it is written: the line's bytes come a FIFO's
// worth at a time, and are written once the event loop looks (port_log_due()).
constexpr std::size_t held_limit = 4096;

// How long a log that takes nothing is waited for before it stops.
constexpr std::chrono::milliseconds log_write_wait{1000};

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

// A log open, taking bytes, that keeps the screen: log_screen_output() has work.
bool screen_logged = false;

void stop_logging(const std::string& why) {
  writable_fd.store(-1, std::memory_order_release);
  screen_logged = port_log_detail::kept = false;
  say("log file " + printable(session_log().path) + ": cannot write: " + why);
}

constexpr int log_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// What is there already: opened only if it is what was looked at. One that another
// user planted in a sticky directory that anyone may write is refused as the kernel's
// fs.protected_regular and fs.protected_fifos rules refuse it, where they are switched
// off too: else anybody could have the session written into a file of theirs, or read
// through their FIFO.
std::optional<Result<Descriptor>> open_existing(const PathWalk& walk, const PathEnd& end) {
  const struct stat& st = end.st;
  if ((S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && walk.planted(st.st_uid)) {
    return Failure{std::string("cannot open: ") + (S_ISFIFO(st.st_mode) ? "a FIFO" : "a file") + " of user " +
                       std::to_string(st.st_uid) + " in a sticky directory that anyone may write, not opened",
                   EACCES};
  }
  // A descriptor's object with no path (a pipe, as /dev/stdout may be) is reopened
  // through the one in hand; anything else by its name, never through a link.
  if (end.descriptor_named) return open_looked_at(end.object, log_flags, "a log named by a descriptor");
  Descriptor fd(retry_eintr([&] { return ::openat(walk.dir(), walk.name().c_str(), log_flags | O_NOFOLLOW); }));
  if (!fd && (errno == ENOENT || errno == ELOOP)) return std::nullopt;  // looked at again
  if (!fd) return system_failure("cannot open");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return system_failure("cannot open");
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return std::nullopt;  // swapped meanwhile
  return fd;
}

// Without blocking: a FIFO that nobody reads is refused (ENXIO) instead of holding the
// start for good. The path is walked one component at a time, each link judged by the
// kernel's fs.protected_symlinks rule, kept where it is switched off: in a sticky
// directory that anyone may write (/tmp), a link is followed only when its owner is
// the directory's or the user's, else anybody could point the log at a file of ours.
// The file is made in the last directory reached, never through a link: one planted
// there meanwhile is judged in its turn.
Result<Descriptor> open_log_file(const std::string& path) {
  PathWalk walk(path, StickyLinks::refused);
  return walk.resolve<Descriptor>([](const PathWalk& at, PathEnd end) -> std::optional<Result<Descriptor>> {
    if (end.object) return open_existing(at, end);
    Descriptor made(
        retry_eintr([&] { return ::openat(at.dir(), at.name().c_str(), log_flags | O_CREAT | O_EXCL, log_mode); }));
    if (!made && errno == EEXIST) return std::nullopt;  // made meanwhile: looked at
    if (!made) return system_failure("cannot open");
    return made;
  });
}

// The process is ending (exit began, or a signal ends it): the log is waited for no
// longer than the screen is.
bool log_ending = false;

// Whether `fd` may take more before `deadline`: ready, hung up (the write says why), or
// a signal came (the caller looks at the deadline again); false once it has passed.
bool room_before(int fd, Time deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
  return ready != 0;
}

// When a log that stopped taking at `since` is given up.
Time give_up_time(Time since) {
  const Time own = since + log_write_wait;
  if (!log_ending && !output_given_up()) return own;
  return std::min(own, ending_write_deadline());
}

// The descriptor is non-blocking: a log that takes nothing (a FIFO whose reader never
// reads) holds the session for `log_write_wait` at most, and then stops, as a full one.
void write_log(int fd, std::span<const char> bytes) {
  std::optional<Time> since;  // when it last took nothing
  while (!bytes.empty()) {
    // A full log (a FIFO whose reader went, ENOSPC, past ulimit -f) stops the log only.
    const ssize_t n = write_quietly(fd, bytes.data(), bytes.size(), OwnSignals::file_size_and_pipe);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      since.reset();
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      stop_logging(std::strerror(error));
      return;
    }
    if (!since) since = Clock::now();
    while (!room_before(fd, give_up_time(*since))) {
      if (Clock::now() >= give_up_time(*since)) {
        stop_logging("it takes nothing (the log stops here)");
        return;
      }
    }
  }
}

// The log takes COM1's line, not the screen. Plain data, for the line's every read.
bool port_logged = false;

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
  log_ending = true;
  SessionLog& log = session_log();
  if (log.text) log.text->finish(write_now);
  if (log.hex) log.hex->finish(hold);
  write_held();
}

void trace(Direction direction, std::span<const std::uint8_t> bytes) {
  SessionLog& log = session_log();
  if (log.hex) {
    log.hex->add(direction, bytes, steady_us(clock_now()), local_stamp_now<6>, hold);
  } else if (direction == Direction::received) {
    hold(std::span<const char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
}

}  // namespace

Result<void> open_session_log(const std::string& path, LogFormat format) {
  auto opened = open_log_file(path);
  if (!opened.ok()) return opened.failure();
  // Writes stay non-blocking: write_log() waits, for a while.
  Descriptor fd = above_standard_descriptors(opened.take());
  if (!fd) return system_failure("cannot open");
  SessionLog& log = session_log();
  log.path = path;
  log.fd = std::move(fd);
  if (format == LogFormat::text) log.text.emplace();
  if (format == LogFormat::hex) log.hex.emplace();
  port_logged = format == LogFormat::line || format == LogFormat::hex;
  if (format != LogFormat::raw) {
    (void)local_stamp_now<3>();  // the zone's offset, for a stamp made at a fault
    if (std::atexit(finish_log) != 0) say("log file " + printable(path) + ": cannot register its end");
  }
  writable_fd.store(log.fd.get(), std::memory_order_release);
  screen_logged = !port_logged;
  port_log_detail::kept = port_logged;
  note_port_messages_in(log_port_note);
  return {};
}

void port_log_detail::received(std::span<const std::uint8_t> bytes) {
  if (port_logged && writable_fd.load(std::memory_order_relaxed) >= 0) trace(Direction::received, bytes);
}

void port_log_detail::sent(std::uint8_t byte) {
  if (port_logged && writable_fd.load(std::memory_order_relaxed) >= 0) trace(Direction::sent, std::span(&byte, 1));
}

void log_port_note(unsigned com, std::string_view text) {
  if (writable_fd.load(std::memory_order_acquire) < 0) return;
  SessionLog& log = session_log();
  const std::string note = com_name(com) + ": " + std::string(text);
  if (log.text) {
    log.text->event(std::string(message_prefix) + note, local_stamp_now<3>, write_now);
  } else if (log.hex) {
    log.hex->event(note, local_stamp_now<6>, hold);
    write_held();
  }
}

bool logs_the_port() { return port_logged; }

std::optional<Time> port_log_due() {
  if (!port_logged || writable_fd.load(std::memory_order_relaxed) < 0) return std::nullopt;
  const SessionLog& log = session_log();
  if (log.held_size != 0) return Time{};  // at once
  if (!log.hex) return std::nullopt;
  if (const auto ends = log.hex->row_ends()) return Time(std::chrono::duration_cast<Clock::duration>(*ends));
  return std::nullopt;
}

void write_port_log(Time now) {
  SessionLog& log = session_log();
  if (log.hex) log.hex->end_paused_row(steady_us(now), hold);
  write_held();
}

// What a line or hex log holds of COM1's port, written when the loop next looks, and a
// hex row when its pause is over.
class PortLogTimer final : public Timed {
 public:
  std::optional<Time> deadline() const override { return port_log_due(); }
  void deadline_reached(Time now, bool /*loop_waits*/) override { write_port_log(now); }
};

void watch_port_log() {
  if (!logs_the_port()) return;  // else nothing is ever due, and each wait would ask
  static common::Immortal<PortLogTimer> timer;
  event_loop().add(timer.get());
}

void note_log_ending() { log_ending = true; }

const bool* screen_log_wanted() { return &screen_logged; }

void log_screen_output(std::span<const char> bytes) {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0 || port_logged) return;
  std::optional<LogText>& text = session_log().text;
  if (!text) {
    write_log(fd, bytes);
    return;
  }
  text->format(bytes, local_stamp_now<3>, write_now);
}

void log_screen_output_at_fault(std::span<const char> bytes,
                                void (*write)(int fd, std::span<const char> piece) noexcept) noexcept {
  const int fd = writable_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  SessionLog& log = session_log();
  const auto sink = [&](std::span<const char> piece) { write(fd, piece); };
  if (port_logged) {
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
  note_port_messages_in(nullptr);
  writable_fd.store(-1, std::memory_order_release);
  port_logged = false;
  screen_logged = port_log_detail::kept = false;
  log_ending = false;
  SessionLog& log = session_log();
  log.text.reset();
  log.hex.reset();
  log.held_size = 0;
  log.fd.reset();
  log.path.clear();
}

}  // namespace host

// Console output in DOS text mode: printf and std::cout share one stdio buffer, each
// line feed goes out as CR LF, every other byte unchanged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <vector>

#include "platform/host/console/terminal_queries.h"
#include "platform/host/core/failure.h"

namespace host {

// Which console stream a writer carries.
enum class ConsoleStream {
  output,  // the screen: defers, says once when it cannot write, knows where its line is
  error,   // standard error on the screen's terminal: comes after the output, on a line of its own
};

// When what the screen was given may have to go out (ConsoleWriter::write_for).
enum class ScreenOccasion {
  busy_point,        // the busy program read the clock: what was given before a time
  woke_to_one_byte,  // the process woke to a single byte: the next output at once
  before_wait,       // the process is about to wait
  before_send,       // a byte is about to leave on a line: its echo first
  before_message,    // a line on standard error
  exit_begins,       // exit() was called: before any exit handler runs
  exit_step,         // the platform's exit step: all of it, and from now on at once
};

// What a writer of the screen reaches outside the console, wired by the process: the
// session log, which gets the screen's bytes just before the screen does (also from a
// fault handler, each piece written by the handler's own bounded write), and who says
// that the screen cannot be written.
struct WriterLinks {
  void (*log)(std::span<const char> bytes) = nullptr;
  void (*log_at_fault)(std::span<const char> bytes,
                       void (*write)(int fd, std::span<const char> piece) noexcept) noexcept = nullptr;
  void (*report)(const Failure& failure) = nullptr;
  // Whether `log` takes anything now, read at each write of the screen so that a session
  // without a log makes no call. Null: `log` is always called.
  const bool* log_wanted = nullptr;
};

// Every write of console output to a descriptor goes through here, so that this is the
// one place to change how output reaches the host.
//
// The standard output keeps what it is given for a moment and writes it in one go: a
// flush per received byte would otherwise cost a system call per byte and cap what the
// screen can show. write_for() is the rule of when it goes out.
class ConsoleWriter {
 public:
  static constexpr std::size_t deferred_limit = 4096;

  // `queries` (may be null) learns of the questions this output asks the terminal.
  ConsoleWriter(int fd, ConsoleStream stream, TerminalQueries* queries);

  void link(const WriterLinks& links) {
    links_ = links;
    log_wanted_ = links.log == nullptr || stream_ != ConsoleStream::output ? &never
                  : links.log_wanted != nullptr                            ? links.log_wanted
                                                                           : &always;
  }

  // Each LF goes out as CR LF. Output that the host cannot take for good
  // (a full disk, a closed pipe, a terminal gone) is dropped: the program goes on, as
  // DOS did. The standard output says so once on standard error.
  void write(std::span<const char> bytes);
  // The same for one byte; the screen's usual case (a received byte, an echo) costs a
  // few instructions and no call when output is already deferred.
  void write_byte(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    const std::size_t held = pending_size_.load(std::memory_order_relaxed);
    // The slow path does what this one skips: standard error, output no longer deferred,
    // a write of the pending bytes under way, the first byte held to wait (its wait
    // starts then: since_), no room for CR LF, or a byte that may belong to a question to
    // the terminal.
    if (!quick_ || held + 2 > pending_.size() || (queries_ != nullptr && queries_->may_hold_query(byte)) ||
        (held == 0 && !at_once_)) {
      write(std::span(&c, 1));
      return;
    }
    mid_line_.store(c != '\n', std::memory_order_relaxed);
    const std::size_t now_held = put_text(pending_, held, c);
    pending_size_.store(now_held, std::memory_order_release);
    // The first byte after a wake to a single byte goes out at once.
    if (held == 0) at_once_ = false;
    if (held == 0 || now_held >= deferred_limit) write_pending();
  }

  // The rule of when deferred output goes out, besides a full buffer (`deferred_limit`,
  // as it is given): at a busy point once it was given before `held_before` (the busy
  // program's cadence says how long output may wait); as soon as it is
  // given after a wake to a single byte (a line at its own speed, a key: at most one
  // write more per wait, a burst that woke the loop is deferred as usual); at once
  // before a wait, before a byte leaves on a line (so an echo is on the screen before its
  // byte leaves), before a message on standard error and at exit, where deferring ends.
  void write_for(ScreenOccasion occasion, Time held_before = {});

  // Writes out what is deferred, now. Nothing deferred costs no call (before each wait).
  void write_pending() {
    const std::size_t held = pending_size_.load(std::memory_order_relaxed);
    if (held != 0 && !writing_pending_) write_out(held);
  }

  // Standard error: what follows starts a line of its own, the screen's line ended
  // here when it is not. No-op for the standard output.
  void start_line_of_its_own();

  // From a fault handler: what is deferred, with write(2) only, giving up what the host
  // does not take within `fault_wait`. Async-signal-safe.
  static constexpr std::chrono::milliseconds fault_wait{200};
  void write_pending_at_fault() noexcept;

  // The last byte given to the screen was not a line feed. Plain data: a fault handler
  // may read it.
  bool mid_line() const noexcept { return mid_line_.load(std::memory_order_relaxed); }

 private:
  // The `held` bytes deferred, no write of them under way.
  void write_out(std::size_t held);
  bool defer(std::span<const char> bytes);
  void write_through(std::span<const char> bytes);
  void put(const char* data, std::size_t size);
  void write_raw(const char* data, std::size_t size);
  // What one write did not take: in pieces while the process ends, past ulimit -f, or
  // waiting for a shared descriptor that someone made non-blocking.
  void write_rest(const char* data, std::size_t size);
  void report_failure(int error);

  // DOS text mode: `c` at `to[at]`, a line feed as CR LF (room for two). The index after.
  static std::size_t put_text(std::array<char, deferred_limit>& to, std::size_t at, char c) {
    const std::size_t lf = c == '\n' ? 1 : 0;
    to[at] = '\r';
    to[at + lf] = c;
    return at + lf + 1;
  }

  int fd_;
  // Only a regular file has a size limit (ulimit -f): a terminal or a pipe is written
  // without holding its signal back, which costs two system calls a write.
  bool size_limited_;
  ConsoleStream stream_;
  TerminalQueries* queries_;
  WriterLinks links_;
  static constexpr bool never = false;
  static constexpr bool always = true;
  const bool* log_wanted_ = &never;  // links_.log is to be called
  bool deferring_;
  // The standard output, deferring, and no write of the pending bytes under way:
  // write_byte()'s one test of the three.
  bool quick_;
  std::atomic<std::size_t> pending_size_{0};
  bool at_once_ = false;          // woke to a single byte, and nothing was given since
  bool writing_pending_ = false;  // a message about a failed write must not write it again
  bool failure_said_ = false;
  std::atomic<bool> mid_line_{false};
  Time since_{};
  // Fixed storage, so that a fault handler can write out what it holds: bytes are
  // copied in before the size grows. Last, so that the fields above share a cache line.
  std::array<char, deferred_limit> pending_{};
};

// The standard output's writer once the text streams are in place, else null.
ConsoleWriter* console_output();

// The standard output's writer at `occasion` (no-op before set-up).
inline void write_screen(ScreenOccasion occasion, Time held_before = {}) {
  if (ConsoleWriter* w = console_output()) w->write_for(occasion, held_before);
}

// At exit, with standard error on the screen's terminal: when the screen's line is not
// ended, a line end on standard error, so that the shell's prompt starts on a line of
// its own. The standard output's bytes (and the log) stay as the program gave them.
void end_screen_line_at_exit();

// The process is ending on a signal: from now on a console write that the host does not
// take soon is given up (within `ending_write_wait` in all), and a write that a signal
// interrupts is not waited for again. Async-signal-safe: sets a flag.
inline constexpr std::chrono::milliseconds ending_write_wait{500};
void give_up_blocked_output() noexcept;
// Blocked output is being given up (the session log follows the screen).
bool output_given_up() noexcept;
// The moment by which output that the host does not take is given up while the process
// ends: `ending_write_wait` after the first ask. The screen and the session log share it,
// so that together they never wait longer.
Time ending_write_deadline();

// For a fault handler, async-signal-safe, each bounded by ConsoleWriter::fault_wait:
// the standard output's deferred bytes go out (to the session log too); `line` goes to
// standard error, on a line of its own when standard error shares the screen
// (say_at_fault() builds it).
void write_pending_console_output_at_fault() noexcept;
void write_error_at_fault(std::span<const char> line) noexcept;

// `os.put(c)` and `os.flush()` for a stream on the standard output's buffer, without
// the sentry and the virtual call: the program's `cout << c << flush`, a byte at a time,
// costs a few instructions (platform/dos/screen.cpp puts them in place of the C++
// library's). False, and nothing done, for any other stream or one whose state, tie or
// unitbuf asks for the library's own.
bool put_to_console(std::ostream& os, char c);
bool flush_console(std::ostream& os);

// Puts text-mode streams in place of stdout (and of stderr when `stderr_text`: standard
// error on the screen's terminal), and points std::cout (std::cerr and std::clog) at
// them, keeping no buffer of its own; the standard output's writer gets `links`. What was
// already in the old streams is written out first. Call once, before main. What could
// not be set up.
std::vector<Failure> install_text_streams(TerminalQueries& queries, bool stderr_text, const WriterLinks& links);

}  // namespace host

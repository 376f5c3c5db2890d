// Console output in DOS text mode: printf and std::cout share one stdio buffer, each
// line feed goes out as CR LF, every other byte unchanged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>

#include "platform/host/console/terminal_queries.h"

namespace host {

// Which console stream a writer carries.
enum class ConsoleStream {
  output,  // the screen: defers, says once when it cannot write, knows where its line is
  error,   // standard error on the screen's terminal: comes after the output, on a line of its own
};

// Every write of console output to a descriptor goes through here, so that this is the
// one place to change how output reaches the host.
//
// The standard output keeps what it is given for a moment and writes it in one go: a
// flush per received byte would otherwise cost a system call per byte and cap what the
// screen can show. Nothing waits longer than `longest_wait`, and all of it goes out
// before the key test waits, before a line sends a byte (so an echo is on the screen
// before its byte leaves), before a message on standard error, and at exit.
class ConsoleWriter {
 public:
  static constexpr std::chrono::microseconds longest_wait{200};
  static constexpr std::size_t deferred_limit = 4096;

  // `queries` (may be null) learns of the questions this output asks the terminal.
  ConsoleWriter(int fd, ConsoleStream stream, TerminalQueries* queries)
      : fd_(fd), stream_(stream), queries_(queries), deferring_(stream == ConsoleStream::output) {}

  // Each LF goes out as CR LF. Output that the host cannot take for good
  // (a full disk, a closed pipe, a terminal gone) is dropped: the program goes on, as
  // DOS did. The standard output says so once on standard error.
  void write(std::span<const char> bytes);
  // The same for one byte; the screen's usual case (a received byte, an echo) costs no
  // call when output is already deferred.
  void write_byte(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    std::size_t held = pending_size_.load(std::memory_order_relaxed);
    if (stream_ != ConsoleStream::output || !deferring_ || writing_pending_ || held == 0 ||
        held + 2 > pending_.size() || (queries_ != nullptr && queries_->may_hold_query(std::span(&byte, 1)))) {
      write(std::span(&c, 1));
      return;
    }
    mid_line_.store(c != '\n', std::memory_order_relaxed);
    if (c == '\n') pending_[held++] = '\r';
    pending_[held++] = c;
    pending_size_.store(held, std::memory_order_release);
    if (held >= deferred_limit) write_pending();
  }

  // Writes out what is deferred: now, or only once it has waited its longest.
  void write_pending();
  // The process woke from a wait to a single byte (a line at its own speed, a key): the
  // next output goes out as soon as it is given, not when the loop next waits. At most
  // one write more per wait; a burst that woke the loop is deferred as usual.
  void write_next_at_once() { at_once_ = true; }
  void write_pending_if_due(Time now) {
    if (pending_size_.load(std::memory_order_relaxed) != 0 && now - since_ >= longest_wait) write_pending();
  }
  // From now on every write goes out at once (exit).
  void stop_deferring() {
    write_pending();
    deferring_ = false;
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
  bool defer(std::span<const char> bytes);
  void write_through(std::span<const char> bytes);
  void put(const char* data, std::size_t size);
  void write_raw(const char* data, std::size_t size);
  void report_failure(int error);

  int fd_;
  ConsoleStream stream_;
  TerminalQueries* queries_;
  bool deferring_;
  std::atomic<std::size_t> pending_size_{0};
  bool at_once_ = false;          // write_next_at_once() was called and nothing was given since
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

// What the standard output deferred goes out now (no-op before set-up).
inline void write_pending_console_output() {
  if (ConsoleWriter* w = console_output()) w->write_pending();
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

// For a fault handler, async-signal-safe, each bounded by ConsoleWriter::fault_wait:
// the standard output's deferred bytes go out (to the session log too); `line` goes to
// standard error, on a line of its own when standard error shares the screen
// (say_at_fault() builds it).
void write_pending_console_output_at_fault() noexcept;
void write_error_at_fault(std::span<const char> line) noexcept;

// Puts text-mode streams in place of stdout (and of stderr when `stderr_text`: standard
// error on the screen's terminal), and points std::cout (std::cerr and std::clog) at
// them, keeping no buffer of its own. What was already in the old streams is written
// out first. Call once, before main.
void install_text_streams(TerminalQueries& queries, bool stderr_text);

}  // namespace host

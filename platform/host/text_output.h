// Console output in DOS text mode: printf and std::cout share one stdio buffer, each
// line feed goes out as CR LF, every other byte unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/host/terminal_queries.h"

namespace host {

// Every write of console output to a descriptor goes through here, so that this is the
// one place to change how output reaches the host.
//
// A deferring writer (the standard output) keeps what it is given for a moment and
// writes it in one go: a flush per received byte would otherwise cost a system call per
// byte and cap what the screen can show. Nothing waits longer than `longest_wait`, and
// all of it goes out before the key test waits, before a line sends a byte (so an echo
// is on the screen before its byte leaves), before a message on standard error, and at
// exit.
class ConsoleWriter {
 public:
  static constexpr std::chrono::microseconds longest_wait{200};
  static constexpr std::size_t deferred_limit = 4096;

  // `queries` (may be null) learns of the questions this output asks the terminal.
  ConsoleWriter(int fd, bool text_mode, TerminalQueries* queries, bool deferring = false)
      : fd_(fd), text_mode_(text_mode), queries_(queries), deferring_(deferring) {}

  // In text mode each LF goes out as CR LF. Output that the host cannot take for good
  // (a closed pipe, a terminal gone) is dropped: the program goes on, as DOS did.
  void write(std::span<const char> bytes);

  // Writes out what is deferred: now, or only once it has waited its longest.
  void write_pending();
  void write_pending_if_due() {
    if (!pending_.empty() && Clock::now() - since_ >= longest_wait) write_pending();
  }
  // From now on every write goes out at once (exit).
  void stop_deferring() {
    write_pending();
    deferring_ = false;
  }

 private:
  void put(const char* data, std::size_t size);
  void write_raw(const char* data, std::size_t size);

  int fd_;
  bool text_mode_;
  TerminalQueries* queries_;
  bool deferring_;
  std::vector<char> pending_;
  Time since_{};
};

// The standard output's writer once the text streams are in place, else null.
ConsoleWriter* console_output();

// What the standard output deferred goes out now (no-op before set-up).
inline void write_pending_console_output() {
  if (ConsoleWriter* w = console_output()) w->write_pending();
}

// Puts text-mode streams in place of stdout (and of stderr when `stderr_text`), and
// points std::cout (std::cerr and std::clog) at them, keeping no buffer of its own.
// What was already in the old streams is written out first. Call once, before main.
void install_text_streams(TerminalQueries& queries, bool stderr_text);

}  // namespace host

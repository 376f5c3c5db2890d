// Console output in DOS text mode: printf and std::cout share one stdio buffer, each
// line feed goes out as CR LF, every other byte unchanged.
#pragma once

#include <cstddef>
#include <span>

#include "platform/host/terminal_queries.h"

namespace host {

// Every write of console output to a descriptor goes through here, so that this is the
// one place to change how output reaches the host.
class ConsoleWriter {
 public:
  // `queries` (may be null) learns of the questions this output asks the terminal.
  ConsoleWriter(int fd, bool text_mode, TerminalQueries* queries) : fd_(fd), text_mode_(text_mode), queries_(queries) {}

  // In text mode each LF goes out as CR LF. Output that the host cannot take for good
  // (a closed pipe, a terminal gone) is dropped: the program goes on, as DOS did.
  void write(std::span<const char> bytes);

 private:
  void write_raw(const char* data, std::size_t size);

  int fd_;
  bool text_mode_;
  TerminalQueries* queries_;
};

// Puts text-mode streams in place of stdout (and of stderr when `stderr_text`), and
// points std::cout (std::cerr and std::clog) at them, keeping no buffer of its own.
// What was already in the old streams is written out first. Call once, before main.
void install_text_streams(TerminalQueries& queries, bool stderr_text);

}  // namespace host

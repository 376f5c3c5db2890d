// The session log (kolven --log FILE): every byte that standard output gives the
// screen, as it is given (each line feed already CR LF), appended to a file at the
// moment it is written to the screen. Standard error's messages are not in it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/host/core/failure.h"

namespace host {

// Opens `path` for appending, creating it when missing (mode 0666 less the umask).
// Nothing on success; else why not ("cannot open: ..."). Call before the console is
// set up, once.
Result<void> open_session_log(const std::string& path);

// `bytes` as the screen is given them, before the screen takes them: a screen that
// blocks or is given up loses nothing here. A write that fails is said once on
// standard error, and the log then takes nothing more. No-op without a log.
void log_screen_output(std::span<const char> bytes);

// The log's descriptor, or -1 (no log, or it failed): for a fault handler, which
// writes with write(2) itself. Async-signal-safe.
int session_log_fd() noexcept;

// Closes the log. The program writes it until its last output and never calls this;
// tests, which open one log after another in one process, end each with it.
void close_session_log();

}  // namespace host

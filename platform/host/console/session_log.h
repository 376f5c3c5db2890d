// The session log (kolven --log FILE): every byte that standard output gives the
// screen, as it is given (each line feed already CR LF), appended to a file at the
// moment it is written to the screen. Standard error's messages are not in it. As text
// (--log-format text), it is written through LogText (log_text.h).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/host/core/failure.h"

namespace host {

enum class LogFormat {
  raw,   // the screen's bytes exactly
  text,  // lines stamped with the time, control bytes shown (log_text.h)
};

// Opens `path` for appending, creating it when missing (mode 0666 less the umask).
// Nothing on success; else why not ("cannot open: ..."). Call before the console is
// set up, once.
Result<void> open_session_log(const std::string& path, LogFormat format = LogFormat::raw);

// `bytes` as the screen is given them, before the screen takes them: a screen that
// blocks or is given up loses nothing here. A write that fails is said once on
// standard error, and the log then takes nothing more. No-op without a log.
void log_screen_output(std::span<const char> bytes);

// The log's descriptor, or -1 (no log, or it failed). Async-signal-safe.
int session_log_fd() noexcept;

// From a fault handler: `bytes` as log_screen_output() takes them, each piece written
// with `write` (bounded, with write(2) only), then what a text log still holds back.
// Async-signal-safe.
void log_screen_output_at_fault(std::span<const char> bytes,
                                void (*write)(int fd, std::span<const char> piece) noexcept) noexcept;

// Closes the log. The program writes it until its last output and never calls this;
// tests, which open one log after another in one process, end each with it.
void close_session_log();

}  // namespace host

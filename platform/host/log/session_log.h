// The session log (kolven --log FILE), appended to a file: the log's one room, with its
// formats (log_text.h, log_hex.h), the port's tap (port_log.h) and its row timer. Of the
// screen: every byte that standard output gives it, as it is given (each line feed
// already CR LF), at the moment it is written to the screen, or as text (--log-format
// text, through LogText) with the platform's notes about the ports. Or of COM1's port:
// the bytes its line gave the UART (--log-format line), or a trace of both directions
// (--log-format hex, HexTrace). Standard error's messages are not in it but as said.
// Here "line" is a line of text; the serial line is the port's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/core/clock.h"
#include "platform/host/core/failure.h"

namespace host {

enum class LogFormat {
  raw,   // the screen's bytes exactly
  text,  // lines stamped with the time, control bytes shown (log_text.h), the ports' notes
  line,  // the bytes COM1's serial line gave the UART, exactly (the option's own word)
  hex,   // both directions of COM1's port, timed (log_hex.h), the ports' notes
};

// Opens `path` for appending, creating it when missing (mode 0666 less the umask).
// Nothing on success; else why not ("cannot open: ..."). Call before the console is
// set up, once. The ports' messages (say(com, ...)) are then noted in it too.
Result<void> open_session_log(const std::string& path, LogFormat format = LogFormat::raw);

// `bytes` as the screen is given them, before the screen takes them: a screen that
// blocks or is given up loses nothing here. A write that fails is said once on
// standard error, and the log then takes nothing more; so is a log that takes nothing for
// a second (a FIFO that nobody reads): no write of the log holds the session longer.
// No-op without a log.
void log_screen_output(std::span<const char> bytes);
// Whether log_screen_output() takes anything now: plain data, for the screen's writer
// to look at before it calls (WriterLinks::log_wanted).
const bool* screen_log_wanted();

// A note of the platform's about port `com`, as say() writes it on standard error: a
// stamped line of a text log, a row of a hex trace.
void log_port_note(unsigned com, std::string_view text);

// Whether the log keeps COM1's port (--log-format line or hex), as opened.
bool logs_the_port();

// The row timer: when what the log holds of COM1's port is to be written (at once, or
// when a hex row's pause is over), else nothing; and writing it, at `now`.
std::optional<Time> port_log_due();
void write_port_log(Time now);

// With a log that keeps COM1's port, the event loop meets the row timer from now on.
void watch_port_log();

// The process has begun to end: from now on a log that takes nothing is waited for no
// longer than the screen is (ending_write_wait, text_output.h). A signal's end needs no
// call: the log follows the screen's give-up.
void note_log_ending();

// From a fault handler: `bytes` as log_screen_output() takes them, each piece written
// with `write` (bounded, with write(2) only), then what a text log still holds back.
// Async-signal-safe.
void log_screen_output_at_fault(std::span<const char> bytes,
                                void (*write)(int fd, std::span<const char> piece) noexcept) noexcept;

// Closes the log. The program writes it until its last output and never calls this;
// tests, which open one log after another in one process, end each with it.
void close_session_log();

}  // namespace host

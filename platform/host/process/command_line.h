// kolven's command line: kolven [--wait] [--exit-after MS] [--log FILE [--log-format
// raw|text|line|hex]] [--share unix:PATH] [LINE], --list, -h/--help, -V/--version. The system's program takes no
// arguments; the platform reads them before main, and so before the console is touched
// or anything is printed.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/host/log/session_log.h"
#include "platform/host/lines/line_choice.h"
#include "platform/host/lines/line_suggestion.h"

namespace host {

namespace command {
struct Run {
  std::optional<ChosenLine> line;                       // what COM1 is plugged into, instead of KOLVEN_COM1
  std::optional<std::string> log;                       // the session log's path
  std::optional<LogFormat> log_format;                  // how the log is written (raw when not given)
  bool wait = false;                                    // COM1 waits for its line to be there
  std::optional<std::chrono::milliseconds> exit_after;  // quiet that ends the session
  std::optional<std::string> share;                     // the path of the socket that COM1's line is shared on
};
struct Help {};
struct Version {};
struct List {          // the serial lines of this machine
  bool names = false;  // --list=names: their paths alone, one a line, for the shell's completion
};
struct Refused {
  std::string reason;  // what is not understood, for one line on standard error
};
}  // namespace command

using Command = std::variant<command::Run, command::Help, command::Version, command::List, command::Refused>;

// How long a session whose standard input has ended must be quiet before it ends,
// without --exit-after; and the longest --exit-after taken (a day).
inline constexpr std::chrono::milliseconds default_exit_after{1000};
inline constexpr std::chrono::milliseconds longest_exit_after{std::chrono::hours(24)};

// A refused command line ends the process with this status, as usage errors do.
inline constexpr int usage_error_status = 2;

// `args` without the program's name. Read left to right: the first of --help,
// --version, --list and an argument that is not understood decides. LINE is parsed
// here, once; one that can never be a line is refused with what was likely meant (a
// bare name is looked for in `places`, nothing opened).
Command parse_command_line(std::span<const char* const> args, const LinePlaces& places = {});

// What a Run that every argument was understood in still lacks (--log-format without
// --log), else nothing: a refusal too, made once the whole line is read.
std::optional<command::Refused> incomplete(const command::Run& run);

// What --help and --version print on standard output.
std::string_view usage_text();
std::string_view version_text();

}  // namespace host

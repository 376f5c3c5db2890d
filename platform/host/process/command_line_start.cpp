// kolven's command line, the start-up's first step (see start_request.h). Only the
// kolven program links it: the probes that share the start-up take arguments of their
// own.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "platform/host/process/command_line.h"
#include "platform/host/core/failure.h"
#include "platform/host/lines/line_factory.h"
#include "platform/host/lines/serial_list.h"
#include "platform/host/lines/share.h"
#include "platform/host/console/messages.h"
#include "platform/host/log/session_log.h"
#include "platform/host/process/process.h"
#include "platform/host/process/start_request.h"

namespace {

constexpr int cannot_start_status = 1;  // as the program's own set-up error

[[noreturn]] void print_and_exit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::exit(0);
}

[[noreturn]] void refuse(const host::command::Refused& refused) {
  host::say(refused.reason + " (see kolven --help)");
  std::exit(host::usage_error_status);
}

}  // namespace

namespace host {

StartRequest take_command_line(int argc, char** argv) {
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  const host::Command command = host::parse_command_line(args);
  if (std::holds_alternative<host::command::Help>(command)) print_and_exit(host::usage_text());
  if (std::holds_alternative<host::command::Version>(command)) print_and_exit(host::version_text());
  if (const auto* list = std::get_if<host::command::List>(&command)) {
    const host::SerialLines lines = host::find_serial_lines(host::system_serial_roots());
    print_and_exit(list->names ? host::serial_names_text(lines) : host::serial_lines_text(lines));
  }
  if (const auto* refused = std::get_if<host::command::Refused>(&command)) refuse(*refused);
  const auto& run = std::get<host::command::Run>(command);
  if (const auto missing = host::incomplete(run)) refuse(*missing);
  if (run.log) {
    if (const auto opened = host::open_session_log(*run.log, run.log_format.value_or(host::LogFormat::raw));
        !opened.ok()) {
      host::say("log file " + host::printable(*run.log) + ": " + opened.reason());
      std::exit(cannot_start_status);
    }
  }
  if (run.share) {
    if (const auto opened = host::open_share(*run.share); !opened.ok()) {
      host::say("share unix:" + host::printable(*run.share) + ": " + opened.reason());
      std::exit(cannot_start_status);
    }
  }
  return {{run.line, run.wait}, QuietEnding{run.exit_after.value_or(default_exit_after), run.exit_after.has_value()}};
}

}  // namespace host

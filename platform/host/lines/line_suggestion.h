// What a LINE that names no kind of line was most likely meant to be: a kind one typo
// away, another program's way of writing one, or a device under /dev named without its
// directory; and why a LINE can never be a line at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"

namespace host {

// Where a bare name is looked for: the device directory, for what was meant, and the
// directory in which it is a path (empty: the current one). Tests give their own.
struct LinePlaces {
  std::string dev = "/dev";
  std::string here;
};

// The value the user most likely meant, when `value` names no kind of line: "tcp:host:1"
// for "tpc:host:1", "tcp://host:1", "socket://host:1" or "host:1"; "unix:/run/vm.sock"
// for "socket:/run/vm.sock"; "loopback" for "loopbak"; "/dev/ttyUSB0" for "ttyUSB0"
// where the opening rule would take that device (looked at only: nothing is opened).
// Nothing when the value is understood as it is or nothing is close.
std::optional<std::string> suggested_line(std::string_view value, std::string_view dev = "/dev");

// LINE as the command line gives it, parsed once: the line it names, or why it can never
// be one, in one line that names it and says what was meant where that can be told.
// Whether a device or a server is there is for the opening to say.
Result<LineChoice> choose_line(std::string_view value, const LinePlaces& places = {});

}  // namespace host

// What a LINE that names no kind of line was most likely meant to be: a kind one typo
// away, or a device under /dev named without its directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The value the user most likely meant, when `value` names no kind of line: "tcp:host:1"
// for "tpc:host:1", "loopback" for "loopbak", "/dev/ttyUSB0" for "ttyUSB0" where that is
// a character device (looked at with stat only: nothing is opened). Nothing when the
// value is understood as it is or nothing is close. `dev` is the device directory
// (tests give one of their own).
std::optional<std::string> suggested_line(std::string_view value, std::string_view dev = "/dev");

}  // namespace host

// What a LINE that names no kind of line was most likely meant to be: a kind one typo
// away, another program's way of writing one, or a device under /dev named without its
// directory; and why a LINE can never be a line at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The value the user most likely meant, when `value` names no kind of line: "tcp:host:1"
// for "tpc:host:1", "tcp://host:1", "socket://host:1" or "host:1"; "loopback" for
// "loopbak"; "/dev/ttyUSB0" for "ttyUSB0" where that is a character device (looked at
// with stat only: nothing is opened). Nothing when the value is understood as it is or
// nothing is close. `dev` is the device directory (tests give one of their own).
std::optional<std::string> suggested_line(std::string_view value, std::string_view dev = "/dev");

// Why `value`, given as LINE, can never be a line, in one line that names it and says
// what was meant where that can be told; nothing when it may be one (whether a device
// or a server is there is for the opening to say).
std::optional<std::string> never_a_line(std::string_view value, std::string_view dev = "/dev");

// Edits from `a` to `b`, a swap of two neighbours counting as one (typing "tpc" for
// "tcp" is one slip, not two).
std::size_t typing_distance(std::string_view a, std::string_view b);

}  // namespace host

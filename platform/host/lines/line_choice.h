// What a LINE or KOLVEN_COMn value asks for, parsed apart from opening it. The kinds of
// line are one table, a row each (line_choice.cpp): a new kind is a row there, its
// alternative here and its opener (line_factory.cpp, which the compiler asks for).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/host/core/failure.h"

namespace host {

namespace choice {
struct Nothing {};  // unset, empty or "none": no UART at the address
struct Loopback {};
struct Device {
  std::string path;
};
struct Pty {
  std::string link;  // empty: no link
};
struct Tcp {
  std::string host;  // without the brackets of an IPv6 address
  unsigned port = 0;
};
// A network serial port: telnet with the COM-PORT-OPTION.
struct Rfc2217 {
  std::string host;
  unsigned port = 0;
};
struct Unix {
  std::string path;
};
// A far end played from a hex trace.
struct Replay {
  std::string path;
};
}  // namespace choice

using LineChoice = std::variant<choice::Nothing, choice::Loopback, choice::Device, choice::Pty, choice::Tcp,
                                choice::Rfc2217, choice::Unix, choice::Replay>;

// A value and the line it names, parsed once: the value is kept for what is said of it.
struct ChosenLine {
  std::string value;
  LineChoice choice;
};

// A kind of line as a value names it: its word alone ("loopback"), the word, ':' and
// what it takes ("tcp:HOST:PORT"), or both ("pty", "pty:LINK").
struct LineKind {
  std::string_view word;
  LineChoice (*alone)();                                     // null: never written alone
  std::string_view takes;                                    // after the ':', as the list of kinds names it
  Result<LineChoice> (*after_colon)(std::string_view rest);  // null: never written with a ':'
};
std::span<const LineKind> line_kinds();

// "expected a device path, none, loopback, ... or unix:PATH": every kind, in the order
// of the table.
const std::string& known_kinds();

// A value with '/' before any ':' is a device path (by-path names hold colons); a value
// with "word:" is a typed line; a bare word is a kind written alone, else, when `here`
// holds an entry of that name (a file, a link, even one that leads nowhere yet), that
// path, as other programs take a bare name. `here` empty is the current directory, and
// the path is the value as given; tests give a directory of their own.
Result<LineChoice> parse_line_choice(std::string_view value, const std::string& here = "");

}  // namespace host

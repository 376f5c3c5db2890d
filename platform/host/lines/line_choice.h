// What a KOLVEN_COMn value asks for, parsed apart from opening it.
#pragma once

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

// A value with '/' before any ':' is a device path (by-path names hold colons); a
// value with "word:" is a typed line; a bare word is "none", "loopback" or "pty".
Result<LineChoice> parse_line_choice(std::string_view value);

}  // namespace host

// What a KOLVEN_COMn value asks for, parsed apart from opening it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/host/failure.h"

namespace host {

namespace spec {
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
struct Unix {
  std::string path;
};
}  // namespace spec

using LineSpec = std::variant<spec::Nothing, spec::Loopback, spec::Device, spec::Pty, spec::Tcp, spec::Unix>;

// A value with '/' before any ':' is a device path (by-path names hold colons); a
// value with "word:" is a typed line; a bare word is "none", "loopback" or "pty".
Result<LineSpec> parse_line_spec(std::string_view value);

}  // namespace host

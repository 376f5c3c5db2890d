#include "platform/host/lines/line_factory.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"
#include "platform/host/lines/line_suggestion.h"
#include "platform/host/console/messages.h"
#include "platform/host/lines/pty_line.h"
#include "platform/host/lines/rfc2217_line.h"
#include "platform/host/lines/serial_line.h"
#include "platform/host/lines/socket_line.h"
#include "platform/host/lines/start_hint.h"
#include "platform/common/immortal.h"
#include "platform/pc/loopback_line.h"

namespace host {

namespace {

using Opened = Result<std::unique_ptr<pc::LineBackend>>;

template <class Line>
Opened upcast(Result<std::unique_ptr<Line>> line) {
  if (!line.ok()) return line.failure();
  return std::unique_ptr<pc::LineBackend>(line.take());
}

struct Opener {
  unsigned com;

  Opened operator()(const choice::Nothing&) const { return std::unique_ptr<pc::LineBackend>(); }
  Opened operator()(const choice::Loopback&) const { return std::unique_ptr<pc::LineBackend>(std::make_unique<pc::LoopbackLine>()); }
  Opened operator()(const choice::Device& d) const { return upcast(SerialLine::open(com, d.path)); }
  Opened operator()(const choice::Pty& p) const {
    auto line = PtyLine::open(com, p.link);
    if (line.ok()) say_new_pty(com, line.value()->slave_path(), p.link);
    return upcast(std::move(line));
  }
  Opened operator()(const choice::Tcp& t) const {
    auto addresses = resolve_tcp(t.host, t.port);
    if (!addresses.ok()) return addresses.failure();
    // The same server as a network serial port, should it speak telnet.
    const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    return upcast(open_socket_line<SocketLine>(com, addresses.take(), "rfc2217:" + host + ":" + std::to_string(t.port)));
  }
  Opened operator()(const choice::Rfc2217& r) const {
    auto addresses = resolve_tcp(r.host, r.port);
    if (!addresses.ok()) return addresses.failure();
    return upcast(open_socket_line<Rfc2217Line>(com, addresses.take()));
  }
  Opened operator()(const choice::Unix& u) const {
    auto address = unix_address(u.path);
    if (!address.ok()) return address.failure();
    return upcast(open_socket_line<SocketLine>(com, std::vector<SocketAddress>{address.take()}));
  }
};

Opened open_line(unsigned com, const std::string& value) {
  auto parsed = parse_line_choice(value);
  if (!parsed.ok()) {
    const auto meant = suggested_line(value);
    return meant ? Failure{parsed.reason() + "; did you mean " + printable(*meant) + "?"} : parsed.failure();
  }
  auto line = std::visit(Opener{com}, parsed.value());
  if (line.ok() && line.value()) say_start_hint(com, parsed.value(), value);
  return line;
}

// The command line's LINE. Set before the other static initialisers run: built on
// first use, never destroyed.
std::optional<std::string>& com1_from_command_line() {
  static pc::Immortal<std::optional<std::string>> value;
  return value.get();
}

}  // namespace

std::unique_ptr<pc::LineBackend> open_port_from_env(unsigned com) {
  const std::string name = "KOLVEN_COM" + std::to_string(com + 1);
  const std::optional<std::string>& given = com1_from_command_line();
  const char* env = com == 0 && given ? given->c_str() : std::getenv(name.c_str());
  if (env == nullptr) {
    // Unset COM1 is most likely a first run: say how to plug it in. The other ports are
    // not the program's, so unset there is the usual case and says nothing; empty or
    // "none" leave a port unplugged on purpose, and quietly too.
    if (com == 0) say(com, "nothing plugged in (no LINE given and " + name + " not set; see kolven --help)");
    return nullptr;
  }
  const std::string value = env;
  auto line = open_line(com, value);
  if (!line.ok()) {
    say(com, printable(value) + ": " + escape_controls(line.reason()));
    return nullptr;
  }
  return line.take();
}

void plug_com1_into(std::string value) { com1_from_command_line() = std::move(value); }

}  // namespace host

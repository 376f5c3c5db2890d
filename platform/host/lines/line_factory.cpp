#include "platform/host/lines/line_factory.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/failure.h"
#include "platform/host/log/port_log.h"
#include "platform/host/lines/fd_line.h"
#include "platform/host/lines/line_choice.h"
#include "platform/host/lines/line_share.h"
#include "platform/host/lines/line_suggestion.h"
#include "platform/host/console/messages.h"
#include "platform/host/lines/pty_line.h"
#include "platform/host/lines/replay_line.h"
#include "platform/host/lines/rfc2217_line.h"
#include "platform/host/lines/serial_line.h"
#include "platform/host/lines/socket_line.h"
#include "platform/host/lines/start_hint.h"
#include "platform/host/lines/terminal_path.h"
#include "platform/pc/loopback_line.h"

namespace host {

namespace {

using Opened = Result<PortLine>;

// The loopback plug, its bytes told to the session log and the share as a host line's
// are: what comes back is what the line gave the UART. It marks its readiness as the
// plug does.
class LoggedLoopback final : public pc::LineBackend, public SharedEnd {
 public:
  explicit LoggedLoopback(unsigned com) : com_(com) { share_line_opened(com_, *this); }
  ~LoggedLoopback() override { share_line_closed(com_, *this); }
  LoggedLoopback(const LoggedLoopback&) = delete;
  LoggedLoopback& operator=(const LoggedLoopback&) = delete;

  std::size_t receive(std::span<std::uint8_t> room) override {
    const std::size_t n = plug_.receive(room);
    tell_taps_received(com_, room.first(n));
    if (n < room.size()) readiness().mark_drained();
    if (client_refused_ && n != 0) {
      client_refused_ = false;
      share_line_ready(com_);  // the wire has room again
    }
    return n;
  }
  bool send_from_client(std::uint8_t byte) override {
    client_refused_ = !plug_.transmit(byte);
    if (client_refused_) return false;
    readiness().mark_readable();
    log_port_sent(com_, byte);
    return true;
  }
  bool transmit(std::uint8_t byte) override {
    if (!plug_.transmit(byte)) return false;
    readiness().mark_readable();
    log_port_sent(com_, byte);
    return true;
  }
  void apply(const pc::LineSettings& settings) override { plug_.apply(settings); }
  void set_modem_control(const pc::ModemControl& control) override { plug_.set_modem_control(control); }
  std::uint8_t modem_status() override { return plug_.modem_status(); }

 private:
  unsigned com_;
  pc::LoopbackLine plug_;
  bool client_refused_ = false;
};

template <class Line>
Opened upcast(Result<std::unique_ptr<Line>> line) {
  if (!line.ok()) return line.failure();
  std::unique_ptr<Line> opened = line.take();
  Watched* watched = opened.get();
  return PortLine{std::move(opened), watched};
}

struct Opener {
  unsigned com;

  Opened operator()(const choice::Nothing&) const { return PortLine{}; }
  Opened operator()(const choice::Loopback&) const { return PortLine{std::make_unique<LoggedLoopback>(com)}; }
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
    return upcast(open_socket_line<SocketLine>(com, addresses.take(), "rfc2217:" + host_port(t.host, t.port)));
  }
  Opened operator()(const choice::Rfc2217& r) const {
    auto addresses = resolve_tcp(r.host, r.port);
    if (!addresses.ok()) return addresses.failure();
    // The same server as a raw TCP port, should it speak no telnet.
    return upcast(open_socket_line<Rfc2217Line>(com, addresses.take(), "tcp:" + host_port(r.host, r.port)));
  }

  // HOST:PORT as a value writes it, an IPv6 address in brackets.
  static std::string host_port(const std::string& host, unsigned port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  Opened operator()(const choice::Unix& u) const {
    auto address = unix_address(u.path);
    if (!address.ok()) return address.failure();
    return upcast(open_socket_line<SocketLine>(com, std::vector<SocketAddress>{address.take()}));
  }
  Opened operator()(const choice::Replay& r) const { return upcast(ReplayLine::open(com, r.path)); }
};

// Whether a line of this kind that cannot be opened now may be there later: a device
// not plugged in yet, a server not listening, a socket not made. A new pty, a loopback
// plug and nothing are there or never; so is a socket path too long to be one, and a
// device path that names the program's own console with no link on the way.
struct MayAppear {
  bool operator()(const choice::Device& d) const { return !names_own_console(d.path); }
  bool operator()(const choice::Tcp&) const { return true; }
  bool operator()(const choice::Rfc2217&) const { return true; }
  bool operator()(const choice::Unix& u) const { return unix_address(u.path).ok(); }
  bool operator()(const choice::Replay& r) const { return trace_may_appear(r.path); }
  template <class Other>
  bool operator()(const Other&) const {
    return false;
  }
};

struct Attempt {
  Opened line;
  bool may_appear = false;  // the failure, if any, may pass
};

Attempt open_line(unsigned com, const ChosenLine& line) {
  auto opened = std::visit(Opener{com}, line.choice);
  if (opened.ok() && opened.value()) say_start_hint(com, line.choice, line.value);
  const bool may_appear = !opened.ok() && std::visit(MayAppear{}, line.choice);
  return {std::move(opened), may_appear};
}

// A variable's value, parsed now and opened.
Attempt open_value(unsigned com, const std::string& value) {
  auto parsed = parse_line_choice(value);
  if (!parsed.ok()) {
    const auto meant = suggested_line(value);
    return {meant ? Failure{parsed.reason() + "; did you mean " + printable(*meant) + "?"} : parsed.failure()};
  }
  return open_line(com, ChosenLine{value, parsed.take()});
}

}  // namespace

static_assert(wait_interval == FdLine::retry_interval, "a line awaited is looked for as a lost one is");

PortAttempt try_port_from_env(unsigned com, const Com1Choice& com1, SaidReasons& said) {
  const std::string name = "KOLVEN_COM" + std::to_string(com + 1);
  const bool from_line = com == 0 && com1.line;
  const char* env = from_line ? nullptr : std::getenv(name.c_str());
  if (!from_line && env == nullptr) {
    // Unset COM1 is most likely a first run: say how to plug it in. The other ports are
    // not the program's, so unset there is the usual case and says nothing; empty or
    // "none" leave a port unplugged on purpose, and quietly too.
    if (com == 0) say(com, "nothing plugged in (no LINE given and " + name + " not set; see kolven --help)");
    return {};
  }
  const std::string value = from_line ? com1.line->value : env;
  Attempt attempt = from_line ? open_line(com, *com1.line) : open_value(com, value);
  if (attempt.line.ok()) return {attempt.line.take()};
  const std::string why = printable(value) + ": " + escape_controls(attempt.line.reason());
  if (com != 0 || !com1.waits || !attempt.may_appear) {
    say(com, why);
    return {};
  }
  // A new reason each time (the link re-pointed, the device replaced) is said once, as a
  // lost line's return says it: the wait is not stuck on the first.
  const bool first = said.empty();
  if (said.insert(attempt.line.reason()).second) {
    say(com, first ? "waiting for " + why + "; Ctrl+C ends the wait" : "still waiting for " + why);
  }
  return {{}, true};
}

PortAttempt try_port_from_env(unsigned com, const Com1Choice& com1) {
  SaidReasons said;
  return try_port_from_env(com, com1, said);
}

PortLine open_port_from_env(unsigned com) { return std::move(try_port_from_env(com).port); }

}  // namespace host

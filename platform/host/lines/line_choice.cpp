#include "platform/host/lines/line_choice.h"

#include <charconv>

namespace host {

namespace {

constexpr unsigned max_port = 65535;
constexpr std::string_view known =
    "expected a device path, none, loopback, pty, pty:LINK, tcp:HOST:PORT, rfc2217:HOST:PORT, unix:PATH or replay:FILE";

Result<unsigned> parse_port(std::string_view text) {
  if (text.empty()) return Failure{"no port after the host"};
  unsigned long port = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (err == std::errc::result_out_of_range) return Failure{"port out of range"};
  if (err != std::errc{} || end != text.data() + text.size()) return Failure{"port is not a number"};
  if (port == 0 || port > max_port) return Failure{"port out of range"};
  return static_cast<unsigned>(port);
}

// HOST:PORT after "word:", as a Tcp.
Result<choice::Tcp> parse_host_port(std::string_view word, std::string_view rest) {
  if (rest.empty()) return Failure{"no HOST:PORT after " + std::string(word) + ":"};
  std::string_view host;
  std::string_view after;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Failure{"no ']' after the IPv6 address"};
    host = rest.substr(1, close - 1);
    after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Failure{"':' expected after ']'"};
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    if (after.find(':', 1) != std::string_view::npos) {
      return Failure{"an IPv6 address goes in brackets: " + std::string(word) + ":[ADDRESS]:PORT"};
    }
  }
  if (host.empty()) return Failure{"no host before the port"};
  if (after.empty()) return Failure{"no :PORT after the host"};
  auto port = parse_port(after.substr(1));
  if (!port.ok()) return port.failure();
  return choice::Tcp{std::string(host), port.value()};
}

}  // namespace

Result<LineChoice> parse_line_choice(std::string_view value) {
  if (value.empty() || value == "none") return LineChoice{choice::Nothing{}};
  if (value == "loopback") return LineChoice{choice::Loopback{}};
  if (value == "pty") return LineChoice{choice::Pty{}};
  const auto colon = value.find(':');
  const auto slash = value.find('/');
  if (slash < colon) return LineChoice{choice::Device{std::string(value)}};
  if (colon == std::string_view::npos) return Failure{"unknown line (" + std::string(known) + ")"};
  const std::string_view word = value.substr(0, colon);
  const std::string_view rest = value.substr(colon + 1);
  if (word == "tcp" || word == "rfc2217") {
    auto address = parse_host_port(word, rest);
    if (!address.ok()) return address.failure();
    if (word == "tcp") return LineChoice{address.take()};
    auto [host, port] = address.take();
    return LineChoice{choice::Rfc2217{std::move(host), port}};
  }
  if (word == "pty") {
    if (rest.empty()) return Failure{"no link name after pty:"};
    return LineChoice{choice::Pty{std::string(rest)}};
  }
  if (word == "unix") {
    if (rest.empty()) return Failure{"no socket path after unix:"};
    return LineChoice{choice::Unix{std::string(rest)}};
  }
  if (word == "replay") {
    if (rest.empty()) return Failure{"no trace file after replay:"};
    return LineChoice{choice::Replay{std::string(rest)}};
  }
  return Failure{"unknown line type \"" + printable(word) + "\" (" + std::string(known) + ")"};
}

}  // namespace host

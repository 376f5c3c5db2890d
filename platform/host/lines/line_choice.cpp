#include "platform/host/lines/line_choice.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace host {

namespace {

constexpr unsigned max_port = 65535;

Result<unsigned> parse_port(std::string_view text) {
  if (text.empty()) return Failure{"no port after the host"};
  unsigned long port = 0;
  // Stops at the first non-digit, so "80x" parses as 80 with end short of the text, which the
  // check on end refuses. A sign or leading space fails too.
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
    // For "[::1]:80" close is 4: host is the 3 characters "::1" and after is ":80".
    host = rest.substr(1, close - 1);
    after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Failure{"':' expected after ']'"};
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    // The colon stays in after, so "host" and "host:" fail with different messages.
    after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    // The search skips the port's own colon; a second one, as in "::1:80", means an unbracketed
    // IPv6 address.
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

Result<LineChoice> tcp_after(std::string_view rest) {
  auto address = parse_host_port("tcp", rest);
  if (!address.ok()) return address.failure();
  return LineChoice{address.take()};
}

Result<LineChoice> rfc2217_after(std::string_view rest) {
  auto address = parse_host_port("rfc2217", rest);
  if (!address.ok()) return address.failure();
  auto [host, port] = address.take();
  return LineChoice{choice::Rfc2217{std::move(host), port}};
}

Result<LineChoice> pty_after(std::string_view rest) {
  if (rest.empty()) return Failure{"no link name after pty:"};
  return LineChoice{choice::Pty{std::string(rest)}};
}

Result<LineChoice> unix_after(std::string_view rest) {
  if (rest.empty()) return Failure{"no socket path after unix:"};
  return LineChoice{choice::Unix{std::string(rest)}};
}

Result<LineChoice> replay_after(std::string_view rest) {
  if (rest.empty()) return Failure{"no trace file after replay:"};
  return LineChoice{choice::Replay{std::string(rest)}};
}

// Every kind of line but a device path, which is told by its '/'. The list of kinds in
// messages follows this order.
constexpr auto kinds = std::to_array<LineKind>({
    {"none", [] { return LineChoice{choice::Nothing{}}; }, "", nullptr},
    {"loopback", [] { return LineChoice{choice::Loopback{}}; }, "", nullptr},
    {"pty", [] { return LineChoice{choice::Pty{}}; }, "LINK", pty_after},
    {"tcp", nullptr, "HOST:PORT", tcp_after},
    {"rfc2217", nullptr, "HOST:PORT", rfc2217_after},
    {"unix", nullptr, "PATH", unix_after},
    {"replay", nullptr, "FILE", replay_after},
});

const LineKind* kind_named(std::string_view word) {
  const auto* found = std::ranges::find(kinds, word, &LineKind::word);
  return found == kinds.end() ? nullptr : found;
}

std::string listed_kinds() {
  std::vector<std::string> forms{"a device path"};
  for (const LineKind& k : kinds) {
    if (k.alone != nullptr) forms.emplace_back(k.word);
    if (k.after_colon != nullptr) forms.push_back(std::string(k.word) + ":" + std::string(k.takes));
  }
  std::string text = "expected ";
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i != 0) text += i + 1 == forms.size() ? " or " : ", ";
    text += forms[i];
  }
  return text;
}

// An entry named `name` in `here`, and its path as the line takes it.
std::optional<std::string> entry_here(std::string_view name, const std::string& here) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;  // no path can hold one
  std::string path = here.empty() ? std::string(name) : here + "/" + std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace

std::span<const LineKind> line_kinds() { return kinds; }

const std::string& known_kinds() {
  static const std::string text = listed_kinds();
  return text;
}

Result<LineChoice> parse_line_choice(std::string_view value, const std::string& here) {
  if (value.empty()) return LineChoice{choice::Nothing{}};
  const auto colon = value.find(':');
  if (value.find('/') < colon) return LineChoice{choice::Device{std::string(value)}};
  if (colon == std::string_view::npos) {
    if (const LineKind* kind = kind_named(value); kind != nullptr && kind->alone != nullptr) return kind->alone();
    if (auto path = entry_here(value, here)) return LineChoice{choice::Device{std::move(*path)}};
    return Failure{"unknown line (" + known_kinds() + ")"};
  }
  const std::string_view word = value.substr(0, colon);
  if (const LineKind* kind = kind_named(word); kind != nullptr && kind->after_colon != nullptr)
    return kind->after_colon(value.substr(colon + 1));
  return Failure{"unknown line type \"" + printable(word) + "\" (" + known_kinds() + ")"};
}

}  // namespace host

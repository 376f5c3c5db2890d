// What a user may give as settings: a KOLVEN_COMn value and the command line. Input:
// the arguments, separated by NUL bytes; each argument is also a KOLVEN_COMn value.
//
// A value that is understood is one kind of line, written back it means the same; a
// port is 1 to 65535, a host is not empty; a value with '/' before any ':' is that
// device. A command line decides by its first decisive argument: what follows it
// changes nothing, --help, --version and --list only where they are given, a LINE and
// a log only as given. Every reason for a refusal is one printable line of bounded length:
// well-formed UTF-8 without a control character, C1 included.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"
#include "platform/host/process/command_line.h"

namespace {

using fuzz::check;
namespace choice = host::choice;
namespace command = host::command;

// A quoted value (shown_value_limit and "...") and the words around it.
constexpr std::size_t longest_reason = host::shown_value_limit + 200;

// The code points of `text` if it is well-formed UTF-8 (shortest forms, no surrogates,
// nothing past U+10FFFF), else nothing. Decoded by value, not by the byte ranges that
// the messages use, so that the two can disagree.
std::optional<std::vector<char32_t>> decoded(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = lead < 0x80         ? 1
                               : lead >> 5 == 0x6  ? 2
                               : lead >> 4 == 0xE  ? 3
                               : lead >> 3 == 0x1E ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t point = length == 1 ? lead : lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) return std::nullopt;
      point = point << 6 | (next & 0x3FU);
    }
    constexpr std::array<char32_t, 5> least = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least.at(length) || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    points.push_back(point);
    i += length;
  }
  return points;
}

// C0, DEL and C1.
bool is_control_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void check_reason(const std::string& reason) {
  check(!reason.empty(), "a refusal says why");
  check(reason.size() <= longest_reason, "a refusal's reason is of bounded length");
  const auto points = decoded(reason);
  check(points.has_value(), "a refusal's reason is well-formed UTF-8");
  if (points) {
    check(std::none_of(points->begin(), points->end(), is_control_point),
          "a refusal's reason is one line without control characters (C0, DEL or C1)");
  }
}

// The value that asks for `c`.
struct Written {
  static std::string network(const char* kind, const std::string& host, unsigned port) {
    const bool bracketed = host.find(':') != std::string::npos || host.starts_with('[');
    return kind + (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  std::string operator()(const choice::Nothing&) const { return "none"; }
  std::string operator()(const choice::Loopback&) const { return "loopback"; }
  std::string operator()(const choice::Device& d) const { return d.path; }
  std::string operator()(const choice::Pty& p) const { return p.link.empty() ? "pty" : "pty:" + p.link; }
  std::string operator()(const choice::Tcp& t) const { return network("tcp:", t.host, t.port); }
  std::string operator()(const choice::Rfc2217& r) const { return network("rfc2217:", r.host, r.port); }
  std::string operator()(const choice::Unix& u) const { return "unix:" + u.path; }
  std::string operator()(const choice::Replay& r) const { return "replay:" + r.path; }
};

bool same(const host::LineChoice& a, const host::LineChoice& b) {
  return a.index() == b.index() && std::visit(Written{}, a) == std::visit(Written{}, b);
}

void check_line_choice(std::string_view value) {
  auto parsed = host::parse_line_choice(value);
  if (!parsed.ok()) {
    check_reason(parsed.failure().reason);
    return;
  }
  const host::LineChoice& c = parsed.value();
  const auto slash = value.find('/');
  if (slash < value.find(':')) {
    const auto* device = std::get_if<choice::Device>(&c);
    check(device != nullptr && device->path == value, "a value with '/' before any ':' is that device");
  }
  if (const auto* tcp = std::get_if<choice::Tcp>(&c)) {
    check(!tcp->host.empty(), "a TCP line has a host");
    check(tcp->port >= 1 && tcp->port <= 65535, "a TCP port is 1 to 65535");
  }
  if (const auto* net = std::get_if<choice::Rfc2217>(&c)) {
    check(!net->host.empty(), "a network serial port has a host");
    check(net->port >= 1 && net->port <= 65535, "a network serial port's port is 1 to 65535");
  }
  auto again = host::parse_line_choice(std::visit(Written{}, c));
  check(again.ok() && same(again.value(), c), "a line choice written back means the same");
}

std::string described(const host::Command& c) {
  if (std::holds_alternative<command::Help>(c)) return "help";
  if (std::holds_alternative<command::Version>(c)) return "version";
  if (std::holds_alternative<command::List>(c)) return "list";
  if (const auto* r = std::get_if<command::Refused>(&c)) return "refused " + r->reason;
  const auto& run = std::get<command::Run>(c);
  return "run " + (run.line ? run.line->value : "-") + " " + run.log.value_or("-");
}

void check_command_line(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(a.c_str());
  const host::Command result = host::parse_command_line(argv);
  const auto given = [&](std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& s) { return s == a || s == b; });
  };
  if (std::holds_alternative<command::Help>(result)) check(given("-h", "--help"), "help only when asked for");
  if (std::holds_alternative<command::Version>(result))
    check(given("-V", "--version"), "the version only when asked for");
  if (std::holds_alternative<command::List>(result)) check(given("--list", "--list"), "the list only when asked for");
  if (const auto* refused = std::get_if<command::Refused>(&result)) check_reason(refused->reason);
  if (const auto* run = std::get_if<command::Run>(&result)) {
    for (const std::string& a : args) {
      if (a == "--") break;
      check(a != "-h" && a != "--help" && a != "-V" && a != "--version" && a != "--list",
            "--help, --version and --list are never passed over");
    }
    if (const auto missing = host::incomplete(*run)) check_reason(missing->reason);
    if (run->line) {
      check(given(run->line->value, run->line->value), "the LINE is an argument as given");
      auto again = host::parse_line_choice(run->line->value);
      check(again.ok() && same(again.value(), run->line->choice), "the LINE's choice is the one its value names");
    }
    if (run->log) check(given(*run->log, "--log=" + *run->log), "the log is named as given");
    return;
  }
  // Decided: whatever follows changes nothing.
  argv.push_back("--help");
  check(described(host::parse_command_line(argv)) == described(result), "the first decisive argument wins");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    if (end == input.size()) break;
    start = end + 1;
  }
  for (const std::string& a : args) check_line_choice(a);
  check_command_line(args);
  return 0;
}

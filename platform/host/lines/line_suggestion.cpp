#include "platform/host/lines/line_suggestion.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/host/core/failure.h"
#include "platform/host/lines/line_choice.h"

namespace host {

namespace {

// The kinds a bare word may name, and those written "kind:...".
constexpr std::array<std::string_view, 3> bare_kinds = {"loopback", "pty", "none"};
constexpr std::array<std::string_view, 4> typed_kinds = {"tcp", "rfc2217", "pty", "unix"};

// Other programs' words for a kind of line that takes HOST:PORT, and ours for it.
struct Spelling {
  std::string_view word;
  std::string_view kind;
};
constexpr auto host_port_spellings = std::to_array<Spelling>({
    {"tcp", "tcp"},
    {"rfc2217", "rfc2217"},
    {"socket", "tcp"},  // a raw TCP port, as URLs of serial libraries write it
    {"telnet", "rfc2217"},
});

// Bare words that are device names without /dev, as serial devices are called.
constexpr std::array<std::string_view, 3> device_prefixes = {"tty", "cu.", "rfcomm"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The closest kind to `word`, when it is close enough to be a slip: one edit for the
// short words, two for the long ones; other letter cases count as none.
template <std::size_t N>
std::optional<std::string_view> closest_kind(std::string_view word, const std::array<std::string_view, N>& kinds) {
  constexpr std::size_t long_word = 6;
  if (word.size() > 2 * long_word) return std::nullopt;  // too far from every kind, and cheap to say so
  const std::string typed = lower(word);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view kind : kinds) {
    const std::size_t allowed = kind.size() >= long_word ? 2 : 1;
    const std::size_t distance = typing_distance(typed, kind);
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = kind;
      best_distance = distance;
    }
  }
  return best;
}

bool is_character_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::optional<std::string_view> host_port_kind(std::string_view word) {
  const std::string typed = lower(word);
  for (const Spelling& s : host_port_spellings) {
    if (typed == s.word) return s.kind;
  }
  return std::nullopt;
}

// "tcp://host:1", as other programs take a URL: "tcp:host:1" here. Looked at before the
// value is parsed, for "tcp://host:1" parses, with "//host" for its host.
std::optional<std::string> from_url(std::string_view value) {
  constexpr std::string_view separator = "://";
  const auto at = value.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto kind = host_port_kind(value.substr(0, at));
  std::string_view rest = value.substr(at + separator.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!kind || rest.empty()) return std::nullopt;
  return std::string(*kind) + ":" + std::string(rest);
}

// "COM1" (or "com2:", as DOS wrote it): a port of the emulated PC, not a line.
bool is_com_port(std::string_view value) {
  if (value.ends_with(':')) value.remove_suffix(1);
  constexpr std::size_t size = 4;
  return value.size() == size && lower(value.substr(0, 3)) == "com" && value[3] >= '1' && value[3] <= '9';
}

bool is_device_name(std::string_view word) {
  return std::ranges::any_of(device_prefixes, [&](std::string_view p) { return word.starts_with(p); });
}

}  // namespace

std::size_t typing_distance(std::string_view a, std::string_view b) {
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

std::optional<std::string> suggested_line(std::string_view value, std::string_view dev) {
  if (value.empty()) return std::nullopt;
  if (auto url = from_url(value)) return url;
  if (parse_line_choice(value).ok()) return std::nullopt;
  const auto colon = value.find(':');
  if (value.find('/') < colon) return std::nullopt;  // a device path: its own errors say more
  if (colon == std::string_view::npos) {
    if (value != "." && value != "..") {
      std::string device = std::string(dev) + "/" + std::string(value);
      if (is_character_device(device)) return device;
    }
    if (const auto kind = closest_kind(value, bare_kinds)) return std::string(*kind);
    return std::nullopt;
  }
  const std::string_view word = value.substr(0, colon);
  const std::string_view rest = value.substr(colon);
  // The kind put right and the rest as given: what the rest lacks, if anything, its own
  // error says next. A kind named right whose rest is wrong: its own error says what is.
  if (const auto kind = closest_kind(word, typed_kinds)) {
    if (*kind == word) return std::nullopt;
    return std::string(*kind) + std::string(rest);
  }
  if (const auto kind = host_port_kind(word)) return std::string(*kind) + std::string(rest);
  // HOST:PORT alone is a TCP server's address.
  if (std::string tcp = "tcp:" + std::string(value); parse_line_choice(tcp).ok()) return tcp;
  return std::nullopt;
}

std::optional<std::string> never_a_line(std::string_view value, std::string_view dev) {
  if (value.empty()) return std::nullopt;  // nothing plugged in, as an empty KOLVEN_COM1
  // The value may be shown up to three times (quoted, as what was meant, as a device).
  const auto shown = [](std::string_view text) { return printable(text, shown_value_limit / 3); };
  const std::string quoted = "\"" + shown(value) + "\"";
  if (is_com_port(value))
    return "unknown line " + quoted + ": COM1 is what LINE plugs in: give a device, pty or a server";
  if (const auto meant = suggested_line(value, dev)) {
    // Only the kind's word was wrong ("tpc:host:1", "socket:host:1"): the rest is the same.
    const auto colon = value.find(':');
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    const bool word_only = !rest.empty() && meant->ends_with(rest) && meant->find(':') == meant->size() - rest.size();
    const std::string what = word_only ? "line type \"" + shown(value.substr(0, colon)) + "\"" : "line " + quoted;
    return "unknown " + what + ": did you mean " + shown(*meant) + "?";
  }
  const auto parsed = parse_line_choice(value);
  if (parsed.ok()) return std::nullopt;
  const auto colon = value.find(':');
  if (colon == std::string_view::npos && is_device_name(value)) {
    const std::string device = std::string(dev) + "/" + shown(value);
    return "unknown line " + quoted + ": there is no device " + device +
           " (kolven --list shows the serial lines; --wait " + device + " waits for one)";
  }
  // An unknown kind: the parser's reason names it already.
  if (colon != std::string_view::npos && std::ranges::find(typed_kinds, value.substr(0, colon)) == typed_kinds.end()) {
    return parsed.reason();
  }
  return "line " + quoted + ": " + parsed.reason();
}

}  // namespace host

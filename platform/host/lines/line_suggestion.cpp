#include "platform/host/lines/line_suggestion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/host/core/nearest_word.h"
#include "platform/host/lines/terminal_path.h"

namespace host {

namespace {

// The words of the kinds written alone, and of those written "word:...".
std::vector<std::string_view> kind_words(bool alone) {
  std::vector<std::string_view> words;
  for (const LineKind& k : line_kinds()) {
    if (alone ? k.alone != nullptr : k.after_colon != nullptr) words.push_back(k.word);
  }
  return words;
}
const std::vector<std::string_view>& bare_words() {
  static const std::vector<std::string_view> words = kind_words(true);
  return words;
}
const std::vector<std::string_view>& typed_words() {
  static const std::vector<std::string_view> words = kind_words(false);
  return words;
}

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
// ... and a Unix socket's, where a path follows it.
constexpr std::string_view socket_word = "socket";
constexpr std::string_view unix_kind = "unix";

// Bare words that are device names without /dev, as serial devices are called.
constexpr std::array<std::string_view, 3> device_prefixes = {"tty", "cu.", "rfcomm"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Read as a value reads it: a '/' before any ':'.
bool is_path(std::string_view text) { return text.find('/') < text.find(':'); }

// Our kind for another program's word for one, given what follows the word.
std::optional<std::string_view> our_kind(std::string_view word, std::string_view rest) {
  const std::string typed = lower(word);
  if (typed == socket_word && is_path(rest)) return unix_kind;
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
  std::string_view rest = value.substr(at + separator.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const auto kind = our_kind(value.substr(0, at), rest);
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

// A bare name's device under the device directory, as the opening rule judges it. Only a
// character device there is what the name was meant to be: not /dev/pts or /dev/shm.
struct DeviceLook {
  std::string path;
  bool there = false;                  // a character device, links followed
  std::optional<std::string> refused;  // why the opening rule would not take it
};

DeviceLook look_at_device(std::string_view name, std::string_view dev) {
  DeviceLook look;
  look.path = std::string(dev) + "/" + std::string(name);
  if (name == "." || name == "..") return look;
  auto resolved = resolve_device_path(look.path);
  if (!resolved.ok() || !S_ISCHR(resolved.value().st.st_mode)) return look;
  look.there = true;
  // Judged for a path of no name of its own, the reason names what the name leads to.
  const auto judged = judge_terminal("", resolved.value(), own_terminals(), ::getuid());
  if (!judged.ok()) look.refused = judged.reason();
  return look;
}

// What a bare name was meant to be: its device, where that would be taken; a kind one
// slip away, where no device has that name (one that does is what was meant, and is
// refused for what it is).
std::optional<std::string> meant_bare(std::string_view value, const DeviceLook& device) {
  if (device.there) return device.refused ? std::nullopt : std::optional(device.path);
  if (const auto kind = nearest_word(value, bare_words())) return std::string(*kind);
  return std::nullopt;
}

// What "word:rest" was meant to be: the kind put right and the rest as given (what the
// rest lacks, if anything, its own error says next); a kind named right whose rest is
// wrong has its own error to say what is; HOST:PORT alone is a TCP server's address.
std::optional<std::string> meant_typed(std::string_view value) {
  const auto colon = value.find(':');
  const std::string_view word = value.substr(0, colon);
  const std::string_view rest = value.substr(colon);
  if (const auto kind = nearest_word(word, typed_words())) {
    if (*kind == word) return std::nullopt;
    return std::string(*kind) + std::string(rest);
  }
  if (const auto kind = our_kind(word, rest.substr(1))) return std::string(*kind) + std::string(rest);
  if (std::string tcp = "tcp:" + std::string(value); parse_line_choice(tcp).ok()) return tcp;
  return std::nullopt;
}

// A value shown up to three times in one line (quoted, as what was meant, as a device).
std::string shown(std::string_view text) { return printable(text, shown_value_limit / 3); }

// "unknown line type "tpc": did you mean tcp:host:1?" where only the kind's word was
// wrong, else the whole value is named.
std::string did_you_mean(std::string_view value, const std::string& meant) {
  const auto colon = value.find(':');
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  const bool word_only = !rest.empty() && meant.ends_with(rest) && meant.find(':') == meant.size() - rest.size();
  const std::string what = word_only ? "line type \"" + shown(value.substr(0, colon)) + "\""
                                     : "line \"" + shown(value) + "\"";
  return "unknown " + what + ": did you mean " + shown(meant) + "?";
}

// Why `value`, which the parser refused for `reason`, can never be a line.
std::string never_a_line(std::string_view value, const std::string& reason, std::string_view dev) {
  const std::string quoted = "\"" + shown(value) + "\"";
  if (is_com_port(value))
    return "unknown line " + quoted + ": COM1 is what LINE plugs in: give a device, pty or a server";
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    const DeviceLook device = look_at_device(value, dev);
    if (const auto meant = meant_bare(value, device)) return did_you_mean(value, *meant);
    if (device.refused) return "unknown line " + quoted + ": " + *device.refused;
    if (is_device_name(value)) {
      const std::string path = shown(device.path);
      return "unknown line " + quoted + ": there is no device " + path +
             " (kolven --list shows the serial lines; --wait " + path + " waits for one)";
    }
    return "line " + quoted + ": " + reason;
  }
  if (const auto meant = meant_typed(value)) return did_you_mean(value, *meant);
  // An unknown kind: the parser's reason names it already.
  if (std::ranges::find(typed_words(), value.substr(0, colon)) == typed_words().end()) return reason;
  return "line " + quoted + ": " + reason;
}

}  // namespace

std::optional<std::string> suggested_line(std::string_view value, std::string_view dev) {
  if (value.empty()) return std::nullopt;
  if (auto url = from_url(value)) return url;
  if (parse_line_choice(value).ok()) return std::nullopt;
  if (value.find(':') == std::string_view::npos) return meant_bare(value, look_at_device(value, dev));
  return meant_typed(value);
}

Result<LineChoice> choose_line(std::string_view value, const LinePlaces& places) {
  if (auto url = from_url(value)) return Failure{did_you_mean(value, *url)};
  auto parsed = parse_line_choice(value, places.here);
  if (parsed.ok()) return parsed;
  return Failure{never_a_line(value, parsed.reason(), places.dev)};
}

}  // namespace host

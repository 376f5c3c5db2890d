#include "platform/host/lines/line_suggestion.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/host/lines/line_choice.h"

namespace host {

namespace {

// The kinds a bare word may name, and those written "kind:...".
constexpr std::array<std::string_view, 3> bare_kinds = {"loopback", "pty", "none"};
constexpr std::array<std::string_view, 4> typed_kinds = {"tcp", "rfc2217", "pty", "unix"};

// Edits from `a` to `b`, a swap of two neighbours counting as one (typing "tpc" for
// "tcp" is one slip, not two).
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

}  // namespace

std::optional<std::string> suggested_line(std::string_view value, std::string_view dev) {
  if (value.empty() || parse_line_choice(value).ok()) return std::nullopt;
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
  const auto kind = closest_kind(word, typed_kinds);
  // A kind named right whose rest is wrong: its own error says what is.
  if (!kind || *kind == word) return std::nullopt;
  // The kind put right and the rest as given: what the rest lacks, if anything, its own
  // error says next.
  return std::string(*kind) + std::string(value.substr(colon));
}

}  // namespace host

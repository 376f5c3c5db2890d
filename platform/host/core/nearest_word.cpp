#include "platform/host/core/nearest_word.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace host {

namespace {

constexpr std::size_t long_word = 7;  // "rfc2217", "--exit-after": two slips allowed

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t slips_allowed(std::string_view word) { return word.size() >= long_word ? 2 : 1; }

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

}  // namespace

std::optional<std::string_view> nearest_word(std::string_view typed, std::span<const std::string_view> words) {
  const std::string folded = lower(typed);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const std::string_view word : words) {
    const std::size_t allowed = slips_allowed(word);
    // The distance is at least the difference in length: a very long argument costs
    // nothing to turn down.
    if (std::max(folded.size(), word.size()) - std::min(folded.size(), word.size()) > allowed) continue;
    const std::size_t distance = typing_distance(folded, word);
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace host

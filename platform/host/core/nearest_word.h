// The word a user most likely meant when what was typed is none of the words taken: an
// option, a kind of line. One rule for every "did you mean".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace host {

// The word of `words` nearest to `typed`, letter case aside, when it is near enough to
// be a slip: one edit from a word of up to six letters, two from a longer one. The word
// itself when `typed` is one of them in other letters, or as it is. `words` are written
// in lower case.
std::optional<std::string_view> nearest_word(std::string_view typed, std::span<const std::string_view> words);

}  // namespace host

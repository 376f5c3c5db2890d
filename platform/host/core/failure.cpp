#include "platform/host/core/failure.h"

#include <array>
#include <utility>

#include "platform/host/core/terminal_bytes.h"

namespace host {

namespace {

using bytes::is_control;
using bytes::is_utf8_continuation;

std::string escape_of(unsigned char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      constexpr std::array<char, 17> hex = {"0123456789abcdef"};
      constexpr unsigned nibble_bits = 4;
      constexpr unsigned nibble = 0x0F;
      return {'\\', 'x', hex[c >> nibble_bits], hex[c & nibble]};
    }
  }
}

// The bytes that may follow a UTF-8 lead byte as its second: narrower than the
// continuation bytes after some leads, so that no overlong form, no surrogate and
// nothing past U+10FFFF is taken for a character.
struct Lead {
  std::size_t length;  // of the whole sequence, 0 for a byte that starts none
  unsigned char second_low;
  unsigned char second_high;
};

constexpr Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // not U+D800-U+DFFF
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // up to U+10FFFF
  return {0, 0, 0};
}

// The length of the well-formed UTF-8 character at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
  const Lead lead = lead_of(static_cast<unsigned char>(text[0]));
  if (lead.length == 0 || text.size() < lead.length) return 0;
  if (lead.length == 1) return 1;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < lead.second_low || second > lead.second_high) return 0;
  for (std::size_t i = 2; i < lead.length; ++i) {
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return lead.length;
}

// U+0080-U+009F, the C1 controls (0x9B is CSI), as UTF-8: C2 80 to C2 9F.
constexpr unsigned char c1_lead = 0xC2;
constexpr unsigned char c1_last = 0x9F;

// The first character of `text` as a message shows it, and how many bytes it took: a
// control character (C0, DEL or C1) or a byte that is not part of well-formed UTF-8 as
// escapes, any other character as it is. Never empty.
std::pair<std::string, std::size_t> first_shown(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (is_control(c)) return {escape_of(c), 1};
  const std::size_t length = utf8_length(text);
  if (length == 0) return {escape_of(c), 1};
  if (length == 2 && c == c1_lead && static_cast<unsigned char>(text[1]) <= c1_last) {
    return {escape_of(c) + escape_of(static_cast<unsigned char>(text[1])), 2};
  }
  return {std::string(text.substr(0, length)), length};
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [piece, used] = first_shown(text);
    out += piece;
    text.remove_prefix(used);
  }
  return out;
}

std::string printable(std::string_view value, std::size_t limit) {
  std::string out;
  while (!value.empty()) {
    // Whole characters and whole escapes, so that a cut never splits either.
    const auto [piece, used] = first_shown(value);
    if (out.size() + piece.size() > limit) return out + "...";
    out += piece;
    value.remove_prefix(used);
  }
  return out;
}

}  // namespace host

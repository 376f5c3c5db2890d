/*
 * Turns text into a form fit for a one-line message by replacing control bytes with visible
 * escapes. Both public functions share the same byte tests and escapes; one converts the whole
 * text, the other builds it piece by piece to stop at a length limit.
 */
#include "platform/host/failure.h"

#include <array>

namespace host {

namespace {

constexpr unsigned char first_printable = 0x20;
constexpr unsigned char del = 0x7F;
constexpr unsigned char utf8_continuation_mask = 0xC0;
constexpr unsigned char utf8_continuation = 0x80;

bool is_control(unsigned char c) { return c < first_printable || c == del; }
bool is_continuation(unsigned char c) { return (c & utf8_continuation_mask) == utf8_continuation; }

// The escape of one control character.
std::string escape_of(unsigned char c) {
  // Bytes without a short form become four characters, high nibble first: 0x1B gives \x1b.
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default: {
      constexpr std::array<char, 17> hex = {"0123456789abcdef"};
      constexpr unsigned nibble_bits = 4;
      constexpr unsigned nibble = 0x0F;
      return {'\\', 'x', hex[c >> nibble_bits], hex[c & nibble]};
    }
  }
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, so multi-byte characters survive.
    if (is_control(c)) out += escape_of(c);
    else out += ch;
  }
  return out;
}

std::string printable(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    // One character: a control character's escape, or a byte with the UTF-8
    // continuation bytes after it, so that a cut never splits either.
    std::string piece;
    if (const auto c = static_cast<unsigned char>(value[i]); is_control(c)) {
      piece = escape_of(c);
      ++i;
    } else {
      std::size_t end = i + 1;
      while (end < value.size() && is_continuation(static_cast<unsigned char>(value[end]))) ++end;
      piece = value.substr(i, end - i);
      i = end;
    }
    // The limit counts bytes after escaping, without the dots: with 198 written, a four-byte
    // escape would make 202, so the result ends there.
    if (out.size() + piece.size() > shown_value_limit) return out + "...";
    out += piece;
  }
  return out;
}

}  // namespace host

#include "platform/host/core/failure.h"

#include <array>

#include "platform/host/core/terminal_bytes.h"

namespace host {

namespace {

using bytes::is_control;

// The escape of one control character.
std::string escape_of(unsigned char c) {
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
      while (end < value.size() && bytes::is_utf8_continuation(static_cast<unsigned char>(value[end]))) ++end;
      piece = value.substr(i, end - i);
      i = end;
    }
    if (out.size() + piece.size() > shown_value_limit) return out + "...";
    out += piece;
  }
  return out;
}

}  // namespace host

// The byte classes of terminal text, named once for the keyboard decoder, the
// terminal-query scanner and the messages that quote values: control sequences as
// terminals send them (ESC [ parameters intermediates final) and UTF-8.
#pragma once

#include <cstdint>

namespace host::bytes {

inline constexpr std::uint8_t esc = 0x1B;
inline constexpr std::uint8_t del = 0x7F;
inline constexpr std::uint8_t first_printable = 0x20;

// Parameter and intermediate bytes of a control sequence, 0x20-0x3F.
constexpr bool is_csi_body(std::uint8_t b) { return b >= 0x20 && b <= 0x3F; }
// The byte that ends one, 0x40-0x7E.
constexpr bool is_csi_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

constexpr bool is_control(std::uint8_t b) { return b < first_printable || b == del; }

// A byte that continues a UTF-8 sequence: 10xxxxxx.
constexpr bool is_utf8_continuation(std::uint8_t b) { return (b & 0xC0U) == 0x80U; }

}  // namespace host::bytes

/*
 * Turns the bytes a terminal sends into the key bytes of a PC: a plain byte, or 0 followed by a
 * scan code. Bytes enter through feed(), which moves a state machine on one byte at a time; an
 * escape sequence collects in sequence_ until its final byte, is looked up in the constant tables,
 * and its key is queued in keys_ for take(). An answer the terminal was asked for is recognised
 * before the key tables are tried and passed on byte by byte. Since a lone ESC looks like the
 * start of a sequence, the caller must also watch deadline() and call expire() when it is due.
 */
#include "platform/host/console/keys.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/host/core/terminal_bytes.h"

namespace host::keys {

namespace {

using bytes::del;
using bytes::esc;
using bytes::is_csi_body;
using bytes::is_csi_final;
constexpr std::uint8_t backspace = 0x08;
constexpr std::uint8_t nul = 0x00;      // Ctrl+@, Ctrl+Space
constexpr std::uint8_t ctrl_at = 0x03;  // its PC scan code: getch gives 0, then this
constexpr std::uint8_t space = 0x20;

// The same codes as the table below holds for '[' and 'O'. They are needed here because
// on_escape() takes these two bytes as the start of a sequence before it looks at the table.
constexpr std::uint8_t alt_bracket = 0x1A;  // Alt+[ : ESC [ with nothing after it
constexpr std::uint8_t alt_o = 0x18;        // Alt+O : ESC O with nothing after it

// Scan codes of one key, plain and with each modifier (the PC's precedence: Alt, then
// Ctrl, then Shift).
struct Codes {
  // The tables below fill these by position, so the order of the fields must not change.
  std::uint8_t plain, shift, ctrl, alt;
};

namespace key {
// F1 to F10 run in step: Shift adds 0x19 to the plain code, Ctrl 0x23 and Alt 0x2D, so F1 is 0x3B,
// 0x54, 0x5E, 0x68. F11 and F12 lie outside that run.
constexpr Codes f1{0x3B, 0x54, 0x5E, 0x68}, f2{0x3C, 0x55, 0x5F, 0x69}, f3{0x3D, 0x56, 0x60, 0x6A},
    f4{0x3E, 0x57, 0x61, 0x6B}, f5{0x3F, 0x58, 0x62, 0x6C}, f6{0x40, 0x59, 0x63, 0x6D}, f7{0x41, 0x5A, 0x64, 0x6E},
    f8{0x42, 0x5B, 0x65, 0x6F}, f9{0x43, 0x5C, 0x66, 0x70}, f10{0x44, 0x5D, 0x67, 0x71}, f11{0x85, 0x87, 0x89, 0x8B},
    f12{0x86, 0x88, 0x8A, 0x8C};
// Shift has no code of its own on these keys and repeats the plain one.
constexpr Codes up{0x48, 0x48, 0x8D, 0x98}, down{0x50, 0x50, 0x91, 0xA0}, right{0x4D, 0x4D, 0x74, 0x9D},
    left{0x4B, 0x4B, 0x73, 0x9B}, home{0x47, 0x47, 0x77, 0x97}, end{0x4F, 0x4F, 0x75, 0x9F},
    insert{0x52, 0x52, 0x92, 0xA2}, remove{0x53, 0x53, 0x93, 0xA3}, page_up{0x49, 0x49, 0x84, 0x99},
    page_down{0x51, 0x51, 0x76, 0xA1}, back_tab{0x0F, 0x0F, 0x94, 0xA5};
// The Linux console sends F13-F20 for Shift+F3 to Shift+F10.
constexpr Codes shift_f3{0x56, 0x56, 0x60, 0x6A}, shift_f4{0x57, 0x57, 0x61, 0x6B}, shift_f5{0x58, 0x58, 0x62, 0x6C},
    shift_f6{0x59, 0x59, 0x63, 0x6D}, shift_f7{0x5A, 0x5A, 0x64, 0x6E}, shift_f8{0x5B, 0x5B, 0x65, 0x6F},
    shift_f9{0x5C, 0x5C, 0x66, 0x70}, shift_f10{0x5D, 0x5D, 0x67, 0x71};
}  // namespace key

// ESC [ n ~
struct TildeKey {
  unsigned number;
  Codes codes;
};
// Home and End stand under two numbers each, as terminals differ. The numbers run with gaps (10,
// 16, 22, 27, 30); one that is not listed gives the unknown key.
constexpr auto tilde_keys = std::to_array<TildeKey>({
    {1, key::home},      {2, key::insert},    {3, key::remove},     {4, key::end},       {5, key::page_up},
    {6, key::page_down}, {7, key::home},      {8, key::end},        {11, key::f1},       {12, key::f2},
    {13, key::f3},       {14, key::f4},       {15, key::f5},        {17, key::f6},       {18, key::f7},
    {19, key::f8},       {20, key::f9},       {21, key::f10},       {23, key::f11},      {24, key::f12},
    {25, key::shift_f3}, {26, key::shift_f4}, {28, key::shift_f5},  {29, key::shift_f6}, {31, key::shift_f7},
    {32, key::shift_f8}, {33, key::shift_f9}, {34, key::shift_f10},
});

// ESC [ X, ESC [ 1 ; m X and ESC O X
struct FinalKey {
  char final_byte;
  Codes codes;
  bool csi_only = false;  // Shift+Tab has no ESC O form
};
constexpr auto final_keys = std::to_array<FinalKey>({
    {'A', key::up},
    {'B', key::down},
    {'C', key::right},
    {'D', key::left},
    {'H', key::home},
    {'F', key::end},
    {'P', key::f1},
    {'Q', key::f2},
    {'R', key::f3},
    {'S', key::f4},
    {'Z', key::back_tab, true},
});
// ESC [ [ A..E
constexpr std::array<Codes, 5> linux_fkeys = {key::f1, key::f2, key::f3, key::f4, key::f5};

// Alt+key, by the byte that follows ESC; 0 where no PC key has an Alt code.
constexpr std::array<std::uint8_t, 128> make_alt_codes() {
  std::array<std::uint8_t, 128> t{};
  struct Row {
    std::string_view keys;
    std::uint8_t first;
  };
  // The keys of a letter row have consecutive scan codes, so the place in the string is the
  // offset: 'w' is 0x10 + 1 = 0x11, 'x' is 0x2C + 1 = 0x2D.
  constexpr std::array<Row, 3> letter_rows = {{{"qwertyuiop", 0x10}, {"asdfghjkl", 0x1E}, {"zxcvbnm", 0x2C}}};
  for (const Row& row : letter_rows) {
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      const auto code = static_cast<std::uint8_t>(row.first + i);
      t[static_cast<std::uint8_t>(row.keys[i])] = code;
      t[static_cast<std::uint8_t>(row.keys[i] - 'a' + 'A')] = code;  // Shift keeps the code
    }
  }
  // 0 comes last, as on the keyboard's top row: '1' gets 0x78 and '0' gets 0x78 + 9 = 0x81. The
  // shifted string must stay in the same order, key for key, and follows the US layout.
  constexpr std::string_view digits = "1234567890";
  constexpr std::string_view shifted_digits = "!@#$%^&*()";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    t[static_cast<std::uint8_t>(digits[i])] = static_cast<std::uint8_t>(0x78 + i);
    t[static_cast<std::uint8_t>(shifted_digits[i])] = static_cast<std::uint8_t>(0x78 + i);
  }
  struct Pair {
    char plain, shifted;
    std::uint8_t code;
  };
  constexpr std::array<Pair, 11> symbols = {{{'-', '_', 0x82},
                                             {'=', '+', 0x83},
                                             {'[', '{', 0x1A},
                                             {']', '}', 0x1B},
                                             {';', ':', 0x27},
                                             {'\'', '"', 0x28},
                                             {'`', '~', 0x29},
                                             {'\\', '|', 0x2B},
                                             {',', '<', 0x33},
                                             {'.', '>', 0x34},
                                             {'/', '?', 0x35}}};
  for (const Pair& p : symbols) {
    t[static_cast<std::uint8_t>(p.plain)] = p.code;
    t[static_cast<std::uint8_t>(p.shifted)] = p.code;
  }
  t[del] = 0x0E;        // Alt+Backspace
  t[backspace] = 0x0E;  // Alt+Backspace, where Backspace sends ^H
  t['\r'] = 0x1C;       // Alt+Enter
  t['\t'] = 0xA5;       // Alt+Tab
  return t;
}
constexpr std::array<std::uint8_t, 128> alt_codes = make_alt_codes();
// Keyboard::expire() gives alt_x itself at a quiet end; this keeps it the same key as a typed
// Alt+X.
static_assert(alt_codes['x'] == alt_x && alt_codes['X'] == alt_x, "ESC x is the key that ends the program");

constexpr bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// Continuation bytes after a UTF-8 lead byte.
constexpr unsigned utf8_continuations(std::uint8_t lead) {
  // The top bits of the lead byte tell the length: 0xC3 masked with 0xE0 is 0xC0, so one byte
  // follows. ASCII, a stray continuation byte and 0xF8 or above give 0, so nothing is waited for
  // after them.
  if ((lead & 0xE0U) == 0xC0U) return 1;
  if ((lead & 0xF0U) == 0xE0U) return 2;
  if ((lead & 0xF8U) == 0xF0U) return 3;
  return 0;
}

// Modifier parameter m of the xterm forms: m - 1 is Shift 1, Alt 2, Ctrl 4, Meta 8.
std::optional<std::uint8_t> with_modifier(const Codes& codes, unsigned m) {
  constexpr unsigned shift = 1, alt = 2, ctrl = 4, meta = 8;
  constexpr unsigned largest = 16;
  // 0 must go before the subtraction: m - 1 would wrap round to all bits set and pass for Alt.
  if (m == 0 || m > largest) return std::nullopt;
  // For example m = 5 leaves 4, Ctrl; m = 6 leaves 5, Shift and Ctrl, which gives the Ctrl code.
  // Meta counts as Alt.
  const unsigned bits = m - 1;
  if (bits & (alt | meta)) return codes.alt;
  if (bits & ctrl) return codes.ctrl;
  if (bits & shift) return codes.shift;
  return codes.plain;
}

// Decimal parameters separated by ';'; an empty one is absent (0). Nothing when the
// body holds anything else (private markers, intermediates, sub-parameters).
std::optional<std::vector<unsigned>> parameters(std::string_view body) {
  // Tested before a digit is added, so a value can reach 99999 at most and cannot overflow; one
  // more digit rejects the whole body.
  constexpr unsigned too_large = 10000;
  // There is one parameter from the start, so the result is never an empty vector: an empty body
  // gives {0}, and "1;5" gives {1, 5}.
  std::vector<unsigned> params(1, 0);
  for (const char c : body) {
    if (c == ';') {
      params.push_back(0);
    } else if (is_digit(static_cast<std::uint8_t>(c)) && params.back() < too_large) {
      params.back() = params.back() * 10 + static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  return params;
}

const Codes* find_final(std::uint8_t final_byte, bool ss3) {
  // The result points into the constant table, so it stays valid; null means that no key has this
  // final byte in the form asked for.
  for (const FinalKey& k : final_keys) {
    if (static_cast<std::uint8_t>(k.final_byte) == final_byte && !(ss3 && k.csi_only)) return &k.codes;
  }
  return nullptr;
}

const Codes* find_tilde(unsigned number) {
  for (const TildeKey& k : tilde_keys) {
    if (k.number == number) return &k.codes;
  }
  return nullptr;
}

// The scan code of a complete ESC [ body final sequence, if it is a key.
std::optional<std::uint8_t> csi_key(std::string_view body, std::uint8_t final_byte) {
  const auto params = parameters(body);
  if (!params || params->size() > 2) return std::nullopt;
  const unsigned first = (*params)[0];
  // A missing modifier counts as 1, no modifier. One that is present but empty, as in ESC [ 3 ; ~,
  // is 0 and is refused by with_modifier().
  const unsigned modifier = params->size() == 2 ? (*params)[1] : 1;
  if (final_byte == '~') {
    const Codes* codes = find_tilde(first);
    return codes ? with_modifier(*codes, modifier) : std::nullopt;
  }
  // ESC [ X or ESC [ 1 ; m X
  if (first > 1 || (params->size() == 2 && first != 1)) return std::nullopt;
  // ESC [ A arrives here with first 0 and modifier 1 and gives 0x48; ESC [ 1 ; 5 A gives the Ctrl
  // code, 0x8D.
  const Codes* codes = find_final(final_byte, false);
  return codes ? with_modifier(*codes, modifier) : std::nullopt;
}

// Answer shapes, by final byte and parameters: which question they could answer.
std::optional<Answer> answer_shape(std::string_view body, std::uint8_t final_byte) {
  const auto all_of = [](std::string_view s, std::string_view allowed) {
    return s.find_first_not_of(allowed) == std::string_view::npos;
  };
  switch (final_byte) {
    case 'R': {
      const std::string_view rest = body.starts_with('?') ? body.substr(1) : body;
      // The ';' is required, since a position has a row and a column: "24;80" fits, "24" does not.
      if (!rest.empty() && all_of(rest, "0123456789;") && rest.find(';') != std::string_view::npos)
        return Answer::cursor_position;
      return std::nullopt;
    }
    case 'n':
      if (body == "0" || body == "3") return Answer::status;
      return std::nullopt;
    case 'c':
      if (body.starts_with('?') && all_of(body.substr(1), "0123456789;")) return Answer::primary_attributes;
      if (body.starts_with('>') && all_of(body.substr(1), "0123456789;")) return Answer::secondary_attributes;
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

void Decoder::feed(std::span<const std::uint8_t> bytes, Time now) {
  // No deadline is looked at here: bytes that came while the program was busy still complete their
  // sequence, as Keyboard::take_input() reads before it expires. A sequence may also be split over
  // several calls, as the state is kept between them.
  for (const std::uint8_t b : bytes) {
    on_byte(b, now);
    last_byte_ = now;
  }
}

std::uint8_t Decoder::take() {
  // keys_ must not be empty. An extended key takes two calls, the first giving 0.
  const std::uint8_t b = keys_.front();
  keys_.pop_front();
  return b;
}

void Decoder::extended(std::uint8_t code) {
  keys_.push_back(0);
  keys_.push_back(code);
}

void Decoder::start(State state) { state_ = state; }

// The rest of a cut-short sequence may still come; it is swallowed for a while.
void Decoder::start_late_tail(Time now) {
  state_ = State::late_tail;
  last_byte_ = now;
}

void Decoder::on_byte(std::uint8_t byte, Time now) {
  switch (state_) {
    case State::ground: return on_ground(byte);
    case State::escape: return on_escape(byte);
    case State::csi: return on_csi(byte, now);
    case State::linux_fkey: return on_linux_fkey(byte);
    case State::ss3: return on_ss3(byte);
    case State::utf8_tail: return on_utf8_tail(byte);
    case State::late_tail: return on_late_tail(byte);
  }
}

void Decoder::on_ground(std::uint8_t byte) {
  if (byte == esc) {
    // The sequence is kept from its ESC on, so a size of 2 means only ESC [ or ESC O so far, and
    // the parameters begin at index 2.
    sequence_.assign(1, static_cast<char>(esc));
    start(State::escape);
  } else if (byte == nul) {
    extended(ctrl_at);  // a lone 0 would make the next key its scan code
  } else {
    ordinary(byte == del ? backspace : byte);
  }
}

void Decoder::on_escape(std::uint8_t byte) {
  if (byte == '[' || byte == 'O') {
    sequence_.push_back(static_cast<char>(byte));
    start(byte == '[' ? State::csi : State::ss3);
    return;
  }
  if (byte == esc) {  // the first ESC was alone; the second starts again
    // The state stays escape and sequence_ still holds one ESC, which now stands for the second.
    ordinary(esc);
    return;
  }
  // Set before the branches, because the UTF-8 one may replace it with utf8_tail.
  start(State::ground);
  if (byte == space) {
    ordinary(space);
  } else if (byte >= alt_codes.size()) {
    // Alt with a non-ASCII character is one unknown key, however many bytes it has. ESC C3 A9
    // gives it at C3 and swallows A9, which would otherwise come out as a key of its own.
    extended(unknown);
    utf8_left_ = utf8_continuations(byte);
    if (utf8_left_ > 0) start(State::utf8_tail);
  } else {
    extended(alt_codes[byte] != 0 ? alt_codes[byte] : unknown);
  }
}

void Decoder::on_csi(std::uint8_t byte, Time now) {
  const bool bare = sequence_.size() == 2;  // ESC [ only
  if (bare && byte == '[') {
    start(State::linux_fkey);
    return;
  }
  if (is_csi_body(byte)) {
    // Past the limit bytes are dropped but still consumed, so the tail of an overlong sequence is
    // not taken for typing; finish_csi() sees the full length and gives one unknown key.
    if (sequence_.size() < longest_sequence) sequence_.push_back(static_cast<char>(byte));
    return;
  }
  start(State::ground);
  if (is_csi_final(byte)) {
    finish_csi(byte, now);
    return;
  }
  // ESC [ and then Enter gives Alt+[ followed by Enter. The state is already ground, so the byte
  // is handled afresh, and an ESC here begins a new sequence.
  extended(bare ? alt_bracket : unknown);  // cut short by a byte that cannot be in it
  on_byte(byte, now);
}

void Decoder::finish_csi(std::uint8_t final_byte, Time now) {
  if (sequence_.size() >= longest_sequence) {
    extended(unknown);
    return;
  }
  // Asked before the key tables because the two can look alike: ESC [ 1 ; 5 R is Ctrl+F3, or the
  // cursor at row 1, column 5. Only a question that is waiting for it makes it an answer.
  if (is_expected_answer(final_byte, now)) {
    for (const char c : sequence_) ordinary(static_cast<std::uint8_t>(c));
    // The final byte was never added to sequence_, so it follows separately.
    ordinary(final_byte);
    return;
  }
  const auto code = csi_key(std::string_view(sequence_).substr(2), final_byte);
  extended(code.value_or(unknown));
}

bool Decoder::is_expected_answer(std::uint8_t final_byte, Time now) {
  if (queries_ == nullptr) return false;
  const auto shape = answer_shape(std::string_view(sequence_).substr(2), final_byte);
  return shape && queries_->take(*shape, now);
}

void Decoder::on_linux_fkey(std::uint8_t byte) {
  start(State::ground);
  // ESC [ [ C is F3, 0x3D. This form carries no modifier, so the plain code is used.
  if (byte >= 'A' && byte < 'A' + linux_fkeys.size()) {
    extended(linux_fkeys[byte - 'A'].plain);
  } else if (is_csi_final(byte)) {
    extended(unknown);
  } else {
    extended(unknown);
    on_ground(byte);
  }
}

void Decoder::on_ss3(std::uint8_t byte) {
  const bool bare = sequence_.size() == 2;  // ESC O only
  constexpr std::size_t longest_modifier = 2;
  // Up to two digits are let in as the modifier: ESC O 5 A is Ctrl+Up, 0x8D. A third digit ends
  // the sequence as unknown and is then taken as a key itself.
  if (is_digit(byte) && sequence_.size() < 2 + longest_modifier) {
    sequence_.push_back(static_cast<char>(byte));
    return;
  }
  start(State::ground);
  if (is_csi_final(byte)) {
    const auto params = parameters(std::string_view(sequence_).substr(2));
    // Only one or two digits were let in after ESC O: they always parse, as one number.
    const unsigned modifier = bare ? 1 : params->front();
    const Codes* codes = find_final(byte, true);
    extended(codes ? with_modifier(*codes, modifier).value_or(unknown) : unknown);
    return;
  }
  extended(bare ? alt_o : unknown);
  on_ground(byte);
}

void Decoder::on_utf8_tail(std::uint8_t byte) {
  if (bytes::is_utf8_continuation(byte) && utf8_left_ > 0) {
    if (--utf8_left_ == 0) start(State::ground);
    return;
  }
  start(State::ground);
  on_ground(byte);
}

void Decoder::on_late_tail(std::uint8_t byte) {
  // After ESC [ 1 ; has timed out, a late "5A" ends here without giving keys: 5 is body, and A is
  // the final byte that closes the sequence.
  if (is_csi_body(byte)) return;
  start(State::ground);
  if (!is_csi_final(byte)) on_ground(byte);
}

std::optional<Time> Decoder::deadline() const {
  switch (state_) {
    case State::ground: return std::nullopt;
    case State::escape: return last_byte_ + escape_delay;
    case State::csi:
    // With two bytes it may still be Alt+[ or Alt+O, a key someone pressed, so it has the delay of
    // a lone ESC. Anything longer can only be a sequence.
    case State::ss3: return last_byte_ + (sequence_.size() == 2 ? escape_delay : sequence_delay);
    case State::linux_fkey:
    case State::utf8_tail:
    case State::late_tail: return last_byte_ + sequence_delay;
  }
  return std::nullopt;
}

void Decoder::expire(Time now) {
  const auto due = deadline();
  // An early call changes nothing, so expire() may be called at any time.
  if (!due || now < *due) return;
  const bool bare = sequence_.size() == 2;
  switch (state_) {
    case State::ground: return;
    case State::escape:
      ordinary(esc);
      start(State::ground);
      return;
    case State::csi:
    case State::ss3:
      if (bare) {
        extended(state_ == State::csi ? alt_bracket : alt_o);
        start(State::ground);
        return;
      }
      extended(unknown);
      // The unknown key is already given; late_tail keeps the remaining bytes from being read as
      // typing. It sets last_byte_ itself, as no feed() is running here, so the wait for them
      // counts from now.
      start_late_tail(now);
      return;
    case State::linux_fkey:
      extended(unknown);
      start_late_tail(now);
      return;
    case State::utf8_tail:
    case State::late_tail: start(State::ground); return;
  }
}

}  // namespace host::keys

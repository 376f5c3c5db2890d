// The key decoder on its own: terminal bytes, fed at chosen times, to getch() bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/probe_run.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/quit_habits.h"
#include "platform/host/console/terminal_queries.h"

namespace {

using namespace std::chrono_literals;
using console_test::hex;
using host::Time;

// Keeping ESC in a literal of its own ends the hex escape: in "\x1bA" the A would be taken as a
// further hex digit.
std::string esc(const std::string& rest) { return "\x1b" + rest; }
// The two bytes getch() gives for an extended key. The braces keep the leading NUL, and the cast
// lets codes above 7F fit a signed char.
std::string ext(std::uint8_t code) { return std::string{'\0', static_cast<char>(code)}; }

// Bytes that reach the decoder in one read. An empty chunk is allowed and only moves the clock on.
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds after{0};  // since the previous chunk
};

// Feeds the chunks at their times, giving the decoder its time-outs between them as the
// console does, then waits long enough for any time-out; returns every key byte.
std::string decode(const std::vector<Chunk>& chunks, host::TerminalQueries* queries = nullptr) {
  // The decoder is handed the pointer, so the queries must outlive it. With nullptr no sequence
  // can be taken for an answer.
  host::keys::Decoder decoder(queries);
  // The same zero point as the default time of Answers::sent, so a query and its answer are
  // measured on one clock.
  Time now{};
  for (const Chunk& c : chunks) {
    now += c.after;
    // Time-outs that fell due during the pause must be settled before the new bytes go in. With
    // ESC, 200 ms and then x, this makes ESC a key of its own (1B 78); feeding first could join
    // the two into Alt+X (00 2D).
    decoder.expire(now);
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()), now);
  }
  // One second is longer than the escape delay, so a sequence still open after the last chunk is
  // closed here, as a lone ESC or as an unknown key.
  decoder.expire(now + 1s);
  std::string keys;
  while (decoder.has_key()) keys.push_back(static_cast<char>(decoder.take()));
  return keys;
}

struct KeyCase {
  const char* name;
  // A std::string rather than a char pointer, because the Ctrl+@ rows contain NUL bytes.
  std::string input;
  std::string expected;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, TerminalBytesGiveThePcKeyBytes) {
  const KeyCase& c = GetParam();
  // The whole input goes in as one chunk at time zero, so only the final time-out plays a part.
  // Comparing as hex keeps NUL and control bytes readable in a failure.
  EXPECT_EQ(hex(decode({{c.input}})), hex(c.expected)) << "input " << hex(c.input);
}

// The modifier parameter is 1 plus a sum of bits: Shift 1, Alt 2, Ctrl 4, Meta 8. So 5 is Ctrl, 6
// Ctrl+Shift, 7 Ctrl+Alt and 9 Meta. One modifier decides the code: Alt wins over Ctrl and Ctrl
// over Shift, so ESC [ 1 ; 7 H gives Alt+Home (97) and ESC [ 23 ; 6 ~ gives Ctrl+F11 (89). Shift
// has codes of its own for the function keys but leaves a cursor key as it is. New rows are also
// run through the Alt+X check below.
const KeyCase key_cases[] = {
    // Function keys, both forms, and the Linux console's.
    {"F1_ss3", esc("OP"), ext(0x3B)},
    {"F2_ss3", esc("OQ"), ext(0x3C)},
    {"F3_ss3", esc("OR"), ext(0x3D)},
    {"F4_ss3", esc("OS"), ext(0x3E)},
    {"F1_tilde", esc("[11~"), ext(0x3B)},
    {"F4_tilde", esc("[14~"), ext(0x3E)},
    {"F5", esc("[15~"), ext(0x3F)},
    {"F6", esc("[17~"), ext(0x40)},
    {"F7", esc("[18~"), ext(0x41)},
    {"F8", esc("[19~"), ext(0x42)},
    {"F9", esc("[20~"), ext(0x43)},
    {"F10", esc("[21~"), ext(0x44)},
    {"F11", esc("[23~"), ext(0x85)},
    {"F12", esc("[24~"), ext(0x86)},
    {"F1_linux_console", esc("[[A"), ext(0x3B)},
    {"F5_linux_console", esc("[[E"), ext(0x3F)},
    {"ShiftF3_linux_console", esc("[25~"), ext(0x56)},
    // Modifiers.
    {"ShiftF1", esc("[1;2P"), ext(0x54)},
    {"CtrlF4", esc("[1;5S"), ext(0x61)},
    {"AltF2_ss3_modifier", esc("O3Q"), ext(0x69)},
    {"ShiftF5", esc("[15;2~"), ext(0x58)},
    {"CtrlF10", esc("[21;5~"), ext(0x67)},
    {"AltF12", esc("[24;3~"), ext(0x8C)},
    {"CtrlShiftF11_is_Ctrl", esc("[23;6~"), ext(0x89)},
    {"CtrlUp", esc("[1;5A"), ext(0x8D)},
    {"CtrlDown", esc("[1;5B"), ext(0x91)},
    {"CtrlRight", esc("[1;5C"), ext(0x74)},
    {"CtrlLeft", esc("[1;5D"), ext(0x73)},
    {"AltLeft", esc("[1;3D"), ext(0x9B)},
    {"MetaRight_is_Alt", esc("[1;9C"), ext(0x9D)},
    {"CtrlAltHome_is_Alt", esc("[1;7H"), ext(0x97)},
    {"ShiftDown_is_Down", esc("[1;2B"), ext(0x50)},
    {"CtrlDelete", esc("[3;5~"), ext(0x93)},
    {"AltPageUp", esc("[5;3~"), ext(0x99)},
    {"CtrlPageDown", esc("[6;5~"), ext(0x76)},
    // The cursor block, normal and application forms.
    {"Up", esc("[A"), ext(0x48)},
    {"Down", esc("[B"), ext(0x50)},
    {"Right", esc("[C"), ext(0x4D)},
    {"Left", esc("[D"), ext(0x4B)},
    {"Up_application", esc("OA"), ext(0x48)},
    {"Left_application", esc("OD"), ext(0x4B)},
    {"Home", esc("[H"), ext(0x47)},
    {"End", esc("[F"), ext(0x4F)},
    {"Home_application", esc("OH"), ext(0x47)},
    {"End_application", esc("OF"), ext(0x4F)},
    {"Home_tilde", esc("[1~"), ext(0x47)},
    {"End_tilde", esc("[4~"), ext(0x4F)},
    {"Home_rxvt_tilde", esc("[7~"), ext(0x47)},
    {"End_rxvt_tilde", esc("[8~"), ext(0x4F)},
    {"Insert", esc("[2~"), ext(0x52)},
    {"Delete", esc("[3~"), ext(0x53)},
    {"PageUp", esc("[5~"), ext(0x49)},
    {"PageDown", esc("[6~"), ext(0x51)},
    {"ShiftTab", esc("[Z"), ext(0x0F)},
    // Alt is ESC before the key; Shift keeps the code.
    {"AltX", esc("x"), ext(0x2D)},
    {"AltShiftX", esc("X"), ext(0x2D)},
    {"AltA", esc("a"), ext(0x1E)},
    {"AltQ", esc("q"), ext(0x10)},
    {"AltP", esc("p"), ext(0x19)},
    {"AltL", esc("l"), ext(0x26)},
    {"AltM", esc("m"), ext(0x32)},
    {"Alt1", esc("1"), ext(0x78)},
    {"Alt9", esc("9"), ext(0x80)},
    {"Alt0", esc("0"), ext(0x81)},
    {"AltMinus", esc("-"), ext(0x82)},
    {"AltEquals", esc("="), ext(0x83)},
    {"AltBackspace", esc("\x7f"), ext(0x0E)},
    {"AltEnter", esc("\r"), ext(0x1C)},
    {"AltBracket_alone", esc("["), ext(0x1A)},
    {"AltO_alone", esc("O"), ext(0x18)},
    {"AltSpace_is_a_space", esc(" "), " "},
    // Ordinary keys.
    {"Minus_is_ordinary", "-", "-"},
    {"Backspace_is_08", "\x7f", "\x08"},
    {"Enter_is_0D", "\r", "\r"},
    {"CtrlAt_is_extended_03", std::string(1, '\0'), ext(0x03)},
    {"CtrlAt_then_minus_is_not_AltX", std::string(1, '\0') + "-", ext(0x03) + "-"},
    {"CtrlAt_then_key", std::string(1, '\0') + "k", ext(0x03) + "k"},
    {"Alt_CtrlAt", esc(std::string(1, '\0')), ext(host::keys::unknown)},
    {"Text", "abc", "abc"},
    {"Utf8_bytes_are_keys", "\xc3\xa9", "\xc3\xa9"},
    {"Eight_bit_CSI_byte_is_a_key",
     "\x9b"
     "A",
     "\x9b"
     "A"},
    {"Lone_ESC", esc(""), "\x1b"},
    {"ESC_ESC_is_two_ESCs", esc("\x1b"), "\x1b\x1b"},
    {"Keys_in_one_read", "a" + esc("OP") + "b" + esc("x"), "a" + ext(0x3B) + "b" + ext(0x2D)},
    // Not understood, or cut short: 0 and a code that is not Alt+X's; nothing leaks.
    {"Unknown_tilde_number", esc("[99~") + "z", ext(host::keys::unknown) + "z"},
    {"Unknown_final", esc("[1;2X") + "z", ext(host::keys::unknown) + "z"},
    {"Private_marker", esc("[?1u") + "z", ext(host::keys::unknown) + "z"},
    {"Bad_modifier", esc("[1;99A"), ext(host::keys::unknown)},
    {"Unknown_ss3", esc("Oz"), ext(host::keys::unknown)},
    {"Alt_control_byte", esc("\x01"), ext(host::keys::unknown)},
    {"Alt_utf8_swallows_its_tail", esc("\xc3\xa9") + "z", ext(host::keys::unknown) + "z"},
    {"Cut_short_at_end", esc("[1;5"), ext(host::keys::unknown)},
    {"Cut_short_by_ESC", esc("[1;") + esc("[A"), ext(host::keys::unknown) + ext(0x48)},
    {"Cut_short_by_a_control_byte", esc("[2") + "\r", ext(host::keys::unknown) + "\r"},
    {"Linux_prefix_cut_short", esc("[["), ext(host::keys::unknown)},
    {"Very_long_sequence", esc("[" + std::string(100, '1') + "~") + "z", ext(host::keys::unknown) + "z"},
};
INSTANTIATE_TEST_SUITE_P(Keys, KeyTable, ::testing::ValuesIn(key_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// 2D is both the second byte of Alt+X and the character '-'. A NUL passed on as a bare 0 and
// followed by a typed minus would therefore read as Alt+X; Ctrl+@ avoids this by giving 0, 03
// first. This goes through the whole table, so a new row is covered too.
TEST(KeyTableAsAWhole, OnlyAltXGivesTheCode2D) {
  for (const KeyCase& c : key_cases) {
    const std::string keys = decode({{c.input}});
    // Written as i + 1 < size because size() - 1 would wrap round for an empty result.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      if (keys[i] == '\0' && keys[i + 1] == 0x2D) {
        // The search also accepts a row where Alt+X stands among other keys, such as
        // Keys_in_one_read.
        EXPECT_TRUE(c.input == esc("x") || c.input == esc("X") || c.input.find(esc("x")) != std::string::npos)
            << c.name << " gave 0, 2D";
      }
    }
  }
}

struct TimedCase {
  const char* name;
  std::vector<Chunk> input;
  std::string expected;
};

void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

class TimedKeys : public ::testing::TestWithParam<TimedCase> {};

TEST_P(TimedKeys, TimingDecidesBetweenOneKeyAndSeveral) {
  EXPECT_EQ(hex(decode(GetParam().input)), hex(GetParam().expected));
}

// In the late-tail row the empty chunk at 300 ms lets the cut-short sequence time out as an
// unknown key. "5A" at 310 ms is still taken as its tail and dropped, and "z" at 320 ms is a key
// again. In the last row "5A" comes 1000 ms after the time-out was noticed, so it counts as typing
// and is kept.
const TimedCase timed_cases[] = {
    {"Split_ESC_then_rest_5ms_later", {{esc("")}, {"[A", 5ms}}, ext(0x48)},
    {"Split_inside_parameters_5ms_later", {{esc("[1")}, {"5~", 5ms}}, ext(0x3F)},
    {"Split_AltX_5ms_later", {{esc("")}, {"x", 5ms}}, ext(0x2D)},
    {"ESC_then_key_after_the_delay_is_two_keys", {{esc("")}, {"x", 200ms}}, "\x1bx"},
    {"ESC_bracket_then_key_after_the_delay", {{esc("[")}, {"A", 200ms}}, ext(0x1A) + "A"},
    {"Late_tail_of_a_cut_short_sequence_is_swallowed",
     {{esc("[1;")}, {"", 300ms}, {"5A", 10ms}, {"z", 10ms}},
     ext(host::keys::unknown) + "z"},
    {"Typing_long_after_a_cut_short_sequence_is_kept",
     {{esc("[1;")}, {"", 300ms}, {"5A", 1000ms}},
     ext(host::keys::unknown) + "5A"},
};
INSTANTIATE_TEST_SUITE_P(Keys, TimedKeys, ::testing::ValuesIn(timed_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(KeyDecoder, DeadlineOnlyWhileASequenceIsPartlyRead) {
  host::keys::Decoder d;
  const Time t0{};
  // With nothing pending there is no deadline, so a caller can wait for input without a time
  // limit.
  EXPECT_FALSE(d.deadline().has_value());
  const std::uint8_t e = 0x1B;
  d.feed(std::span(&e, 1), t0);
  ASSERT_TRUE(d.deadline().has_value());
  EXPECT_EQ(*d.deadline(), t0 + host::keys::escape_delay);
  // One millisecond early must change nothing; the call at exactly the deadline, below, must
  // already release the ESC. Together they fix the boundary as inclusive.
  d.expire(t0 + host::keys::escape_delay - 1ms);
  EXPECT_FALSE(d.has_key()) << "ESC must wait for what may follow";
  d.expire(t0 + host::keys::escape_delay);
  ASSERT_TRUE(d.has_key());
  EXPECT_EQ(d.take(), 0x1B);
  // Once the ESC has been given out, the decoder must not leave a stale deadline that would keep
  // waking its caller.
  EXPECT_FALSE(d.deadline().has_value());
}

// Answers to queries that went out through the console output are ordinary bytes.
class Answers : public ::testing::Test {
 protected:
  // Stands in for the console output path: the scan notes each query it recognises, and the time
  // given here starts its answer window.
  void sent(const std::string& bytes, Time at = Time{}) {
    queries.scan_output(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), at);
  }
  // The empty first chunk moves the clock on by the given time, so the input arrives that long
  // after time zero.
  std::string keys(const std::string& input, std::chrono::milliseconds after = 0ms) {
    return decode({{"", after}, {input}}, &queries);
  }
  // googletest builds a new fixture for each test, so a query left unanswered in one cannot let an
  // answer through in another.
  host::TerminalQueries queries;
};

TEST_F(Answers, CursorPositionAnswerAfterTheQueryIsBytes) {
  sent(esc("[6n"));
  EXPECT_EQ(hex(keys(esc("[24;80R"))), hex(esc("[24;80R")));
}

TEST_F(Answers, SameShapeWithoutAQueryIsShiftF3) { EXPECT_EQ(hex(keys(esc("[1;2R"))), hex(ext(0x56))); }

TEST_F(Answers, EachQueryLetsOneAnswerThrough) {
  sent(esc("[6n"));
  // The input is the same sequence twice after a single query. The first uses the query up and
  // passes as its six bytes; the second is Shift+F3, 00 56.
  EXPECT_EQ(hex(keys(esc("[1;2R") + esc("[1;2R"))), hex(esc("[1;2R") + ext(0x56)));
}

TEST_F(Answers, QuerySplitAcrossWritesCounts) {
  // The scan has to remember a partly seen sequence from one call to the next, and ordinary text
  // before the ESC must not disturb it.
  sent("abc\x1b");
  sent("[");
  sent("6n");
  EXPECT_EQ(hex(keys(esc("[3;7R"))), hex(esc("[3;7R")));
}

TEST_F(Answers, DeviceAttributeAnswersAreBytes) {
  // Two different queries are open at once, and their answers arrive in one read. Each must match
  // its own query and keep its '?' or '>' marker.
  sent(esc("[c") + esc("[>c"));
  const std::string answers = esc("[?62;22c") + esc("[>1;10;0c");
  EXPECT_EQ(hex(keys(answers)), hex(answers));
}

TEST_F(Answers, StatusAnswerIsBytes) {
  sent(esc("[5n"));
  EXPECT_EQ(hex(keys(esc("[0n"))), hex(esc("[0n")));
}

TEST_F(Answers, UnansweredQueryIsForgottenAfterItsWindow) {
  sent(esc("[6n"));
  // Chunk delays are in milliseconds, hence the cast. It may round down, and the added second
  // makes sure that the time lies beyond the window.
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(host::answer_window) + 1s;
  EXPECT_EQ(hex(keys(esc("[1;2R"), later)), hex(ext(0x56)));
}

TEST_F(Answers, OtherOutputAsksNothing) {
  // Near misses: clearing the screen, a sequence that starts like the cursor query but ends in x
  // instead of n, and a cursor move. If one of them counted as a query, the input below would pass
  // as bytes instead of Shift+F3.
  sent(esc("[2J") + esc("[6") + "x" + esc("[1;1H"));
  EXPECT_EQ(hex(keys(esc("[1;2R"))), hex(ext(0x56)));
}

}  // namespace

namespace {

// Other terminals' quit keys among the keys taken (as getch gives them): the first one
// completed is named, once; an extended key's scan code is no key of its own.
struct HabitCase {
  const char* name;
  std::string keys;
  std::string said;  // "" for nothing
};

void PrintTo(const HabitCase& c, std::ostream* os) { *os << c.name; }

class QuitHabitTable : public ::testing::TestWithParam<HabitCase> {};

TEST_P(QuitHabitTable, NamesTheFirstOneTypedOnce) {
  host::QuitHabits habits;
  habits.watch(true);
  std::string said;
  for (const char k : GetParam().keys) {
    if (const auto typed = habits.took(static_cast<std::uint8_t>(k))) said += std::string(*typed) + ";";
  }
  EXPECT_EQ(said, GetParam().said) << hex(GetParam().keys);
}

const HabitCase habit_cases[] = {
    {"CtrlACtrlX", "ab\x01\x18", "Ctrl+A Ctrl+X;"},
    {"CtrlACtrlQ", "\x01\x11", "Ctrl+A Ctrl+Q;"},
    {"CtrlAx", "\x01x", "Ctrl+A x;"},
    {"CtrlTq", "AT\r\x14q", "Ctrl+T q;"},
    {"CtrlCloseBracket", "\x1d", "Ctrl+];"},
    {"EnterTildeDot", "ls\r~.", "Enter ~ .;"},
    {"OnlyTheFirst", "\x01\x18\x1d\x14q", "Ctrl+A Ctrl+X;"},
    {"CtrlAThenCtrlCloseBracket", "\x01\x1d", "Ctrl+];"},
    {"CtrlAThenCtrlAx", "\x01\x01x", "Ctrl+A x;"},
    {"NotAfterAnotherKey", "\x01yx\x14zq~.", ""},
    {"TildeDotNotAfterEnter", "a~.", ""},
    {"ScanCodeIsNoKey", std::string("\0\x1d\0\x14q", 5), ""},  // extended keys with codes 1D and 14
    {"AfterAnExtendedKey", std::string("\0\x3b\x1d", 3), "Ctrl+];"},
};
INSTANTIATE_TEST_SUITE_P(Keys, QuitHabitTable, ::testing::ValuesIn(habit_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(QuitHabits, AreNotWatchedInAScriptsInput) {
  host::QuitHabits habits;
  habits.watch(false);
  EXPECT_FALSE(habits.took(0x1d));
  habits.watch(true);
  EXPECT_EQ(habits.took(0x1d).value_or(""), "Ctrl+]");
  EXPECT_FALSE(habits.watching()) << "answered once: nothing more to look at";
}

}  // namespace

// The session log as text: line ends, control bytes and the stamp at each line's start,
// with a clock of the test's own.
#include "platform/host/log/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A clock that gives 10:00:00.000, 10:00:00.001, ... one millisecond per line, in UTC.
std::int64_t fake_ms = 0;
constexpr std::int64_t christmas_10h = 1798106400000;  // 2026-12-24T10:00:00.000Z
host::LogStamp fake_now() { return host::stamp_of<3>(christmas_10h + fake_ms++, 0); }

std::string as_text(const std::vector<std::string>& pieces) {
  fake_ms = 0;
  host::LogText text;
  std::string out;
  const auto sink = [&](std::span<const char> piece) { out.append(piece.data(), piece.size()); };
  for (const std::string& p : pieces) text.format(p, fake_now, sink);
  text.finish(sink);
  return out;
}

TEST(LogStamp, IsIsoLocalTimeToTheMillisecond) {
  EXPECT_EQ(std::string(host::stamp_of<3>(christmas_10h + 30123 + 15 * 60000LL, 0).text.data(), host::LogStamp::size),
            "2026-12-24T10:15:30.123 ");
  // An hour east of UTC, and across a year's end and a leap day.
  EXPECT_EQ(std::string(host::stamp_of<3>(1798761599999, 3600).text.data(), host::LogStamp::size),
            "2027-01-01T00:59:59.999 ");
  EXPECT_EQ(std::string(host::stamp_of<3>(1709164800000, 0).text.data(), host::LogStamp::size),
            "2024-02-29T00:00:00.000 ");
  EXPECT_EQ(std::string(host::stamp_of<3>(0, -3600).text.data(), host::LogStamp::size), "1969-12-31T23:00:00.000 ");
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // as the screen is given them
  std::string text;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LogTextCase : public ::testing::TestWithParam<Case> {};

TEST_P(LogTextCase, IsWhatAPersonReads) { EXPECT_EQ(as_text(GetParam().pieces), GetParam().text); }

const std::string t0 = "2026-12-24T10:00:00.000 ";
const std::string t1 = "2026-12-24T10:00:00.001 ";

const Case cases[] = {
    {"Lines", {"boot\r\nok\r\n"}, t0 + "boot\n" + t1 + "ok\n"},
    {"LineEndSplit", {"boot\r", "\nok"}, t0 + "boot\n" + t1 + "ok"},
    {"LinesCrLfShownAsDosShowsIt", {"AT\r\r\nOK\r\r\n"}, t0 + "AT\n" + t1 + "OK\n"},
    {"LoneCr", {"50%\r60%\r\n"}, t0 + "50%^M60%\n"},
    {"CrAtTheEnd", {"typed\r"}, t0 + "typed^M"},
    {"EmptyLinesAreStamped", {"\r\n\r\n"}, t0 + "\n" + t1 + "\n"},
    {"StampedWhenTheLineBegins", {"a\r\n", "", "b"}, t0 + "a\n" + t1 + "b"},
    {"Controls", {std::string("\x1b[2J\x07\x08\x7f\x0b\0x", 10)}, t0 + "^[[2J^G^H^?^K^@x"},
    {"TabAsItIs", {"a\tb\t\r\n"}, t0 + "a\tb\t\n"},
    // UTF-8 as it is when well formed, else each byte as \xHH, so that the file is valid UTF-8.
    {"Utf8WellFormed",
     {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x80\r\n"},
     t0 + "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\x80\n"},
    {"Utf8SplitAcrossPieces", {"\xf0", "\x9f\x98", "\x80!"}, t0 + "\xf0\x9f\x98\x80!"},
    {"Latin1", {"caf\xe9 \xff\xfe\r\n"}, t0 + "caf\\xE9 \\xFF\\xFE\n"},
    {"LoneContinuation", {std::string("\x80\xbf") + "a"}, t0 + "\\x80\\xBFa"},
    {"Overlong", {"\xc0\xaf\xc1\xbf\xe0\x80\xaf"}, t0 + R"(\xC0\xAF\xC1\xBF\xE0\x80\xAF)"},
    {"SurrogateAndPastTheLast", {"\xed\xa0\x80\xf4\x90\x80\x80\xf5"}, t0 + R"(\xED\xA0\x80\xF4\x90\x80\x80\xF5)"},
    {"CutByAnotherLead", {"\xe2\x82\xc3\xa9"}, t0 + "\\xE2\\x82\xc3\xa9"},
    {"CutByAControl", {"\xc3\x1b"}, t0 + "\\xC3^["},
    {"CutByTheLineEnd", {"\xe2\x82\r\n\xa9"}, t0 + "\\xE2\\x82\n" + t1 + "\\xA9"},
    {"CutAtTheEnd", {"ok \xf0\x9f"}, t0 + "ok \\xF0\\x9F"},
    {"BareLf", {"a\nb\n"}, t0 + "a\n" + t1 + "b\n"},
    {"ManyPieces", {"a", "b", "\r", "\n", "c", "\r", "\r", "\n"}, t0 + "ab\n" + t1 + "c\n"},
    {"LongerThanABuffer",
     {std::string(2000, '\x01') + "\r\n"},
     t0 +
         [] {
           std::string s;
           for (int i = 0; i < 2000; ++i) s += "^A";
           return s;
         }() +
         "\n"},
    {"Nothing", {}, ""},
};
INSTANTIATE_TEST_SUITE_P(Screen, LogTextCase, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

// A platform's note among the screen's pieces.
struct Piece {
  bool note;
  std::string text;
};
Piece screen(std::string text) { return {false, std::move(text)}; }
Piece note(std::string text) { return {true, std::move(text)}; }

struct NoteCase {
  const char* name;
  std::vector<Piece> pieces;
  std::string text;
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.name; }

class LogTextNote : public ::testing::TestWithParam<NoteCase> {};

TEST_P(LogTextNote, IsALineOfItsOwn) {
  fake_ms = 0;
  host::LogText text;
  std::string out;
  const auto sink = [&](std::span<const char> piece) { out.append(piece.data(), piece.size()); };
  for (const Piece& p : GetParam().pieces) {
    if (p.note) {
      text.event(p.text, fake_now, sink);
    } else {
      text.format(p.text, fake_now, sink);
    }
  }
  text.finish(sink);
  EXPECT_EQ(out, GetParam().text);
}

const std::string t2 = "2026-12-24T10:00:00.002 ";
const std::string lost = "kolven: COM1: line lost: end of file";

const NoteCase note_cases[] = {
    {"BetweenLines", {screen("a\r\n"), note(lost), screen("b\r\n")}, t0 + "a\n" + t1 + lost + "\n" + t2 + "b\n"},
    {"EndsTheLineItComesInto",
     {screen("OK"), note(lost), screen("\r\r\nnext\r\n")},
     t0 + "OK\n" + t1 + lost + "\n" + t2 + "next\n"},
    {"ALineGoingOnGetsAStamp",
     {screen("50%"), note(lost), screen("60%\r\n")},
     t0 + "50%\n" + t1 + lost + "\n" + t2 + "60%\n"},
    {"HeldCrsEndWithTheLine", {screen("AT\r"), note(lost), screen("\nOK")}, t0 + "AT\n" + t1 + lost + "\n" + t2 + "OK"},
    {"TwoNotes", {screen("x"), note("one"), note("two"), screen("\r\n")}, t0 + "x\n" + t1 + "one\n" + t2 + "two\n"},
    {"ACutSequenceIsShown", {screen("\xc3"), note("n")}, t0 + "\\xC3\n" + t1 + "n\n"},
    {"First", {note(lost)}, t0 + lost + "\n"},
    {"LongerThanABuffer", {note(std::string(700, 'n'))}, t0 + std::string(700, 'n') + "\n"},
};
INSTANTIATE_TEST_SUITE_P(Notes, LogTextNote, ::testing::ValuesIn(note_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PreciseStamp, IsIsoLocalTimeToTheMicrosecond) {
  const auto text = [](std::int64_t us, long offset) {
    const host::PreciseStamp stamp = host::stamp_of<6>(us, offset);
    return std::string(stamp.text.data(), stamp.text.size());
  };
  EXPECT_EQ(text(christmas_10h * 1000 + 930123456, 0), "2026-12-24T10:15:30.123456 ");
  EXPECT_EQ(text(1798761599999999, 3600), "2027-01-01T00:59:59.999999 ");
  EXPECT_EQ(text(-1, 0), "1969-12-31T23:59:59.999999 ");
}

}  // namespace

// The session log as text: line ends, control bytes and the stamp at each line's start,
// with a clock of the test's own.
#include "platform/host/console/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A clock that gives 10:00:00.000, 10:00:00.001, ... one millisecond per line, in UTC.
std::int64_t fake_ms = 0;
constexpr std::int64_t christmas_10h = 1798106400000;  // 2026-12-24T10:00:00.000Z
// Each call moves the clock on by 1 ms, so asking for the time more than once per line would show
// up as a skipped millisecond in the next stamp.
host::LogStamp fake_now() { return host::stamp_of(christmas_10h + fake_ms++, 0); }

// All pieces go through one LogText, so a line end split between two pieces is still seen as one.
// The clock restarts for each case, and finish comes last because a CR at the very end can only be
// judged once no more text follows: "typed\r" ends as typed^M.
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
  EXPECT_EQ(std::string(host::stamp_of(christmas_10h + 30123 + 15 * 60000LL, 0).text.data(), host::LogStamp::size),
            "2026-12-24T10:15:30.123 ");
  // An hour east of UTC, and across a year's end and a leap day.
  EXPECT_EQ(std::string(host::stamp_of(1798761599999, 3600).text.data(), host::LogStamp::size),
            "2027-01-01T00:59:59.999 ");
  EXPECT_EQ(std::string(host::stamp_of(1709164800000, 0).text.data(), host::LogStamp::size),
            "2024-02-29T00:00:00.000 ");
  // The local time here is an hour before the epoch, so the day has to round down to 1969-12-31,
  // not towards zero.
  EXPECT_EQ(std::string(host::stamp_of(0, -3600).text.data(), host::LogStamp::size), "1969-12-31T23:00:00.000 ");
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // as the screen is given them
  std::string text;
};

// GoogleTest calls this to print a parameter; without it a failure would show the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LogTextCase : public ::testing::TestWithParam<Case> {};

TEST_P(LogTextCase, IsWhatAPersonReads) { EXPECT_EQ(as_text(GetParam().pieces), GetParam().text); }

// Stamps of a case's first and second line. They stand above the table because its entries are
// built from them, and initialisation within a file runs in order of definition.
const std::string t0 = "2026-12-24T10:00:00.000 ";
const std::string t1 = "2026-12-24T10:00:00.001 ";

// CRs directly before an LF vanish, however many, while a CR followed by other text shows as ^M.
// Other control bytes show as ^ and the byte with bit 0x40 flipped: 0x1b gives ^[ and 0x7f gives
// ^?. An empty piece takes no stamp, and no newline is added to an unfinished last line.
const Case cases[] = {
    {"Lines", {"boot\r\nok\r\n"}, t0 + "boot\n" + t1 + "ok\n"},
    {"LineEndSplit", {"boot\r", "\nok"}, t0 + "boot\n" + t1 + "ok"},
    {"LinesCrLfShownAsDosShowsIt", {"AT\r\r\nOK\r\r\n"}, t0 + "AT\n" + t1 + "OK\n"},
    {"LoneCr", {"50%\r60%\r\n"}, t0 + "50%^M60%\n"},
    {"CrAtTheEnd", {"typed\r"}, t0 + "typed^M"},
    {"EmptyLinesAreStamped", {"\r\n\r\n"}, t0 + "\n" + t1 + "\n"},
    {"StampedWhenTheLineBegins", {"a\r\n", "", "b"}, t0 + "a\n" + t1 + "b"},
    {"Controls", {std::string("\x1b[2J\x07\x08\x7f\t\0x", 10)}, t0 + "^[[2J^G^H^?^I^@x"},
    {"HighBytesAsTheyAre", {"caf\xc3\xa9 \xff\r\n"}, t0 + "caf\xc3\xa9 \xff\n"},
    {"BareLf", {"a\nb\n"}, t0 + "a\n" + t1 + "b\n"},
    {"ManyPieces", {"a", "b", "\r", "\n", "c", "\r", "\r", "\n"}, t0 + "ab\n" + t1 + "c\n"},
    {"LongerThanABuffer",
     {std::string(2000, '\x01') + "\r\n"},
     t0 +
         [] {
           // Each 0x01 byte becomes two characters, so 2000 bytes in make 4000 out, still under a
           // single stamp.
           std::string s;
           for (int i = 0; i < 2000; ++i) s += "^A";
           return s;
         }() +
         "\n"},
    {"Nothing", {}, ""},
};
INSTANTIATE_TEST_SUITE_P(Screen, LogTextCase, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

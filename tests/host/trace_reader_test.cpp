// Reading back a hex trace: the rows as the writer lays them out, what is wrong with one
// that is not such a row, and a file read a buffer at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/core/descriptor.h"
#include "platform/host/lines/trace_reader.h"
#include "support/session.h"
#include "support/trace.h"

namespace host {
namespace {

using kolven::testing::trace_note;
using kolven::testing::trace_row;
using kolven::testing::TempDir;

std::string without_newline(std::string row) {
  row.pop_back();
  return row;
}

TEST(TraceRow, ReadsTheDirectionTheBytesAndTheStampOfEachKind) {
  auto sent = parse_trace_row(without_newline(trace_row(1'500'000, '>', "AT\r")));
  ASSERT_TRUE(sent.ok()) << sent.reason();
  EXPECT_EQ(sent.value().kind, TraceRow::Kind::to_line);
  EXPECT_EQ(std::string(sent.value().bytes().begin(), sent.value().bytes().end()), "AT\r");
  auto got = parse_trace_row(without_newline(trace_row(1'500'007, '<', std::string("\0\xff 0123456789abc", 16))));
  ASSERT_TRUE(got.ok()) << got.reason();
  EXPECT_EQ(got.value().kind, TraceRow::Kind::from_line);
  EXPECT_EQ(got.value().size, 16U);
  EXPECT_EQ(got.value().data[1], 0xFF);
  EXPECT_EQ(got.value().stamp_us - sent.value().stamp_us, 7);
  auto note = parse_trace_row(without_newline(trace_note(0, "COM1: line lost: end of file")));
  ASSERT_TRUE(note.ok()) << note.reason();
  EXPECT_EQ(note.value().kind, TraceRow::Kind::note);
  EXPECT_EQ(note.value().size, 0U);
}

TEST(TraceRow, StampsCountAcrossDaysMonthsAndLeapYears) {
  const auto at = [](const std::string& stamp) {
    auto row = parse_trace_row(stamp + " ! x");
    EXPECT_TRUE(row.ok()) << stamp << ": " << row.reason();
    return row.ok() ? row.value().stamp_us : 0;
  };
  constexpr std::int64_t day = 86'400'000'000;
  EXPECT_EQ(at("1970-01-01T00:00:00.000001"), 1);
  EXPECT_EQ(at("2024-03-01T00:00:00.000000") - at("2024-02-28T23:59:59.999999"), day + 1);
  EXPECT_EQ(at("2027-01-01T00:00:00.000000") - at("2026-12-31T23:59:59.000000"), 1'000'000);
}

struct BadRow {
  const char* name;
  std::string text;
  std::string reason;
};

std::string padded_row(const std::string& hex, const std::string& ascii) {
  std::string columns = hex;
  columns.resize(std::size_t{16} * 3, ' ');
  return "2026-12-24T10:15:30.123456 < " + columns + " " + ascii;
}

class TraceRowRefused : public ::testing::TestWithParam<BadRow> {};

TEST_P(TraceRowRefused, SaysWhatIsWrong) {
  auto row = parse_trace_row(GetParam().text);
  ASSERT_FALSE(row.ok()) << GetParam().text;
  EXPECT_EQ(row.reason(), GetParam().reason);
}

const std::string no_stamp = "not a trace row: it does not begin with a time stamp (YYYY-MM-DDTHH:MM:SS.UUUUUU)";
const std::string seventeen = "41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 ";

INSTANTIATE_TEST_SUITE_P(
    Rows, TraceRowRefused,
    ::testing::Values(
        BadRow{"Empty", "", no_stamp}, BadRow{"Text", "hello, world", no_stamp},
        BadRow{"StampCutShort", "2026-12-24T10:15:30.1234 < 41", no_stamp},
        BadRow{"StampAlone", "2026-12-24T10:15:30.123456 ",
               "not a trace row: <, > or ! and a blank expected after the time stamp"},
        BadRow{"DirectionAlone", "2026-12-24T10:15:30.123456 <",
               "not a trace row: <, > or ! and a blank expected after the time stamp"},
        BadRow{"NoMonth13", "2026-13-24T10:15:30.123456 ! x", "the time stamp is not a date and time"},
        BadRow{"NoFebruary29In2026", "2026-02-29T10:15:30.123456 ! x", "the time stamp is not a date and time"},
        BadRow{"NoHour24", "2026-12-24T24:00:00.000000 ! x", "the time stamp is not a date and time"},
        BadRow{"UnknownDirection", "2026-12-24T10:15:30.123456 = 41",
               "not a trace row: <, > or ! and a blank expected after the time stamp"},
        BadRow{"NoBytes", padded_row("", ""), "no bytes after the direction"},
        BadRow{"NotHex", padded_row("41 zz ", "A."), "\"zz\" is not a byte in hex (00 to ff)"},
        BadRow{"UpperCaseHex", padded_row("4F ", "O"), "\"4F\" is not a byte in hex (00 to ff)"},
        BadRow{"SeventeenBytes", "2026-12-24T10:15:30.123456 < " + seventeen + " ABCDEFGHIJKLMNOPQ",
               "a row of more than 16 bytes"},
        BadRow{"NotPadded", "2026-12-24T10:15:30.123456 < 41  A", "the hex columns are not padded to 16 bytes"},
        BadRow{"AsciiOfOtherBytes", padded_row("41 42 ", "AC"), "the ASCII column does not match the bytes"},
        BadRow{"AsciiTooLong", padded_row("41 ", "A "), "the ASCII column does not match the bytes"},
        BadRow{"CarriageReturnAtTheEnd", padded_row("41 ", "A\r"), "the ASCII column does not match the bytes"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A file of the test's own, opened for reading.
struct TraceFile {
  TempDir dir;
  Descriptor fd;
  explicit TraceFile(const std::string& text) {
    const std::string path = dir / "trace.hex";
    Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fd = Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
};

TEST(TraceReader, GivesEveryRowOfAFileLongerThanItsBufferInOrder) {
  std::string text;
  constexpr int rows = 2000;  // ~180 KB: many buffers, rows cut at their edges
  for (int i = 0; i < rows; ++i) {
    const int stamp = i / 3;  // bursts of rows with one stamp
    text += i % 7 == 6 ? trace_note(stamp, "COM1: a note " + std::to_string(i))
                       : trace_row(stamp, i % 2 == 0 ? '<' : '>', std::to_string(i));
  }
  TraceFile file(text);
  TraceReader reader(file.fd.get());
  for (int i = 0; i < rows; ++i) {
    auto row = reader.next();
    ASSERT_TRUE(row.ok()) << row.reason();
    ASSERT_TRUE(row.value().has_value()) << "ended at row " << i;
    EXPECT_EQ(row.value()->stamp_us % 1'000'000, i / 3);
    if (i % 7 != 6) {
      EXPECT_EQ(std::string(row.value()->bytes().begin(), row.value()->bytes().end()), std::to_string(i));
    }
    EXPECT_EQ(reader.line(), static_cast<std::size_t>(i + 1));
  }
  auto end = reader.next();
  ASSERT_TRUE(end.ok()) << end.reason();
  EXPECT_FALSE(end.value().has_value());
}

TEST(TraceReader, TakesALastRowWithoutItsLineFeed) {
  TraceFile file(without_newline(trace_row(0, '<', "OK")));
  TraceReader reader(file.fd.get());
  auto row = reader.next();
  ASSERT_TRUE(row.ok() && row.value().has_value());
  EXPECT_EQ(row.value()->size, 2U);
  EXPECT_FALSE(reader.next().value().has_value());
}

struct BadFile {
  const char* name;
  std::string text;
  std::string reason;
};

class TraceRefused : public ::testing::TestWithParam<BadFile> {};

TEST_P(TraceRefused, NamesTheLineAndWhatIsWrong) {
  TraceFile file(GetParam().text);
  auto checked = check_trace(file.fd.get());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.reason(), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TraceRefused,
    ::testing::Values(BadFile{"StampEarlierThanTheRowBefore",
                              trace_row(5, '<', "a") + trace_row(6, '>', "b") + trace_row(4, '<', "c"),
                              "line 3: its time stamp is earlier than line 2's"},
                      BadFile{"ABlankLine", trace_row(5, '<', "a") + "\n" + trace_row(6, '<', "b"),
                              "line 2: " + no_stamp},
                      BadFile{"ARowTooLong", trace_row(5, '<', "a") + trace_note(6, std::string(5000, 'x')),
                              "line 2: a row longer than 4096 bytes"},
                      BadFile{"NotText",
                              std::string("\x7f"
                                          "ELF\x02\x01\x01\0\0\0",
                                          10),
                              "line 1: " + no_stamp}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TraceReader, AnEmptyFileIsATraceOfNoRows) {
  TraceFile file("");
  auto checked = check_trace(file.fd.get());
  ASSERT_TRUE(checked.ok()) << checked.reason();
  EXPECT_EQ(checked.value().rows, 0U);
}

}  // namespace
}  // namespace host

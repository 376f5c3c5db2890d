// The hex trace of a line: rows split by direction, by 16 bytes and by a pause, with a
// clock of the test's own.
#include "platform/host/log/log_hex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;

// 10:00:00.000000, 10:00:00.000001, ... one microsecond per row, in UTC.
std::int64_t fake_us = 0;
constexpr std::int64_t christmas_10h_us = 1798106400000000;  // 2026-12-24T10:00:00Z
host::PreciseStamp fake_now() { return host::stamp_of<6>(christmas_10h_us + fake_us++, 0); }

// What went which way, when (a monotonic time), or a note.
struct Step {
  char what;  // '<', '>' or '!' for a note
  std::string bytes;
  microseconds at{};
};

std::string traced(const std::vector<Step>& steps) {
  fake_us = 0;
  host::HexTrace trace;
  std::string out;
  const auto sink = [&](std::span<const char> piece) { out.append(piece.data(), piece.size()); };
  for (const Step& s : steps) {
    if (s.what == '!') {
      trace.event(s.bytes, fake_now, sink);
      continue;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(s.bytes.data());
    trace.add(s.what == '<' ? host::Direction::received : host::Direction::sent, std::span(data, s.bytes.size()), s.at,
              fake_now, sink);
  }
  trace.finish(sink);
  return out;
}

std::string stamp(int n) { return "2026-12-24T10:00:00.00000" + std::to_string(n) + " "; }

// A row: its stamp, direction, hex columns padded to 16 bytes, ASCII.
std::string row(int n, char direction, const std::string& hex, const std::string& ascii) {
  return stamp(n) + direction + " " + hex + std::string(std::size_t{16} * 3 - hex.size(), ' ') + " " + ascii + "\n";
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string trace;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HexTraceCase : public ::testing::TestWithParam<Case> {};

TEST_P(HexTraceCase, IsOneRowPerRun) { EXPECT_EQ(traced(GetParam().steps), GetParam().trace); }

const std::string sixteen = "0123456789abcdef";
const std::string sixteen_hex = "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 ";

const Case cases[] = {
    {"AKeyAndItsReply",
     {{'>', "A", microseconds(0)}, {'<', "OK\r\n", microseconds(1500)}},
     row(0, '>', "41 ", "A") + row(1, '<', "4f 4b 0d 0a ", "OK..")},
    {"PiecesOfOneRun",
     {{'<', "O", microseconds(0)}, {'<', "K", microseconds(700)}, {'<', "\r\n", microseconds(9000)}},
     row(0, '<', "4f 4b 0d 0a ", "OK..")},
    {"SplitBy16",
     {{'<', sixteen + "xy", microseconds(0)}},
     row(0, '<', sixteen_hex, sixteen) + row(1, '<', "78 79 ", "xy")},
    {"Exactly16",
     {{'<', sixteen, microseconds(0)}, {'<', "z", microseconds(5)}},
     row(0, '<', sixteen_hex, sixteen) + row(1, '<', "7a ", "z")},
    {"SplitByDirection",
     {{'>', "ab", microseconds(0)}, {'<', "c", microseconds(1)}, {'>', "d", microseconds(2)}},
     row(0, '>', "61 62 ", "ab") + row(1, '<', "63 ", "c") + row(2, '>', "64 ", "d")},
    {"SplitByAPause",
     {{'<', "a", microseconds(0)}, {'<', "b", microseconds(9999)}, {'<', "c", microseconds(19999)}},
     row(0, '<', "61 62 ", "ab") + row(1, '<', "63 ", "c")},
    {"EveryByteShown",
     {{'<', std::string("\0\x1f\x20\x7e\x7f\x80\xff", 7), microseconds(0)}},
     row(0, '<', "00 1f 20 7e 7f 80 ff ", ".. ~...")},
    {"ANoteEndsTheRow",
     {{'<', "ab", microseconds(0)}, {'!', "COM1: line lost: end of file"}, {'<', "c", microseconds(1)}},
     row(0, '<', "61 62 ", "ab") + stamp(1) + "! COM1: line lost: end of file\n" + row(2, '<', "63 ", "c")},
    {"NothingGiven", {{'<', "", microseconds(0)}}, ""},
};
INSTANTIATE_TEST_SUITE_P(Runs, HexTraceCase, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HexTrace, ARowEndsWhenItsPauseIsOver) {
  fake_us = 0;
  host::HexTrace trace;
  std::string out;
  const auto sink = [&](std::span<const char> piece) { out.append(piece.data(), piece.size()); };
  EXPECT_FALSE(trace.row_ends());
  const std::uint8_t byte = 'k';
  trace.add(host::Direction::sent, std::span(&byte, 1), microseconds(500), fake_now, sink);
  ASSERT_TRUE(trace.row_ends());
  EXPECT_EQ(*trace.row_ends(), microseconds(500) + host::HexTrace::pause);
  trace.end_paused_row(microseconds(500) + host::HexTrace::pause - microseconds(1), sink);
  EXPECT_EQ(out, "") << "not over yet";
  trace.end_paused_row(microseconds(500) + host::HexTrace::pause, sink);
  EXPECT_EQ(out, row(0, '>', "6b ", "k"));
  EXPECT_FALSE(trace.row_ends());
}

}  // namespace

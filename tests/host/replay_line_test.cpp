// replay:FILE as a line, driven as the UART drives it: what it gives and when, the
// program's bytes against the trace as a stream, a difference and the end said once.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "platform/host/lines/fd_line.h"
#include "platform/host/lines/replay_line.h"
#include "support/trace.h"

namespace host::testing {
namespace {

using kolven::testing::trace_note;
using kolven::testing::trace_row;

class ReplayLineTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReplayLine> open(const std::string& trace) {
    {
      const Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      EXPECT_EQ(::write(out.get(), trace.data(), trace.size()), static_cast<ssize_t>(trace.size()));
    }
    auto line = ReplayLine::open(0, path);
    EXPECT_TRUE(line.ok()) << line.reason();
    return line.ok() ? line.take() : nullptr;
  }

  // What the line gives now, as a UART with room for `room` bytes takes it.
  static std::string take(ReplayLine& line, std::size_t room = 16) {
    std::array<std::uint8_t, 64> buffer{};
    const std::size_t n = line.receive(std::span(buffer).first(room));
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  // Everything the line gives at once, the UART asking until it gives less than asked.
  static std::string take_all(ReplayLine& line) {
    std::string all;
    for (std::string piece = take(line); !piece.empty(); piece = take(line)) all += piece;
    return all;
  }
  static void send(ReplayLine& line, const std::string& bytes) {
    for (const char c : bytes) EXPECT_TRUE(line.transmit(static_cast<std::uint8_t>(c)));
  }
  // Its end is said at the loop's next wait, or shown_limit after it came: as then.
  static void say_end(ReplayLine& line) {
    const auto due = line.deadline();
    ASSERT_TRUE(due.has_value()) << "the end is due";
    EXPECT_LE(*due, Clock::now()) << "at the loop's next wait";
    line.deadline_reached(*due + ReplayLine::shown_limit, false);
    EXPECT_FALSE(line.deadline().has_value()) << "said once";
  }
  // Waits for the line's deadline and meets it, as the event loop would.
  static void meet_deadline(ReplayLine& line) {
    const auto due = line.deadline();
    ASSERT_TRUE(due.has_value());
    std::this_thread::sleep_until(*due);
    line.deadline_reached(Clock::now(), false);
  }

  TempDir dir;
  std::string path = dir / "at.hex";
  StderrCapture err{dir / "stderr"};
};

TEST_F(ReplayLineTest, RowsOfOneStampGoAsFastAsTheUartTakesThem) {
  auto line = open(trace_row(0, '<', "0123456789abcdef") + trace_row(0, '<', "ghij") + trace_row(0, '<', "klm"));
  ASSERT_TRUE(line);
  EXPECT_EQ(take(*line, 5), "01234");
  EXPECT_TRUE(line->readiness().may_receive()) << "more to give: asked again";
  EXPECT_EQ(take_all(*line), "56789abcdefghijklm");
  EXPECT_FALSE(line->readiness().may_receive()) << "drained";
  EXPECT_EQ(err.text(), "") << "not before what it sent is on the screen";
  say_end(*line);
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + " played to its end\n");
}

TEST_F(ReplayLineTest, ARowWaitsThePauseItsStampShowsSinceTheRowBeforeWasPlayed) {
  constexpr auto pause = std::chrono::milliseconds(150);
  auto line = open(trace_row(1'000'000, '<', "READY\r\n") + trace_note(1'050'000, "COM1: a note between") +
                   trace_row(1'150'000, '<', "RING\r\n"));
  ASSERT_TRUE(line);
  const Time before = Clock::now();
  EXPECT_EQ(take_all(*line), "READY\r\n");
  const Time after = Clock::now();
  const auto due = line->deadline();
  ASSERT_TRUE(due.has_value()) << "the next row has a time";
  EXPECT_GE(*due, before + pause);
  EXPECT_LE(*due, after + pause);
  meet_deadline(*line);
  EXPECT_GE(Clock::now(), before + pause);
  EXPECT_EQ(take_all(*line), "RING\r\n");
}

TEST_F(ReplayLineTest, KeysAreComparedAsAStreamAndTheAnswerCountsFromTheLastOne) {
  constexpr auto pause = std::chrono::milliseconds(100);
  auto line = open(trace_row(0, '>', "A") + trace_row(10'000, '>', "T\r") + trace_row(20'000, '>', "ATI") +
                   trace_row(30'000, '>', "\r") + trace_row(130'000, '<', "OK\r\n"));
  ASSERT_TRUE(line);
  EXPECT_EQ(take_all(*line), "") << "nothing before the keys";
  EXPECT_FALSE(line->deadline().has_value()) << "a > row waits for bytes, not for a time";
  send(*line, "AT");
  send(*line, "\rA");
  send(*line, "TI");
  EXPECT_FALSE(line->deadline().has_value());
  const Time before = Clock::now();
  send(*line, "\r");
  const auto due = line->deadline();
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + pause) << "counted from the last byte of the > row";
  meet_deadline(*line);
  EXPECT_EQ(take_all(*line), "OK\r\n");
  say_end(*line);
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + " played to its end\n");
}

TEST_F(ReplayLineTest, KeysThatComeAheadOfThePlayAreTakenWhenItGetsThere) {
  auto line = open(trace_row(0, '<', "login: ") + trace_row(100, '>', "root\r") + trace_row(100, '<', "Password: ") +
                   trace_row(200, '>', "x\r") + trace_row(200, '<', "# "));
  ASSERT_TRUE(line);
  send(*line, "root\rx\r");  // typed before the far end asked
  EXPECT_EQ(take_all(*line), "login: Password: # ");
  say_end(*line);
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + " played to its end\n");
}

TEST_F(ReplayLineTest, TheFirstDifferingByteIsSaidOnceWithItsRowAndNothingMoreIsSent) {
  auto line = open(trace_row(0, '<', "> ") + trace_row(0, '>', "AT") + trace_row(0, '>', "\r") +
                   trace_row(0, '<', "OK\r\n"));
  ASSERT_TRUE(line);
  EXPECT_EQ(take_all(*line), "> ");
  send(*line, "AT\r");
  EXPECT_TRUE(line->readiness().may_receive());
  EXPECT_EQ(take_all(*line), "OK\r\n");
  say_end(*line);

  auto second = open(trace_row(0, '<', "> ") + trace_note(0, "COM1: x") + trace_row(0, '>', "AT\r") +
                     trace_row(0, '<', "OK\r\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(take_all(*second), "> ");
  send(*second, "AX\r");
  send(*second, "AT\rAT\r");  // taken, and not compared any more
  EXPECT_EQ(take_all(*second), "") << "the far end sends nothing more";
  EXPECT_FALSE(second->deadline().has_value());
  const std::string said = err.text();
  EXPECT_EQ(said, "kolven: COM1: replay: " + path + " played to its end\nkolven: COM1: replay: " + path +
                      ":3: expected 41 54 0d, got 41 58 0d\n");
}

TEST_F(ReplayLineTest, ADifferenceIsSaidWithWhatCameWithinItsGatheringTime) {
  auto line = open(trace_row(0, '>', "ATZ\r") + trace_row(0, '<', "OK\r\n"));
  ASSERT_TRUE(line);
  send(*line, "AB");
  EXPECT_EQ(err.text(), "") << "the rest of the row may still come";
  meet_deadline(*line);
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + ":1: expected 41 54 5a 0d, got 41 42\n");
  send(*line, "C");
  EXPECT_FALSE(line->deadline().has_value());
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + ":1: expected 41 54 5a 0d, got 41 42\n") << "said once";
}

TEST_F(ReplayLineTest, BytesAfterTheLastKeysWhileTheTraceStillPlaysAreADifference) {
  auto line = open(trace_row(0, '>', "A") + trace_row(200'000, '<', "late"));
  ASSERT_TRUE(line);
  send(*line, "AB");
  meet_deadline(*line);
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + ": expected nothing more after its last > row, got 42\n");
  EXPECT_EQ(take_all(*line), "");
}

TEST_F(ReplayLineTest, AfterItsEndTheFarEndTakesWhatComesAndSendsNothing) {
  auto line = open(trace_row(0, '<', "bye\r\n"));
  ASSERT_TRUE(line);
  EXPECT_EQ(take_all(*line), "bye\r\n");
  say_end(*line);
  send(*line, "anything");
  EXPECT_EQ(take_all(*line), "");
  EXPECT_FALSE(line->deadline().has_value());
  EXPECT_EQ(line->modem_status(), null_modem_lines) << "no hang-up";
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + " played to its end\n");
}

TEST_F(ReplayLineTest, StampsMillenniaApartArePausedAYearAtMost) {
  auto line = open(
      "0000-01-01T00:00:00.000000 < 61                                               a\n"
      "9999-12-31T23:59:59.999999 < 62                                               b\n");
  ASSERT_TRUE(line);
  const Time before = Clock::now();
  EXPECT_EQ(take_all(*line), "a");
  const auto due = line->deadline();
  ASSERT_TRUE(due.has_value());
  EXPECT_GE(*due, before + ReplayLine::longest_pause);
  EXPECT_LE(*due, Clock::now() + ReplayLine::longest_pause);
}

TEST_F(ReplayLineTest, AFileThatChangesWhileItPlaysStopsThePlayWithItsLine) {
  std::string text;
  std::string shown;
  constexpr int rows = 200;  // more than the reader holds at once
  for (int i = 0; i < rows; ++i) {
    text += trace_row(0, '<', "row " + std::to_string(i) + ";");
    shown += "row " + std::to_string(i) + ";";
  }
  const std::string last = trace_row(0, '<', "last");
  auto line = open(text + last);
  ASSERT_TRUE(line);
  {
    // Another program writes over the last row, after the check at the open.
    const Descriptor out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string garbage(last.size() - 1, '#');
    ASSERT_EQ(::pwrite(out.get(), garbage.data(), garbage.size(), static_cast<off_t>(text.size())),
              static_cast<ssize_t>(garbage.size()));
  }
  EXPECT_EQ(take_all(*line), shown);
  EXPECT_FALSE(line->deadline().has_value());
  send(*line, "x");
  EXPECT_EQ(err.text(), "kolven: COM1: replay: " + path + ": line " + std::to_string(rows + 1) +
                            ": not a trace row: it does not begin with a time stamp "
                            "(YYYY-MM-DDTHH:MM:SS.UUUUUU); nothing more is played\n")
      << "said once, and no difference after it";
}

}  // namespace
}  // namespace host::testing

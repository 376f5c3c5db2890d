// The session log of COM1's line: what the lines tell it, held until the event loop
// looks, written at the end and from a fault handler, and nothing of the screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/host/log/port_log.h"
#include "platform/host/log/log_hex.h"
#include "platform/host/log/session_log.h"
#include "platform/host/console/text_output.h"
#include "support/session.h"

namespace {

using kolven::testing::contents;
using kolven::testing::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void fault_write(int fd, std::span<const char> piece) noexcept { (void)::write(fd, piece.data(), piece.size()); }

class LineLog : public ::testing::Test {
 protected:
  void TearDown() override { host::close_session_log(); }
  TempDir dir;
  std::string path = dir / "line.log";
};

TEST_F(LineLog, HoldsCom1sReceivedBytesUntilTheLoopLooks) {
  ASSERT_TRUE(host::open_session_log(path, host::LogFormat::line).ok());
  EXPECT_FALSE(host::port_log_due()) << "nothing held";
  host::log_screen_output(std::span<const char>("banner\r\n", 8));
  host::log_port_sent(0, 'k');
  host::log_port_received(1, bytes_of("COM2's"));
  host::log_port_received(0, bytes_of(std::string_view("a\r\n\0\xff", 5)));
  ASSERT_TRUE(host::port_log_due());
  EXPECT_LE(*host::port_log_due(), host::Clock::now()) << "due at once";
  EXPECT_EQ(contents(path), "");
  host::write_port_log(host::Clock::now());
  EXPECT_EQ(contents(path), std::string("a\r\n\0\xff", 5)) << "the line's bytes only";
  EXPECT_FALSE(host::port_log_due());
  host::log_port_note(0, "line lost: end of file");
  host::log_port_received(0, bytes_of("b"));
  host::log_screen_output_at_fault(std::span<const char>("x", 1), fault_write);
  EXPECT_EQ(contents(path), std::string("a\r\n\0\xff"
                                        "b",
                                        6))
      << "no notes, and a fault writes what is held";
}

TEST_F(LineLog, AsHexEndsARowByItsPauseOrANoteAndAtAFault) {
  ASSERT_TRUE(host::open_session_log(path, host::LogFormat::hex).ok());
  host::log_screen_output(std::span<const char>("banner\r\n", 8));
  host::log_port_sent(0, 'A');
  // The times around the bytes, not the clock as the test reads it later: a loaded
  // machine may take longer than the pause between two lines of the test.
  const host::Time before = host::Clock::now();
  host::log_port_received(0, bytes_of("OK"));  // ends the row of A
  const host::Time after = host::Clock::now();
  ASSERT_TRUE(host::port_log_due());
  host::write_port_log(before);
  const std::regex a_row("^[-0-9T:.]{26} > 41 {47}A\n$");
  EXPECT_TRUE(std::regex_match(contents(path), a_row)) << contents(path);
  ASSERT_TRUE(host::port_log_due()) << "the row of OK, once its pause is over";
  const host::Time ends = *host::port_log_due();
  EXPECT_GE(ends, std::chrono::floor<std::chrono::microseconds>(before) + host::HexTrace::pause);
  EXPECT_LE(ends, after + host::HexTrace::pause);
  host::write_port_log(ends);
  const std::regex two_rows("^[-0-9T:.]{26} > 41 {47}A\n[-0-9T:.]{26} < 4f 4b {44}OK\n$");
  EXPECT_TRUE(std::regex_match(contents(path), two_rows)) << contents(path);
  host::log_port_note(0, "line lost: end of file");
  host::log_port_received(0, bytes_of("z"));
  host::log_screen_output_at_fault(std::span<const char>("x", 1), fault_write);
  const std::regex all(
      "^[-0-9T:.]{26} > 41 {47}A\n[-0-9T:.]{26} < 4f 4b {44}OK\n"
      "[-0-9T:.]{26} ! COM1: line lost: end of file\n[-0-9T:.]{26} < 7a {47}z\n$");
  EXPECT_TRUE(std::regex_match(contents(path), all)) << contents(path);
}

}  // namespace

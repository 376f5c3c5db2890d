// The real kolven program used without a person: its standard input a pipe whose bytes
// are typed keys, its end followed, once the line is quiet, by the program's own end as
// after Alt+X; and --exit-after on a terminal. COM1 is on a pty that the test holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::Launch;
using kolven::testing::Output;
using kolven::testing::Pty;
using kolven::testing::read_until;
using kolven::testing::refused;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// kolven with its keys from a pipe and its screen on another (as `> reply.txt`), COM1
// on the test's pty.
struct Piped {
  TempDir dir;
  Pty line = Pty::open_new();
  std::unique_ptr<Session> session;

  explicit Piped(std::vector<std::string> options = {}) {
    if (line.slave.empty()) return;
    options.push_back(line.slave);
    Launch launch{KOLVEN_BINARY, options, {"KOLVEN_LOCK_DIR=" + dir.path()}};
    launch.input = kolven::testing::Input::open_pipe;
    launch.output = Output::pipe;
    session = std::make_unique<Session>(launch);
  }
  // What the line gives until kolven has ended (or `seconds` pass): its status.
  int exit_reading_line(std::string& sent, double seconds = 10) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int status = -1;
    while (Clock::now() < end && status == -1) {
      kolven::testing::read_some(line.master.get(), sent, 10);
      status = session->wait_exit(0.02);
    }
    kolven::testing::read_some(line.master.get(), sent, 50);
    return status;
  }
};

// printf 'AT\r' | kolven LINE > reply.txt: the reply is on the screen, and the program
// has ended by itself, as after Alt+X.
TEST(KolvenPipedInput, EndsByItselfOnceTheLineIsQuietWithTheReplyShown) {
  Piped k;
  ASSERT_TRUE(k.session) << "no pty";
  k.session->feed("AT\r");
  k.session->close_input();
  std::string sent;
  ASSERT_TRUE(read_until(k.line.master.get(), sent, "AT\r")) << sent;
  const auto answered = Clock::now();
  kolven::testing::write_all(k.line.master.get(), "OK\r\n");
  EXPECT_EQ(k.session->wait_exit(), 0) << k.session->errors();
  EXPECT_GE(Clock::now() - answered, 1s) << "ended before the line was quiet for 1000 ms";
  EXPECT_EQ(k.session->output(), report + "AT\r" + "OK\r\r\n");
  EXPECT_EQ(k.session->errors(), "");
  EXPECT_EQ(sent, "AT\r");
  EXPECT_TRUE(kolven::testing::same_settings(k.session->settings(), k.session->settings_before()));
}

// The quiet is the line's too: bytes that keep coming after the input's end keep the
// session going, each shown, until they stop.
TEST(KolvenPipedInput, LineBytesAfterTheEndOfInputKeepTheSessionGoing) {
  Piped k({"--exit-after", "3000"});
  ASSERT_TRUE(k.session) << "no pty";
  k.session->close_input();
  ASSERT_TRUE(k.session->wait_for(report)) << k.session->output();
  std::string expected = report;
  for (char c = 'a'; c <= 'h'; ++c) {
    std::this_thread::sleep_for(500ms);  // 4 s in all, the quiet never 3 s
    kolven::testing::write_all(k.line.master.get(), std::string(1, c));
    expected += c;
    ASSERT_TRUE(k.session->wait_for(expected)) << "ended early: " << k.session->output();
  }
  const auto last = Clock::now();
  EXPECT_EQ(k.session->wait_exit(), 0) << k.session->errors();
  EXPECT_GE(Clock::now() - last, 3s);
  EXPECT_EQ(k.session->output(), expected);
}

// --exit-after counts from the start whatever standard input is: (sleep 8) | kolven
// --exit-after 1500 LINE ends 1.5 s after the start, its input still open.
TEST(KolvenPipedInput, ExitAfterCountsFromTheStartWhileTheInputIsOpen) {
  const auto start = Clock::now();
  Piped k({"--exit-after", "1500"});
  ASSERT_TRUE(k.session) << "no pty";
  ASSERT_TRUE(k.session->wait_for(report)) << k.session->output();
  EXPECT_EQ(k.session->wait_exit(7), 0) << "still running with its input open: " << k.session->errors();
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_EQ(k.session->output(), report);
  EXPECT_EQ(k.session->errors(), "");
}

// And from the last key: keys piped now and then keep it going.
TEST(KolvenPipedInput, ExitAfterCountsFromTheLastKeyWhileTheInputIsOpen) {
  Piped k({"--exit-after", "1500"});
  ASSERT_TRUE(k.session) << "no pty";
  std::string expected = report;
  for (const char c : std::string("abcd")) {
    std::this_thread::sleep_for(500ms);  // 2 s in all, the quiet never 1.5 s
    k.session->feed(std::string(1, c));
    expected += c;
    ASSERT_TRUE(k.session->wait_for(expected)) << "ended early: " << k.session->output();
  }
  const auto last = Clock::now();
  std::string sent;
  EXPECT_TRUE(read_until(k.line.master.get(), sent, "abcd")) << sent;
  EXPECT_EQ(k.session->wait_exit(7), 0) << k.session->errors();
  EXPECT_GE(Clock::now() - last, 1s);
}

// Piped bytes are keys as typed, with no terminal to turn any into a signal: what each
// kind does, on the line and on the screen.
struct BytesCase {
  const char* name;
  std::string input;
  std::string sent;   // on the line
  std::string shown;  // on the screen, after the report
};

void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class KolvenPipedBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(KolvenPipedBytes, AreKeysAsTyped) {
  const BytesCase& c = GetParam();
  Piped k({"--exit-after", "200"});
  ASSERT_TRUE(k.session) << "no pty";
  k.session->feed(c.input);
  k.session->close_input();
  std::string sent;
  EXPECT_EQ(k.exit_reading_line(sent), 0) << k.session->errors();
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(k.session->output(), report + c.shown);
}

const BytesCase bytes_cases[] = {
    {"CtrlCIsAByte", "a\x03", "a\x03", "a\x03"},
    {"EscXEndsAtOnce", "a\x1bxb", "a", "a"},
    {"NulIsRefused", std::string("a\0b", 3), "ab", "a" + refused + "b"},
    {"FunctionKeyIsRefused", "a\x1bOPb", "ab", "a" + refused + "b"},
    {"AltLetterIsRefused",
     "a\x1b"
     "bc",
     "ac", "a" + refused + "c"},
    {"EscAtTheEndIsEsc", "a\x1b", "a\x1b", "a\x1b"},
    {"DelIsBackspace", "a\x7f", "a\x08", "a\x08"},
    {"LineFeedIsSentAsItIs", "a\n", "a\n", "a\r\n"},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenPipedBytes, ::testing::ValuesIn(bytes_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// --exit-after on a terminal: nothing typed, nothing received, and the program ends as
// after Alt+X, the terminal as it was.
TEST(KolvenExitAfter, OnATerminalEndsAfterThatLongWithNothingEitherWay) {
  TempDir dir;
  Pty line = Pty::open_new();
  ASSERT_FALSE(line.slave.empty());
  const auto start = Clock::now();
  Session session(Launch{KOLVEN_BINARY, {"--exit-after", "300", line.slave}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  EXPECT_EQ(session.wait_exit(), 0) << session.errors();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(session.output(), report);
  EXPECT_EQ(session.errors(), "");
  EXPECT_TRUE(kolven::testing::same_settings(session.settings(), session.settings_before()));
}

// Without it a terminal session never ends by itself.
TEST(KolvenExitAfter, WithoutItATerminalSessionGoesOn) {
  TempDir dir;
  Session session(Launch{KOLVEN_BINARY, {"loopback"}, {"KOLVEN_LOCK_DIR=" + dir.path()}});
  ASSERT_TRUE(session.wait_for(report)) << session.output();
  EXPECT_EQ(session.wait_exit(1.5), -1) << "ended by itself";
  session.type(kolven::testing::alt_x);
  EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace

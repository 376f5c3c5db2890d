// Alt+X as a terminal without Esc-for-Alt lets a person type it: Esc, then x soon
// after, as two separate keys. The key decoder takes them as Alt+X when the x comes
// within its escape time-out (40 ms, keys::escape_delay), as two keys after it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/screen.h"
#include "support/session.h"

namespace {

using kolven::testing::alt_x;
using kolven::testing::Pty;
using kolven::testing::read_until;
using kolven::testing::report;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto escape_delay = std::chrono::milliseconds(40);

// kolven with COM1 on a pty whose master the test holds, in its loop.
struct Kolven {
  TempDir locks;
  Pty line = Pty::open_new();
  std::unique_ptr<Session> session;

  bool start() {
    if (line.slave.empty()) return false;
    session = std::make_unique<Session>(
        KOLVEN_BINARY, std::vector<std::string>{"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()});
    return session->wait_for(report);
  }
  // What the line gives within `ms`.
  std::string line_within(int ms) {
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) kolven::testing::read_some(line.master.get(), got, 10);
    return got;
  }
};

// Esc and x as two writes 5 ms apart, so that kolven most likely reads them apart.
// Either side can be held up for longer than the time-out on a loaded host (the test
// between its writes, kolven between its reads), which makes Esc a key of its own:
// such a try is made again, up to five times. A decoder that never joins the two fails
// every try.
TEST(KolvenAltX, EscThenXWithinTheEscapeTimeOutQuitsWithStatusZero) {
  constexpr int tries = 5;
  std::string last;
  for (int i = 0; i < tries; ++i) {
    Kolven run;
    ASSERT_TRUE(run.start()) << run.session->output();
    const auto esc_written = Clock::now();
    run.session->type("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run.session->type("x");
    const bool in_time = Clock::now() - esc_written < escape_delay / 2;
    const int status = run.session->wait_exit(in_time ? 10 : 1);
    if (status == 0) {
      EXPECT_EQ(run.session->output(), report) << "nothing shown of Esc or x";
      EXPECT_EQ(run.line_within(100), "") << "nothing sent";
      return;
    }
    std::string sent;
    for (const char c : run.line_within(100)) sent += c == '\x1b' ? std::string("Esc") : std::string(1, c);
    last = "status " + std::to_string(status) + ", sent \"" + sent + "\"" +
           (in_time ? "" : " (the test's two writes were late)");
  }
  FAIL() << "Esc then x in time did not quit in " << tries << " tries; the last: " << last;
}

TEST(KolvenAltX, EscThenXAfterTheEscapeTimeOutAreTwoKeys) {
  Kolven run;
  ASSERT_TRUE(run.start()) << run.session->output();
  const auto esc_written = Clock::now();
  run.session->type("\x1b");
  std::string sent;
  ASSERT_TRUE(read_until(run.line.master.get(), sent, "\x1b")) << "Esc went out alone once its time was up";
  EXPECT_GE(Clock::now() - esc_written, escape_delay) << "not before the time-out: x could still have come";
  run.session->type("x");
  ASSERT_TRUE(read_until(run.line.master.get(), sent, "x")) << "x went out as a key of its own";
  EXPECT_EQ(sent, "\x1bx");
  ASSERT_TRUE(run.session->wait_for(report + "\x1bx")) << "both shown: " << run.session->output();
  EXPECT_EQ(run.session->wait_exit(0.2), -1) << "still running";
  run.session->type(alt_x);
  EXPECT_EQ(run.session->wait_exit(), 0);
}

}  // namespace

namespace {

// Other terminals' quit keys, typed on kolven's terminal: they go to the line as typed
// (and are shown), and standard error says once which key quits here.
struct HabitCase {
  const char* name;
  std::string keys;
  std::string named;
};

void PrintTo(const HabitCase& c, std::ostream* os) { *os << c.name; }

class KolvenQuitHabit : public ::testing::TestWithParam<HabitCase> {};

TEST_P(KolvenQuitHabit, GoesToTheLineAndIsAnsweredOnce) {
  const HabitCase& c = GetParam();
  Kolven run;
  ASSERT_TRUE(run.start()) << run.session->output();
  run.session->type(c.keys);
  std::string sent;
  ASSERT_TRUE(read_until(run.line.master.get(), sent, c.keys)) << sent;
  const std::string said = "kolven: Alt+X quits (Esc x); " + c.named + " went to the line\n";
  ASSERT_TRUE(run.session->errors_show(said)) << run.session->errors();
  run.session->type(c.keys);  // again: said no more
  ASSERT_TRUE(read_until(run.line.master.get(), sent, c.keys + c.keys)) << sent;
  run.session->type(alt_x);
  EXPECT_EQ(run.session->wait_exit(), 0);
  EXPECT_EQ(sent, c.keys + c.keys);
  EXPECT_EQ(run.session->errors(), said);
}

const HabitCase habit_cases[] = {
    {"CtrlACtrlX", "\x01\x18", "Ctrl+A Ctrl+X"},
    {"CtrlACtrlQ", "\x01\x11", "Ctrl+A Ctrl+Q"},
    {"CtrlAx", "\x01x", "Ctrl+A x"},
    {"CtrlTq", "\x14q", "Ctrl+T q"},
    {"CtrlCloseBracket", "\x1d", "Ctrl+]"},
    {"EnterTildeDot", "\r~.", "Enter ~ ."},
};
INSTANTIATE_TEST_SUITE_P(Kolven, KolvenQuitHabit, ::testing::ValuesIn(habit_cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// While the line is lost, a quit habit went nowhere, and the answer says so.
TEST(KolvenQuitHabitWhileLost, IsAnsweredAsGoneNowhere) {
  Kolven run;
  ASSERT_TRUE(run.start()) << run.session->output();
  run.line.master.reset();
  ASSERT_TRUE(run.session->errors_show("kolven: COM1: line lost: ")) << run.session->errors();
  run.session->type("\x01\x18");
  const std::string said = "kolven: Alt+X quits (Esc x); Ctrl+A Ctrl+X went nowhere: the line is lost\n";
  ASSERT_TRUE(run.session->errors_show(said)) << run.session->errors();
  run.session->type(alt_x);
  EXPECT_EQ(run.session->wait_exit(), 0);
}

}  // namespace

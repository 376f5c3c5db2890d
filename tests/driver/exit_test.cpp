// Resources the driver takes: memory locks, and what the exit handlers give back when
// the process ends with the port open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "driver/driver_fixture.h"
#include "support/child.h"

namespace driver::testing {
namespace {

namespace mcr = pc::uart::mcr;

// Kilobytes of this process's memory that are locked (locks are not inherited by fork).
long locked_kb() {
  // The kernel gives this on a line such as "VmLck:      36 kB"; lines are read until that one
  // turns up.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The name with its colon is 6 characters, so parsing starts at the blanks after it; strtol
    // skips those and stops at the unit, giving 36 for "36 kB".
    if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Not 0, so that a status file without the line fails the checks for "nothing locked" and does
  // not pass them.
  return -1;
}

// Splits the report at white space into name=value items, so "ier=0 out2=1" gives two entries. An
// item without '=' is dropped, and a repeated name keeps its last value.
std::map<std::string, long> parse_report(const std::string& report) {
  std::map<std::string, long> values;
  std::istringstream in(report);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) values[item.substr(0, eq)] = std::strtol(item.c_str() + eq + 1, nullptr, 0);
  }
  return values;
}

// State of the child, seen by its exit-time checker.
struct ChildWatch {
  int report_fd = -1;
  unsigned vector = 0;
  std::uint8_t irq_bit = 0;
  std::uint16_t base = 0;
  long locked_before = -1;
  long locked_at_stop = -1;  // at the first port access after set-up, i.e. in the stop handler
  // Counted by the observer only from the end of set-up until the checker removes it.
  int accesses_at_exit = 0;
};
// Global because an atexit handler takes no arguments; the child fills its own copy after the
// fork.
ChildWatch watch;

// Registered before the driver's handlers, so it runs after them.
void check_after_exit_handlers() {
  pc::Board& b = pc::board();
  pc::testing::set_access_observer(nullptr);
  const int ier = inportb(static_cast<unsigned short>(watch.base + reg::ier));
  const int modem = inportb(static_cast<unsigned short>(watch.base + reg::mcr));
  char text[256];
  std::snprintf(text, sizeof text,
                "ier=%d out2=%d masked=%d old_vector=%d locked_before=%ld locked_at_stop=%ld locked_after=%ld "
                "accesses_at_exit=%d\n",
                ier, (modem & mcr::out2) ? 1 : 0, (b.pic().imr() & watch.irq_bit) ? 1 : 0,
                b.vector(watch.vector) == pc::Board::default_vector(watch.vector) ? 1 : 0, watch.locked_before,
                watch.locked_at_stop, locked_kb(), watch.accesses_at_exit);
  kolven::testing::write_report(watch.report_fd, text);
}

struct ExitRow {
  const char* name;
  unsigned comm_port;
  bool uart_present;
  std::uint16_t base;
  unsigned vector;
  std::uint8_t irq_bit;
  int init_result;
};

inline void PrintTo(const ExitRow& r, std::ostream* os) { *os << r.name; }

class ExitTest : public DriverTest, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(ExitTest, ExitHandlersStopThePortThenUnlockItsMemory) {
  const ExitRow row = GetParam();
  const kolven::testing::ChildOutcome child = kolven::testing::run_in_child([&](int report_fd) {
    pc::board().reset();
    pc::testing::reset_trace();
    if (row.uart_present) (void)plug(row.comm_port);
    watch = {report_fd, row.vector, row.irq_bit, row.base, locked_kb(), -1, 0};
    (void)std::atexit(check_after_exit_handlers);
    const int result = ZelAsyncInit(row.comm_port);
    pc::testing::set_trace(true);
    pc::testing::set_access_observer([](const IoAccess&) {
      if (watch.accesses_at_exit++ == 0) watch.locked_at_stop = locked_kb();
    });
    std::printf("init=%d\n", result);
    std::exit(1);
  });

  ASSERT_EQ(child.status, 1) << "the child ends through exit(1); output: " << child.output;
  EXPECT_EQ(child.output, "init=" + std::to_string(row.init_result) + "\n");
  auto seen = parse_report(child.report);
  ASSERT_EQ(seen.count("locked_after"), 1U) << "the checker did not run; report: " << child.report;
  EXPECT_EQ(seen["locked_before"], 0) << "a forked child starts with nothing locked";
  EXPECT_EQ(seen["locked_after"], 0) << "memory still locked after the exit handlers";
  EXPECT_EQ(seen["masked"], 1) << "the 8259A line is masked again";
  EXPECT_EQ(seen["old_vector"], 1) << "the old handler is back on the vector";
  if (row.uart_present) {
    EXPECT_EQ(seen["ier"], 0) << "UART interrupts disabled";
    EXPECT_EQ(seen["out2"], 0) << "OUT2 cleared";
    EXPECT_GE(seen["locked_at_stop"], 36) << "ring and routine still locked while the port is stopped";
    EXPECT_EQ(seen["accesses_at_exit"], 7) << "the stop sequence ran once at exit";
  } else {
    EXPECT_EQ(seen["accesses_at_exit"], 0) << "stop is harmless after a failed open";
  }
}

// The missing port expects its vector and mask bit restored as well, though there the failed open
// has to do it and not the stop.
INSTANTIATE_TEST_SUITE_P(Opens, ExitTest,
                         ::testing::Values(ExitRow{"Com1Open", 0, true, 0x3F8, 0x0C, irq4_bit, 0},
                                           ExitRow{"Com2Missing", 1, false, 0x2F8, 0x0B, irq3_bit, 1}),
                         [](const ::testing::TestParamInfo<ExitRow>& param) { return std::string(param.param.name); });

using LockTest = DriverTest;

TEST_F(LockTest, SetUpPrintsNothingWhenEveryLockSucceeds) {
  (void)plug(0);
  ::testing::internal::CaptureStdout();
  const int result = ZelAsyncInit(0);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(result, 0);
}

TEST_F(LockTest, EachRegionThatCannotBeLockedIsReportedOnceAndSetUpGoesOn) {
  auto line = plug(0);
  dos::testing::fail_every_lock(true);
  ::testing::internal::CaptureStdout();
  const int result = ZelAsyncInit(0);
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  // RDR, LSR, IER, RecHead, RecTail, RecHeld, RecBuffer and the routine's code.
  std::string expected;
  for (int region = 0; region < 8; ++region) expected += "Error in locking memory\n!";
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(result, 0) << "a failed lock does not fail set-up";
  line->feed({'k'});
  pc::board().delivery_point();
  EXPECT_EQ(ZelAsyncIn(), 'k') << "the driver receives all the same";
}

}  // namespace
}  // namespace driver::testing

#include "modres/modres.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/zelasync.h"
#include "pc/fixture.h"
#include "platform/dos/seconds_clock.h"
#include "platform/pc/uart_regs.h"
#include "support/child.h"

namespace {

using kolven::testing::ChildOutcome;
using kolven::testing::run_in_child;
using pc::board;
using Dir = pc::testing::IoAccess::Direction;

constexpr std::uint16_t lcr_port = 0x3FB;
const std::string header = "\nINIT CONTROLEUR:\n\n";

int report_fd = -1;

// The clock the module reads, without the delivery point that the platform adds to it.
std::time_t wall_seconds() { return dos::platform_seconds(); }

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Where a timed wait began, when a test times one: just after a step of the clock.
std::time_t wait_second = 0;
double wait_began = 0.0;

// Registered before the line is opened, so it runs after the driver's exit handlers:
// says whether COM1 was ever touched and how the driver left it, and for a timed wait
// how many steps the clock made and how long it took.
void report_line_state() {
  bool touched = false;
  for (const pc::testing::IoAccess& a : pc::testing::trace()) touched = touched || (a.port & ~7U) == 0x3F8;
  pc::testing::set_trace(false);
  char text[128];
  std::snprintf(text, sizeof text, "touched=%d ier=%02x mcr=%02x imr=%02x", touched ? 1 : 0, board().in(0x3F9),
                board().in(0x3FC), board().in(0x21));
  std::string report = text;
  if (wait_second != 0) {
    std::snprintf(text, sizeof text, " steps=%ld seconds=%.3f", static_cast<long>(wall_seconds() - wait_second),
                  monotonic_seconds() - wait_began);
    report += text;
  }
  kolven::testing::write_report(report_fd, report);
}

// A child with an in-memory line on COM1, the trace on and the checker registered.
ChildOutcome run_controller(const std::function<void()>& body,
                            const std::function<void(pc::MemoryLineState&)>& prepare = {}) {
  return run_in_child([&](int fd) {
    report_fd = fd;
    board().reset();
    pc::testing::reset_trace();
    auto state = std::make_shared<pc::MemoryLineState>();
    if (prepare) prepare(*state);
    board().attach(0, std::make_unique<pc::MemoryLine>(state));
    pc::testing::set_trace(true);
    std::atexit(report_line_state);
    body();
  });
}

struct RefusedCase {
  const char* name;
  int port, data, stop, parity;
  std::string printed_before;  // after the header
  std::string message;
  bool opened;

  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedSettingTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSettingTest, PrintsWhatPassedThenTheErrorAndEndsWithStatusOne) {
  const RefusedCase c = GetParam();
  const ChildOutcome out = run_controller([&] { init_controleur(c.port, 14400, c.data, c.stop, c.parity, 2); });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.output, header + c.printed_before + "\nERREUR INIT_CONTROLEUR: " + c.message + "\n");
  if (c.opened) {
    EXPECT_EQ(out.report, "touched=1 ier=00 mcr=00 imr=18") << "opened, then closed by the exit handler";
  } else {
    EXPECT_EQ(out.report.substr(0, 9), "touched=0") << "the driver is never called";
  }
}

const std::string bauds = "     Bauds: 14400\n";
const std::string data8 = "     Nombre de bits de donnees: 8\n";
const std::string stop1 = "     Nombre de bits d'arret: 1\n";
const char* const port_msg = "numero de port different de COM1,COM2,COM3 ou COM4";

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSettingTest,
    ::testing::Values(RefusedCase{"port_minus_1", -1, 8, 1, SANS, "", port_msg, false},
                      RefusedCase{"port_4", 4, 8, 1, SANS, "", port_msg, false},
                      RefusedCase{"data_6", 0, 6, 1, SANS, bauds, "nb bits de donnees different de 7 ou 8", true},
                      RefusedCase{"data_9", 0, 9, 1, SANS, bauds, "nb bits de donnees different de 7 ou 8", true},
                      RefusedCase{"stop_0", 0, 8, 0, SANS, bauds + data8, "nb bits d'arret different de 1 et 2", true},
                      RefusedCase{"stop_3", 0, 8, 3, SANS, bauds + data8, "nb bits d'arret different de 1 et 2", true},
                      RefusedCase{"parity_16", 0, 8, 1, 16, bauds + data8 + stop1,
                                  "parite differente de SANS et PAIRE et IMPAIRE", true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InitControleur, NoUartAtTheAddressIsASetUpError) {
  const ChildOutcome out = run_in_child([](int) {
    board().reset();
    init_controleur(COM1, 14400, 8, 1, SANS, 2);
  });
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.output, header + "\nERREUR INIT_CONTROLEUR: Impossible d'initialiser le port\n");
}

class ControllerTest : public pc::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    line = plug(0);
  }
  void TearDown() override {
    restaure_controleur();
    BoardTest::TearDown();
  }
  // Opens COM1 and gives back what the report printed.
  std::string open(int vitesse, int data, int stop, int parity, int max_time) {
    ::testing::internal::CaptureStdout();
    init_controleur(COM1, vitesse, data, stop, parity, max_time);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  // The values written to the divisor latch (DLAB set), in order.
  std::vector<std::uint8_t> latch_writes() const {
    std::vector<std::uint8_t> values;
    bool dlab = false;
    for (const pc::testing::IoAccess& a : pc::testing::trace()) {
      if (a.direction != Dir::out) continue;
      if (a.port == lcr_port) dlab = (a.value & 0x80) != 0;
      if (dlab && (a.port == 0x3F8 || a.port == 0x3F9)) values.push_back(a.value);
    }
    return values;
  }
  std::shared_ptr<pc::MemoryLineState> line;
};

TEST_F(ControllerTest, ReportShowsTheSpeedAsUnsignedAndTheTimeOutAsSigned) {
  pc::testing::set_trace(true);
  EXPECT_EQ(open(-1, 8, 1, SANS, -1),
            header + "     Bauds: 4294967295\n" + data8 + stop1 + "     sans parite\n     Valeur du time_out -1\n\n");
  EXPECT_EQ(max_time_out, -1);
  EXPECT_EQ(latch_writes(), (std::vector<std::uint8_t>{0x00, 0x00})) << "4294967295 passed on: divisor 0";
}

TEST_F(ControllerTest, SpeedZeroIsReportedAndLeavesTheUartAlone) {
  pc::testing::set_trace(true);
  EXPECT_EQ(open(0, 7, 2, PAIRE, 5),
            header +
                "     Bauds: 0\n     Nombre de bits de donnees: 7\n     Nombre de bits d'arret: 2\n"
                "     parite paire\n     Valeur du time_out 5\n\n");
  EXPECT_TRUE(latch_writes().empty());
  EXPECT_TRUE(line->applied.empty()) << "no framing reaches the line";
}

TEST_F(ControllerTest, LineControlByteAndReportFromDataStopAndParity) {
  struct Case {
    int data, stop, parity;
    std::uint8_t lcr;
  };
  const auto parity_line = [](int parity) -> std::string {
    if (parity == IMPAIRE) return "     parite impaire\n";
    return parity == PAIRE ? "     parite paire\n" : "     sans parite\n";
  };
  const Case cases[] = {{8, 1, SANS, 0x03},    {7, 1, SANS, 0x02},    {8, 2, SANS, 0x07},    {7, 2, SANS, 0x06},
                        {8, 1, IMPAIRE, 0x0B}, {7, 1, IMPAIRE, 0x0A}, {8, 2, IMPAIRE, 0x0F}, {7, 2, IMPAIRE, 0x0E},
                        {8, 1, PAIRE, 0x1B},   {7, 1, PAIRE, 0x1A},   {8, 2, PAIRE, 0x1F},   {7, 2, PAIRE, 0x1E}};
  for (const Case& c : cases) {
    line->applied.clear();
    EXPECT_EQ(open(9600, c.data, c.stop, c.parity, 2),
              header + "     Bauds: 9600\n     Nombre de bits de donnees: " + std::to_string(c.data) +
                  "\n     Nombre de bits d'arret: " + std::to_string(c.stop) + "\n" + parity_line(c.parity) +
                  "     Valeur du time_out 2\n\n");
    ASSERT_FALSE(line->applied.empty());
    EXPECT_EQ(line->applied.back(), pc::settings_for(12, c.lcr))
        << c.data << " data bits, " << c.stop << " stop bits, parity " << c.parity;
    restaure_controleur();
  }
}

TEST_F(ControllerTest, ReceivingFromAnEmptyRingLeavesTheOutputAlone) {
  (void)open(14400, 8, 1, SANS, 2);
  char c = 'q';
  EXPECT_EQ(recevoir_octet(&c), 0);
  EXPECT_EQ(c, 'q');
  line->feed({0xFF});
  board().delivery_point();
  EXPECT_EQ(recevoir_octet(&c), 1);
  EXPECT_EQ(static_cast<unsigned char>(c), 0xFF);
}

// Once armed, the far end is silent and takes nothing until the clock has made `steps`
// steps since the second it was armed in (never, with 0); then it sends one byte, 0x42,
// and takes every byte.
class ClockLine final : public pc::LineBackend {
 public:
  explicit ClockLine(unsigned steps = 1) : steps_(steps) {}
  // Arms just after a step of the clock, so that a timed wait begun at once begins in
  // that same second.
  void arm() {
    const std::time_t now = wall_seconds();
    while (wall_seconds() == now) {
    }
    armed_at_ = wall_seconds();
  }
  std::time_t armed_at() const { return armed_at_; }
  const std::vector<std::uint8_t>& taken() const { return taken_; }

  std::size_t receive(std::span<std::uint8_t> room) override {
    if (!open() || sent_ || room.empty()) return 0;
    sent_ = true;
    room[0] = 0x42;
    return 1;
  }
  bool transmit(std::uint8_t byte) override {
    if (!open()) return false;
    taken_.push_back(byte);
    return true;
  }
  void apply(const pc::LineSettings&) override {}
  void set_modem_control(const pc::ModemControl&) override {}
  std::uint8_t modem_status() override { return 0; }

 private:
  bool open() const {
    return armed_at_ != 0 && steps_ != 0 && wall_seconds() - armed_at_ >= static_cast<std::time_t>(steps_);
  }
  unsigned steps_;
  std::time_t armed_at_ = 0;
  bool sent_ = false;
  std::vector<std::uint8_t> taken_;
};

TEST_F(ControllerTest, TimedReceiveThatHasExpiredLeavesANewByteInTheRing) {
  auto late = std::make_unique<ClockLine>();
  ClockLine* probe = late.get();
  board().attach(0, std::move(late));
  (void)open(14400, 8, 1, SANS, 0);
  probe->arm();
  char c = 'q';
  EXPECT_EQ(recevoir_octet_timeout(&c), 0) << "the clock moved on: expired before the look at the ring";
  EXPECT_EQ(c, 'q');
  // The byte came in the poll that saw the time-out, or, when the second ticked between
  // that poll's delivery point and its clock reading, it comes at the next one.
  board().delivery_point();
  EXPECT_EQ(ZelAsyncInStat(), 1) << "the byte is still in the ring";
}

TEST_F(ControllerTest, TimedReceiveGoesOnTakingFromAHostLineWithoutAKeyTest) {
  (void)open(14400, 8, 1, SANS, 2);
  line->feed({0x41, 0x42, 0x43});
  EXPECT_EQ(reception_octet(), 0x41);
  EXPECT_EQ(reception_octet(), 0x42);
  EXPECT_EQ(reception_octet(), 0x43);
}

TEST_F(ControllerTest, TimedReceiveTakesAWaitingByte) {
  (void)open(14400, 8, 1, SANS, 2);
  line->feed({0x41});
  board().delivery_point();
  EXPECT_EQ(reception_octet(), 0x41);
}

TEST_F(ControllerTest, SecondCloseDoesNothing) {
  (void)open(14400, 8, 1, SANS, 2);
  restaure_controleur();
  pc::testing::set_trace(true);
  restaure_controleur();
  EXPECT_TRUE(pc::testing::trace().empty());
}

// A timed wait, timed against the clock the module reads: it begins just after a step
// of that clock, so a time-out of N ends at the step N + 1 (the elapsed count must
// exceed it), a little under N + 1 seconds later. The bound above sits half a second
// past that: room for scheduling, none for a time-out one step longer, or doubled.
struct TimedWaitCase {
  const char* name;
  int max_time;                // given to init_controleur
  std::optional<int> changed;  // then to modif_timeout
  bool sending;                // emission_octet after a first byte, else reception_octet
  unsigned line_after;         // steps of the clock until the line sends or takes a byte; 0 never
  std::string end;             // what it prints after the report
  int status;
  long steps;  // of the clock, from the start of the wait to the exit
  double most_seconds;

  friend void PrintTo(const TimedWaitCase& c, std::ostream* os) { *os << c.name; }
};

class TimedWaitTest : public ::testing::TestWithParam<TimedWaitCase> {};

TEST_P(TimedWaitTest, EndsAtTheClockStepItsTimeOutGives) {
  const TimedWaitCase c = GetParam();
  const ChildOutcome out = run_controller([&] {
    alarm(20);  // a wait that never ends fails the case instead of hanging it
    auto clock_line = std::make_unique<ClockLine>(c.line_after);
    ClockLine* line = clock_line.get();
    board().attach(0, std::move(clock_line));
    init_controleur(COM1, 14400, 8, 1, SANS, c.max_time);
    if (c.changed) modif_timeout(*c.changed);
    if (c.sending) emission_octet('A');  // taken by the transmitter, which the line keeps busy
    std::fflush(stdout);
    line->arm();
    wait_second = line->armed_at();
    wait_began = monotonic_seconds();
    if (c.sending) {
      emission_octet('B');
      for (const std::uint8_t b : line->taken()) std::printf("sent=%02x ", b);
    } else {
      std::printf("got=%02x", static_cast<unsigned char>(reception_octet()));
    }
    std::exit(0);
  });
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.output, header + bauds + data8 + stop1 + "     sans parite\n     Valeur du time_out " +
                            std::to_string(c.max_time) + "\n\n" + c.end);
  const std::string closed = "touched=1 ier=00 mcr=00 imr=18";
  EXPECT_EQ(out.report.substr(0, closed.size()), closed) << "closed, by erreur_fatale or the exit handler";
  long steps = -1;
  double seconds = -1.0;
  ASSERT_EQ(std::sscanf(out.report.c_str() + std::min(closed.size(), out.report.size()), " steps=%ld seconds=%lf",
                        &steps, &seconds),
            2)
      << out.report;
  EXPECT_GE(steps, c.steps) << "it ended only once the clock had made that many steps";
  EXPECT_GT(seconds, static_cast<double>(c.steps - 1)) << out.report;
  EXPECT_LE(seconds, c.most_seconds) << out.report;
}

const std::string send_fatal = "\nERREUR FATALE : Time Out en emission\n";
const std::string receive_fatal = "\nERREUR FATALE : Timeout en reception\n";

INSTANTIATE_TEST_SUITE_P(
    Table, TimedWaitTest,
    ::testing::Values(
        TimedWaitCase{"send_2_s_ends_in_the_fatal_time_out", 2, {}, true, 0, send_fatal, 1, 3, 3.5},
        TimedWaitCase{"receive_2_s_ends_in_the_fatal_time_out", 2, {}, false, 0, receive_fatal, 1, 3, 3.5},
        TimedWaitCase{"modif_timeout_0_after_minus_1", -1, 0, false, 0, receive_fatal, 1, 1, 1.5},
        TimedWaitCase{"send_modif_timeout_0_after_2", 2, 0, true, 0, send_fatal, 1, 1, 1.5},
        TimedWaitCase{"receive_minus_1_waits_past_any_step", -1, {}, false, 2, "got=42", 0, 2, 2.5},
        TimedWaitCase{"send_minus_1_waits_past_any_step", -1, {}, true, 2, "sent=41 sent=42 ", 0, 2, 2.5}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(EmissionOctet, FreeTransmitterSendsTheByteAsUnsigned) {
  const ChildOutcome out = run_controller([] {
    init_controleur(COM1, 14400, 8, 1, SANS, 0);
    pc::testing::clear_trace();
    emission_octet(static_cast<char>(0xE9));
    for (const pc::testing::IoAccess& a : pc::testing::trace()) {
      if (a.direction == Dir::out && a.port == 0x3F8) std::printf("sent=%02x", a.value);
    }
    std::exit(0);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.output.find("sent=e9"), std::string::npos) << out.output;
}

}  // namespace

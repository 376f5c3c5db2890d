#include "modres/modres.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "driver/zelasync.h"
#include "pc/fixture.h"
#include "platform/pc/uart_regs.h"
#include "support/child.h"

extern "C" std::time_t __real_time(std::time_t* t);  // NOLINT(bugprone-reserved-identifier)

namespace {

using kolven::testing::ChildOutcome;
using kolven::testing::run_in_child;
using pc::board;
using Dir = pc::IoAccess::Direction;

constexpr std::uint16_t lcr_port = 0x3FB;
const std::string header = "\nINIT CONTROLEUR:\n\n";

int report_fd = -1;

// Registered before the line is opened, so it runs after the driver's exit handlers:
// says whether COM1 was ever touched and how the driver left it.
void report_line_state() {
  bool touched = false;
  for (const pc::IoAccess& a : board().trace()) touched = touched || (a.port & ~7U) == 0x3F8;
  board().set_trace(false);
  char text[128];
  std::snprintf(text, sizeof text, "touched=%d ier=%02x mcr=%02x imr=%02x", touched ? 1 : 0,
                board().in(0x3F9), board().in(0x3FC), board().in(0x21));
  kolven::testing::write_report(report_fd, text);
}

// A child with an in-memory line on COM1, the trace on and the checker registered.
ChildOutcome run_controller(const std::function<void()>& body,
                            const std::function<void(pc::MemoryLineState&)>& prepare = {}) {
  return run_in_child([&](int fd) {
    report_fd = fd;
    board().reset();
    auto state = std::make_shared<pc::MemoryLineState>();
    if (prepare) prepare(*state);
    board().attach(0, std::make_unique<pc::MemoryLine>(state));
    board().set_trace(true);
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
    for (const pc::IoAccess& a : board().trace()) {
      if (a.direction != Dir::out) continue;
      if (a.port == lcr_port) dlab = (a.value & 0x80) != 0;
      if (dlab && (a.port == 0x3F8 || a.port == 0x3F9)) values.push_back(a.value);
    }
    return values;
  }
  std::shared_ptr<pc::MemoryLineState> line;
};

TEST_F(ControllerTest, ReportShowsTheSpeedAsUnsignedAndTheTimeOutAsSigned) {
  board().set_trace(true);
  EXPECT_EQ(open(-1, 8, 1, SANS, -1), header + "     Bauds: 4294967295\n" + data8 + stop1 +
                                          "     sans parite\n     Valeur du time_out -1\n\n");
  EXPECT_EQ(max_time_out, -1);
  EXPECT_EQ(latch_writes(), (std::vector<std::uint8_t>{0x00, 0x00})) << "4294967295 passed on: divisor 0";
}

TEST_F(ControllerTest, SpeedZeroIsReportedAndLeavesTheUartAlone) {
  board().set_trace(true);
  EXPECT_EQ(open(0, 7, 2, PAIRE, 5),
            header + "     Bauds: 0\n     Nombre de bits de donnees: 7\n     Nombre de bits d'arret: 2\n"
                     "     parite paire\n     Valeur du time_out 5\n\n");
  EXPECT_TRUE(latch_writes().empty());
  EXPECT_TRUE(line->applied.empty()) << "no framing reaches the line";
}

TEST_F(ControllerTest, LineControlByteFromDataStopAndParity) {
  struct Case {
    int data, stop, parity;
    std::uint8_t lcr;
  };
  const Case cases[] = {{8, 1, SANS, 0x03},    {7, 1, SANS, 0x02},    {8, 2, SANS, 0x07},
                        {7, 2, SANS, 0x06},    {8, 1, IMPAIRE, 0x0B}, {7, 1, IMPAIRE, 0x0A},
                        {8, 2, IMPAIRE, 0x0F}, {7, 2, IMPAIRE, 0x0E}, {8, 1, PAIRE, 0x1B},
                        {7, 1, PAIRE, 0x1A},   {8, 2, PAIRE, 0x1F},   {7, 2, PAIRE, 0x1E}};
  for (const Case& c : cases) {
    line->applied.clear();
    (void)open(9600, c.data, c.stop, c.parity, 2);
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

// Once armed, holds its byte back until the clock has moved past the second it was
// armed in.
class LateLine final : public pc::LineBackend {
 public:
  // Arms just after a second begins, so that the timed wait starts in that same second.
  void arm() {
    const std::time_t now = wall_seconds();
    while (wall_seconds() == now) {
    }
    armed_at_ = wall_seconds();
  }
  std::size_t receive(std::span<std::uint8_t> room) override {
    if (armed_at_ == 0 || sent_ || room.empty() || wall_seconds() == armed_at_) return 0;
    sent_ = true;
    room[0] = 0x42;
    return 1;
  }
  bool transmit(std::uint8_t) override { return true; }
  void apply(const pc::LineSettings&) override {}
  void set_modem_control(const pc::ModemControl&) override {}
  std::uint8_t modem_status() override { return 0; }

 private:
  // The clock time() reads, without the delivery point that the platform adds to it.
  static std::time_t wall_seconds() { return __real_time(nullptr); }
  std::time_t armed_at_ = 0;
  bool sent_ = false;
};

TEST_F(ControllerTest, TimedReceiveThatHasExpiredLeavesANewByteInTheRing) {
  auto late = std::make_unique<LateLine>();
  LateLine* probe = late.get();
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
  board().set_trace(true);
  restaure_controleur();
  EXPECT_TRUE(board().trace().empty());
}

TEST(EmissionOctet, BusyTransmitterEndsInTheFatalTimeOutWithTheLineClosed) {
  const ChildOutcome out = run_controller(
      [] {
        init_controleur(COM1, 14400, 8, 1, SANS, 2);
        std::fflush(stdout);
        board().set_trace(false);
        board().clear_trace();
        board().set_trace(true);
        emission_octet('A');  // taken by the transmitter, which then stays busy
        emission_octet('B');
      },
      [](pc::MemoryLineState& state) { state.refuse_transmit = true; });
  EXPECT_EQ(out.status, 1);
  const std::string fatal = "\nERREUR FATALE : Time Out en emission\n";
  ASSERT_GE(out.output.size(), fatal.size());
  EXPECT_EQ(out.output.substr(out.output.size() - fatal.size()), fatal);
  EXPECT_EQ(out.report, "touched=1 ier=00 mcr=00 imr=18") << "closed by erreur_fatale";
  EXPECT_GT(out.seconds, 2.0);
  EXPECT_LE(out.seconds, 4.5);
}

TEST(EmissionOctet, FreeTransmitterSendsTheByteAsUnsigned) {
  const ChildOutcome out = run_controller([] {
    init_controleur(COM1, 14400, 8, 1, SANS, 0);
    board().clear_trace();
    emission_octet(static_cast<char>(0xE9));
    for (const pc::IoAccess& a : board().trace()) {
      if (a.direction == Dir::out && a.port == 0x3F8) std::printf("sent=%02x", a.value);
    }
    std::exit(0);
  });
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.output.find("sent=e9"), std::string::npos) << out.output;
}

}  // namespace

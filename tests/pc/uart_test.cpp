/*
 * Drives a serial port through its registers and compares what they read back with what reaches
 * the in-memory line behind it. A test stages input on the shared line state, lets the board take
 * it at a delivery point or a register access, then checks LSR, IIR, MSR or the 8259's request
 * bits. Reads change the state under test: reading IIR, RBR or MSR can clear what it reports, so
 * the order of reads matters. Parameterized suites cover the chip variants, the interrupt priority
 * and the FIFO depth.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "pc/fixture.h"
#include "platform/pc/uart_regs.h"
#include "support/param_name.h"

namespace pc::testing {
namespace {

namespace reg = uart::reg;

// The addition is done in int, so the cast brings it back to a port number: offset 5 gives 0x3FD.
constexpr std::uint16_t at(std::uint8_t offset) { return static_cast<std::uint16_t>(com1 + offset); }

class UartTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    line = plug(0);
  }
  // Shared with the line the board owns, so a test can change the line's behaviour after it is
  // attached.
  std::shared_ptr<MemoryLineState> line;
};

// LCR 0x83 is DLAB plus eight data bits. The latch bytes 0x01 and 0x08 make the divisor 0x0108, or
// 264, and it goes to the line in one piece when LCR 0x03 clears DLAB, so the line gets no
// half-written divisor.
TEST_F(UartTest, DlabSwitchesOffsetsZeroAndOneToTheDivisorLatch) {
  out(at(reg::ier), 0x01);
  out(at(reg::lcr), 0x83);
  out(at(reg::dll), 0x08);
  out(at(reg::dlm), 0x01);
  EXPECT_EQ(in(at(reg::dll)), 0x08);
  EXPECT_EQ(in(at(reg::dlm)), 0x01);
  EXPECT_TRUE(line->applied.empty()) << "the divisor is not taken while DLAB is set";
  out(at(reg::lcr), 0x03);
  EXPECT_EQ(in(at(reg::ier)), 0x01) << "IER is untouched by the latch writes";
  ASSERT_EQ(line->applied.size(), 1U);
  EXPECT_EQ(line->applied.back(), settings_for(0x0108, 0x03));
}

// Only the low four bits are kept: 0xFF written reads back as 0x0F.
TEST_F(UartTest, IerUpperBitsReadZero) {
  out(at(reg::ier), 0xFF);
  EXPECT_EQ(in(at(reg::ier)), 0x0F);
}

struct VariantCase {
  UartKind kind;
  // The 8250 has no scratch register, so its offset reads 0xFF like an empty port; the others
  // return the 0x55.
  std::uint8_t scr_after_0x55;
  // IIR bits 6 and 7 after a write that asks for the FIFO: 0xC0 where the chip has a working one,
  // otherwise 0.
  std::uint8_t iir_fifo_bits_after_fcr_0x0f;
};

// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside the type it
// prints.
inline void PrintTo(const VariantCase& c, std::ostream* os) { *os << "kind " << static_cast<int>(c.kind); }

class UartVariantTest : public BoardTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(UartVariantTest, ScratchAndFifoBitsFollowTheVariant) {
  const VariantCase c = GetParam();
  plug(0, c.kind);
  out(at(reg::scr), 0x55);
  EXPECT_EQ(in(at(reg::scr)), c.scr_after_0x55);
  out(at(reg::fcr), 0x0F);
  EXPECT_EQ(in(at(reg::iir)) & 0xC0, c.iir_fifo_bits_after_fcr_0x0f);
}

INSTANTIATE_TEST_SUITE_P(Variants, UartVariantTest,
                         ::testing::Values(VariantCase{UartKind::ns8250, 0xFF, 0x00},
                                           VariantCase{UartKind::ns16450, 0x55, 0x00},
                                           VariantCase{UartKind::ns16550a, 0x55, 0xC0}),
                         kolven::testing::PrintedName{});

// 0x60 is THRE (0x20) plus TEMT (0x40). A received byte adds data ready (0x01), and reading RBR
// takes it away again.
TEST_F(UartTest, LineStatusShowsDataReadyAndTransmitterState) {
  EXPECT_EQ(in(at(reg::lsr)), 0x60) << "THRE and TEMT at reset, no data";
  line->feed({0x41});
  board().delivery_point();
  EXPECT_EQ(in(at(reg::lsr)), 0x61);
  EXPECT_EQ(in(at(reg::rbr)), 0x41);
  EXPECT_EQ(in(at(reg::lsr)), 0x60);
}

// No delivery point comes between the change and the read, so LSR has to take the line's state
// into account at the access itself.
TEST_F(UartTest, TransmitterShowsBusyWhileTheLineIsLostEvenWhenEmpty) {
  line->lost = true;
  EXPECT_EQ(in(at(reg::lsr)) & 0x60, 0x00);
  line->lost = false;
  EXPECT_EQ(in(at(reg::lsr)) & 0x60, 0x60);
}

TEST_F(UartTest, TransmitterStaysBusyWhileTheLineRefuses) {
  line->refuse_transmit = true;
  out(at(reg::thr), 0x41);
  EXPECT_EQ(in(at(reg::lsr)) & 0x60, 0x00) << "THRE and TEMT clear while the byte waits";
  EXPECT_EQ(in(at(reg::lsr)) & 0x60, 0x00);
  EXPECT_TRUE(line->sent.empty());
  line->refuse_transmit = false;
  // The waiting byte is offered to the line again by register accesses: this read alone both sends
  // 0x41 and shows the transmitter empty.
  EXPECT_EQ(in(at(reg::lsr)) & 0x60, 0x60);
  EXPECT_EQ(line->sent, std::vector<std::uint8_t>{0x41});
}

// IIR priority: state -> identification (FIFO off, all sources enabled).
struct PriorityCase {
  const char* name;
  // Takes precedence over data: the overrun is made in loopback, which fills the receiver itself,
  // so nothing is fed from the line.
  bool line_error;
  bool data;
  // When false, the THRE source is left disabled; the holding register itself is empty all the
  // same.
  bool thr_empty;
  bool modem_delta;
  std::uint8_t iir;
};

inline void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class IirPriorityTest : public BoardTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(IirPriorityTest, HighestPendingSourceIsNamed) {
  const PriorityCase c = GetParam();
  auto state = plug(0);
  out(at(reg::mcr), c.line_error ? uart::mcr::loop : 0);
  if (c.line_error) {
    out(at(reg::thr), 1);  // loopback: 1-byte receiver full...
    out(at(reg::thr), 2);  // ...so this one overruns
  } else if (c.data) {
    state->feed({0x41});
  }
  if (c.modem_delta) state->modem_status = modem_in::cts;
  // Lets the UART take the byte staged on the line before its interrupt sources are enabled.
  board().delivery_point();
  (void)in(at(reg::iir));   // clear any THRE interrupt left from the loopback writes
  out(at(reg::ier), 0x0F);  // enabling ETBEI with THR empty raises THRE
  // 0x0D is 0x0F without ETBEI (0x02), which keeps THRE from being named while the other three
  // sources stay enabled.
  if (!c.thr_empty) out(at(reg::ier), 0x0D);
  EXPECT_EQ(in(at(reg::iir)), c.iir) << c.name;
}

// Each row after the first drops the highest source of the row above, so the next one in order
// must show. Bit 0 set means nothing is pending, which is why modem status reads 0x00 and the idle
// case 0x01.
INSTANTIATE_TEST_SUITE_P(Order, IirPriorityTest,
                         ::testing::Values(PriorityCase{"line status over everything", true, true, true, true, 0x06},
                                           PriorityCase{"data over THRE and modem", false, true, true, true, 0x04},
                                           PriorityCase{"THRE over modem", false, false, true, true, 0x02},
                                           PriorityCase{"modem status alone", false, false, false, true, 0x00},
                                           PriorityCase{"nothing pending", false, false, false, false, 0x01}),
                         kolven::testing::PrintedName{});

// Enabling ETBEI with an empty transmitter raises the interrupt. The first IIR read names it and
// clears it, so the second finds nothing until another byte has been sent.
TEST_F(UartTest, ReadingIirClearsTheThreInterrupt) {
  out(at(reg::ier), uart::ier::etbei);
  EXPECT_EQ(in(at(reg::iir)), 0x02);
  EXPECT_EQ(in(at(reg::iir)), 0x01);
  out(at(reg::thr), 0x41);  // sent at once: THRE again
  EXPECT_EQ(in(at(reg::iir)), 0x02);
}

// IIR must not name THRE while LSR shows the transmitter busy (found by fuzz_models).
TEST_F(UartTest, ThreInterruptWaitsWhileTheTransmitterShowsBusy) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas capture nothing and reach the ports
    // through static functions.
    void (*make_busy)(MemoryLineState&);
  };
  const Case cases[] = {
      {"line lost", [](MemoryLineState& l) { l.lost = true; }},
      {"byte refused, then written in loopback",
       [](MemoryLineState& l) {
         // The refusal and the first write come before loopback is switched on, since a byte
         // written in loopback does not go to the line and could not be refused by it.
         l.refuse_transmit = true;
         out(at(reg::thr), 0x41);
         out(at(reg::mcr), uart::mcr::loop);
         out(at(reg::thr), 0x42);
       }},
  };
  for (const Case& c : cases) {
    board().reset();
    line = plug(0);
    c.make_busy(*line);
    out(at(reg::ier), uart::ier::etbei);
    EXPECT_EQ(in(at(reg::lsr)) & uart::lsr::thre, 0) << c.name;
    EXPECT_EQ(in(at(reg::iir)) & uart::iir::id_mask, uart::iir::no_interrupt) << c.name;
    // Undoes both kinds of busy whatever the case was. Loopback is left as well, so the
    // transmitter works with the line again.
    line->lost = false;
    line->refuse_transmit = false;
    out(at(reg::mcr), 0);
    EXPECT_EQ(in(at(reg::lsr)) & uart::lsr::thre, uart::lsr::thre) << c.name;
    EXPECT_EQ(in(at(reg::iir)) & uart::iir::id_mask, uart::iir::thr_empty)
        << c.name << ": THRE once the line takes bytes";
  }
}

// The interrupt line follows a line lost or back at the next delivery point, with no
// register access between (found by fuzz_models).
TEST_F(UartTest, ThreInterruptRequestFollowsTheLinesReadiness) {
  constexpr unsigned irq4 = 1U << 4;
  out(at(reg::mcr), uart::mcr::out2);
  out(at(reg::ier), uart::ier::etbei);
  // Asserted rather than expected: the check after the line is lost would prove nothing if no
  // request had been there to withdraw.
  ASSERT_NE(board().pic().irr() & irq4, 0U) << "THRE requested (line 4 stays masked)";
  line->lost = true;
  board().delivery_point();
  EXPECT_EQ(board().pic().irr() & irq4, 0U) << "a lost line has no THRE to interrupt for";
  line->lost = false;
  board().delivery_point();
  EXPECT_NE(board().pic().irr() & irq4, 0U) << "THRE requested again once the line is back";
}

// The interrupt pin is worked out on its own, for speed; it must say what IIR says,
// whatever the registers, the FIFO and the line went through.
TEST_F(UartTest, InterruptPinAgreesWithIirThroughRandomAccesses) {
  // The fixed seed repeats the same sequence in every run, so the step number in a failure is
  // enough to find it again.
  std::mt19937 random(20261222);
  const auto pick = [&](std::initializer_list<std::uint8_t> values) {
    return *(values.begin() + random() % values.size());
  };
  Uart& uart = *board().uart(0);
  // Keeps the last MCR value written, because the comparison needs OUT2 and IIR does not show it.
  std::uint8_t mcr = 0;
  for (int step = 0; step < 20000; ++step) {
    switch (random() % 10) {
      case 0: out(at(reg::ier), static_cast<std::uint8_t>(random() % 16)); break;
      case 1: out(at(reg::fcr), pick({0x00, 0x01, 0x07, 0x41, 0x81, 0xC1, 0x43})); break;
      case 2:
        mcr = pick({0x00, uart::mcr::out2, uart::mcr::out2 | uart::mcr::loop, uart::mcr::loop, 0x0B});
        out(at(reg::mcr), mcr);
        break;
      case 3: out(at(reg::thr), static_cast<std::uint8_t>(random())); break;
      case 4: (void)in(at(reg::rbr)); break;
      case 5: (void)in(at(reg::lsr)); break;
      case 6: (void)in(at(reg::msr)); break;
      case 7: line->feed({static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())}); break;
      case 8:
        // The line is lost or refuses bytes about one time in four, independently, so that both
        // working and stalled transmitters come up often.
        line->lost = random() % 4 == 0;
        line->refuse_transmit = random() % 4 == 0;
        line->modem_status = static_cast<std::uint8_t>(random() & 0xF0);
        break;
      default: board().delivery_point(); break;
    }
    // The pin is sampled before IIR is read, because that read can clear a THRE interrupt and
    // lower the pin.
    const bool pin = uart.interrupt_output();
    const std::uint8_t iir = in(at(reg::iir));
    // IIR bit 0 is clear while an interrupt is pending. The pin must also have OUT2 set, so a
    // pending source with OUT2 clear leaves it low.
    ASSERT_EQ(pin, (iir & uart::iir::no_interrupt) == 0 && (mcr & uart::mcr::out2) != 0) << "step " << step;
  }
}

TEST_F(UartTest, LoopbackWiresTransmitterToReceiverAndOutputsToInputs) {
  out(at(reg::mcr), uart::mcr::loop);
  (void)in(at(reg::msr));
  out(at(reg::thr), 0x5A);
  EXPECT_EQ(in(at(reg::lsr)) & 0x01, 0x01);
  EXPECT_EQ(in(at(reg::rbr)), 0x5A);
  EXPECT_TRUE(line->sent.empty()) << "nothing reaches the line in loopback";

  struct Wire {
    std::uint8_t mcr;
    std::uint8_t msr_line;
  };
  for (const Wire w : {Wire{uart::mcr::rts, uart::msr::cts}, Wire{uart::mcr::dtr, uart::msr::dsr},
                       Wire{uart::mcr::out1, uart::msr::ri}, Wire{uart::mcr::out2, uart::msr::dcd}}) {
    out(at(reg::mcr), static_cast<std::uint8_t>(uart::mcr::loop | w.mcr));
    // The mask drops the low four bits, which report changes since the last read and differ from
    // one wire to the next.
    EXPECT_EQ(in(at(reg::msr)) & 0xF0, w.msr_line) << "MCR bit 0x" << std::hex << int{w.mcr};
  }
  out(at(reg::mcr), 0x00);
  EXPECT_EQ(line->controls.size(), 0U) << "modem outputs stay inactive in loopback";
}

// CTS (0x10) and DCD (0x80) give 0x90, and their change bits add 0x01 and 0x08, so the first read
// is 0x99. That read clears the change bits but not the levels.
TEST_F(UartTest, ModemStatusReportsDeltasOnce) {
  line->modem_status = modem_in::cts | modem_in::dcd;
  EXPECT_EQ(in(at(reg::msr)), 0x90 | 0x01 | 0x08);
  EXPECT_EQ(in(at(reg::msr)), 0x90);
}

TEST_F(UartTest, InterruptReachesThe8259OnlyWhileOut2IsSet) {
  out(at(reg::ier), uart::ier::erbfi);
  line->feed({0x41});
  board().delivery_point();
  EXPECT_EQ(in(at(reg::iir)), 0x04);
  EXPECT_EQ(board().pic().irr() & 0x10, 0x00) << "OUT2 clear: the card's gate is shut";
  out(at(reg::mcr), uart::mcr::out2);
  EXPECT_EQ(board().pic().irr() & 0x10, 0x10);
  out(at(reg::mcr), 0x00);
  EXPECT_EQ(board().pic().irr() & 0x10, 0x00);
}

TEST_F(UartTest, FifoRaisesDataAtTriggerLevelFourOrWhenTheLineIsIdle) {
  out(at(reg::fcr), 0x43);  // FIFO on, receiver reset, trigger 4
  out(at(reg::ier), uart::ier::erbfi);
  // Three bytes and nothing more: the character time-out of an idle line.
  line->feed({1, 2, 3});
  board().delivery_point();
  // 0xC0 says the FIFO is on and 0x0C is the character time-out: three bytes are below the trigger
  // level of 4.
  EXPECT_EQ(in(at(reg::iir)), 0xCC);
  // Four bytes waiting with more behind them: the trigger level.
  (void)in(at(reg::fcr));
  // Empties the receiver of the three bytes left from above, so that the drained values can start
  // at 0.
  out(at(reg::fcr), 0x43);
  for (int i = 0; i < 40; ++i) line->incoming.push_back(static_cast<std::uint8_t>(i));
  board().delivery_point();
  // 40 bytes were ready and the FIFO holds 16, which leaves 24.
  EXPECT_EQ(line->incoming.size(), 24U) << "one FIFO's worth is taken; the rest waits in the line";
  EXPECT_EQ(in(at(reg::iir)), 0xC4);
  // Draining makes room, and every access lets the line refill it: nothing is lost.
  std::vector<std::uint8_t> drained;
  while (in(at(reg::lsr)) & 0x01) drained.push_back(in(at(reg::rbr)));
  // The 16 bytes in the FIFO and the 24 behind them all come out, and the loop below checks that
  // they kept their order.
  ASSERT_EQ(drained.size(), 40U);
  for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], i);
}

// One delivery point takes what fits in the receive FIFO, and no more, from a line with
// plenty ready: the rest waits on the line's side.
struct TakeCase {
  UartKind kind;
  std::uint8_t fcr;
  // Bytes that leave the line at the first delivery point: 16 with the FIFO on, 1 without it.
  std::size_t taken;
};

inline void PrintTo(const TakeCase& c, std::ostream* os) {
  *os << "kind " << static_cast<int>(c.kind) << ", FCR " << unsigned{c.fcr};
}

class UartTakeTest : public BoardTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(UartTakeTest, ADeliveryPointTakesWhatFitsInTheFifo) {
  const TakeCase c = GetParam();
  auto state = plug(0, c.kind);
  out(at(reg::fcr), c.fcr);
  for (int i = 0; i < 100; ++i) state->incoming.push_back(static_cast<std::uint8_t>(i));
  board().delivery_point();
  // Counted from the line's side: what is no longer among the 100 has been taken.
  EXPECT_EQ(100 - state->incoming.size(), c.taken);
  // With the receive interrupt off and nothing read, the full FIFO asks for nothing more.
  const unsigned asked = state->receive_calls;
  // Repeated delivery points with a full receiver must leave the call count unchanged, not merely
  // the bytes.
  for (int i = 0; i < 10; ++i) board().delivery_point();
  EXPECT_EQ(state->receive_calls, asked) << "a full FIFO does not ask its line";
  EXPECT_EQ(100 - state->incoming.size(), c.taken);
  std::vector<std::uint8_t> drained;
  while (in(at(reg::lsr)) & uart::lsr::dr) drained.push_back(in(at(reg::rbr)));
  ASSERT_EQ(drained.size(), 100U) << "reading makes room, and the line refills it";
  for (std::size_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], i);
}

// FCR 0x43 gives sixteen places only on the 16550A. The 16450 gets the same write and still takes
// one byte.
INSTANTIATE_TEST_SUITE_P(Kinds, UartTakeTest,
                         ::testing::Values(TakeCase{UartKind::ns16550a, 0x43, 16},
                                           TakeCase{UartKind::ns16550a, 0x00, 1}, TakeCase{UartKind::ns16450, 0x43, 1},
                                           TakeCase{UartKind::ns8250, 0x00, 1}),
                         kolven::testing::PrintedName{});

TEST_F(UartTest, TheTimeOutComesAsSoonAsTheLineRunsDryAndTheTriggerWhileMoreWaits) {
  out(at(reg::fcr), 0x43);  // trigger 4
  out(at(reg::ier), uart::ier::erbfi);
  struct Case {
    std::size_t ready;
    std::uint8_t iir;
  };
  // The cases sit around the trigger level of 4 and the FIFO's 16 places. With 30 ready, 16 are
  // taken and 14 wait, and IIR still reports the trigger.
  for (const Case& c : {Case{1, 0xCC}, Case{3, 0xCC}, Case{4, 0xC4}, Case{15, 0xC4}, Case{16, 0xC4}, Case{30, 0xC4}}) {
    SCOPED_TRACE(::testing::Message() << c.ready << " bytes ready");
    for (std::size_t i = 0; i < c.ready; ++i) line->incoming.push_back(static_cast<std::uint8_t>(i));
    board().delivery_point();
    EXPECT_EQ(in(at(reg::iir)), c.iir);
    out(at(reg::fcr), 0x43);  // clears the FIFO
    line->incoming.clear();
  }
}

// 0x1B clears DLAB and so delivers the divisor with the framing. 0x5B differs from it only by the
// break bit (0x40), which is enough for a second entry, so three writes leave two.
TEST_F(UartTest, DivisorZeroAndRepeatedSettingsReachTheLineAsProgrammed) {
  out(at(reg::lcr), 0x80);
  out(at(reg::dll), 0);
  out(at(reg::dlm), 0);
  out(at(reg::lcr), 0x1B);
  out(at(reg::lcr), 0x1B);  // unchanged: not applied again
  out(at(reg::lcr), 0x5B);  // break on
  const std::vector<LineSettings> expected = {settings_for(0, 0x1B), settings_for(0, 0x5B)};
  EXPECT_EQ(line->applied, expected);
}

// LCR bits 0-6 as the line gets them, decoded: every one of the 128 combinations.
TEST_F(UartTest, EveryLineControlCombinationReachesTheLineDecoded) {
  struct Field {
    std::uint8_t lcr;
    unsigned data_bits;
  };
  constexpr std::array<Field, 4> word_lengths = {{{0x00, 5}, {0x01, 6}, {0x02, 7}, {0x03, 8}}};
  struct ParityField {
    std::uint8_t lcr;
    Parity parity;
  };
  // Bits 3-5 (enable, even select, stick); without enable the others mean nothing.
  constexpr std::array<ParityField, 8> parities = {{
      {0x00, Parity::none},
      {0x08, Parity::odd},
      {0x18, Parity::even},
      {0x28, Parity::mark},
      {0x38, Parity::space},
      {0x10, Parity::none},
      {0x20, Parity::none},
      {0x30, Parity::none},
  }};
  out(at(reg::lcr), 0x80);
  out(at(reg::dll), 12);
  out(at(reg::dlm), 0);
  unsigned covered = 0;
  for (const Field& word : word_lengths) {
    for (const std::uint8_t stop : {std::uint8_t{0x00}, std::uint8_t{0x04}}) {
      for (const ParityField& parity : parities) {
        for (const std::uint8_t brk : {std::uint8_t{0x00}, std::uint8_t{0x40}}) {
          const auto lcr = static_cast<std::uint8_t>(word.lcr | stop | parity.lcr | brk);
          // The stop bit field has two meanings: when set, it gives one and a half stop bits with
          // five data bits and two with longer words.
          StopBits stop_bits = StopBits::one;
          if (stop != 0) stop_bits = word.data_bits == 5 ? StopBits::one_and_half : StopBits::two;
          out(at(reg::lcr), 0x80);  // the same divisor: only the framing changes
          out(at(reg::lcr), lcr);
          // Guards the call to back() below, which is undefined on an empty vector.
          ASSERT_FALSE(line->applied.empty());
          const LineSettings want{12, lcr, 9600, {word.data_bits, parity.parity, stop_bits, brk != 0}};
          EXPECT_EQ(line->applied.back(), want) << "LCR 0x" << std::hex << unsigned{lcr};
          // Emptied so that the next round's entry must come from its own LCR write.
          line->applied.clear();
          ++covered;
        }
      }
    }
  }
  // 4 word lengths, 2 stop settings, 8 parity settings and 2 break settings make 128, so no
  // combination was skipped.
  EXPECT_EQ(covered, 128U);
}

// The quotient is cut to a whole number: 115200 / 264 is 436.36 and gives 436, and 115200 / 65535
// gives 1. Divisor 0 gives speed 0 instead of a division by zero.
TEST(UartSettings, SpeedIsTheCrystalsOverTheDivisorAndZeroKeepsIt) {
  struct Case {
    std::uint16_t divisor;
    unsigned speed;
  };
  for (const Case c :
       {Case{1, 115200}, Case{8, 14400}, Case{12, 9600}, Case{0x0108, 436}, Case{0xFFFF, 1}, Case{0, 0}}) {
    EXPECT_EQ(settings_for(c.divisor, 0x03).speed, c.speed) << "divisor " << c.divisor;
  }
  // 0x83 and 0x03 differ only in bit 7, so equal results show that this bit is dropped.
  EXPECT_EQ(settings_for(12, 0x83), settings_for(12, 0x03)) << "DLAB is no part of the settings";
}

}  // namespace
}  // namespace pc::testing

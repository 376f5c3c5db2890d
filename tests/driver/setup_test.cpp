// Set-up, stop, speed and framing, FIFO probe, modem control and transmission, checked
// register by register against the emulated UART and 8259A.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/param_name.h"

namespace driver::testing {
namespace {

namespace lcr = pc::uart::lcr;
namespace mcr = pc::uart::mcr;
namespace ier = pc::uart::ier;
namespace iir = pc::uart::iir;
namespace fcr = pc::uart::fcr;

// The sum is an int by promotion; the cast brings it back to a port number, which the braced list
// of ports in PortTableTest needs, as narrowing is an error there. at(0x3F8, 3) is 0x3FB.
constexpr std::uint16_t at(std::uint16_t base, std::uint8_t offset) {
  return static_cast<std::uint16_t>(base + offset);
}

using SetupTest = DriverTest;

TEST_F(SetupTest, InitProgramsCom1InOrderTouchingOnlyOut2AndDrainingPendingBytes) {
  auto line = plug(0);
  const std::uint8_t modem = mcr::dtr | mcr::rts;
  // Leaves the port as another program might, with OUT2 and both modem lines on, so that the trace
  // shows what set-up changes and what it keeps.
  out(at(com1, reg::mcr), modem | mcr::out2);
  // Has to come before the LCR write below: with DLAB set, this offset is the divisor's high byte
  // and not IER.
  out(at(com1, reg::ier), ier::erbfi);        // interrupts left on by an earlier program
  out(at(com1, reg::lcr), lcr::dlab | 0x03);  // and the divisor latch left selected
  line->feed({0x11, 0x22});                   // one in the receiver, one behind it
  (void)in(at(com1, reg::lsr));
  // Taken after the MCR write above, so that only changes made by set-up itself would add to the
  // count.
  const auto controls_before = line->controls.size();
  start_trace();

  ASSERT_EQ(ZelAsyncInit(0), 0);

  const auto initial_mask = pc::pic::initial_mask;
  // OUT2 goes off first, cutting the UART from the interrupt line, and comes back last. DLAB is
  // cleared before IER is touched, as both use the same offset. Then RBR, LSR, MSR and IIR are
  // read in turn until IIR reports nothing pending: after 0x11 it still shows received data, so a
  // second pass takes 0x22.
  expect_trace(
      {
          read_of(at(com1, reg::mcr), modem | mcr::out2),
          write_of(at(com1, reg::mcr), modem),
          read_of(imr_port, initial_mask),
          write_of(imr_port, static_cast<std::uint8_t>(initial_mask & ~irq4_bit)),
          read_of(at(com1, reg::lcr), lcr::dlab | 0x03),
          write_of(at(com1, reg::lcr), 0x03),
          write_of(at(com1, reg::ier), 0x00),
          read_of(at(com1, reg::ier), 0x00),
          write_of(at(com1, reg::ier), ier::erbfi),
          read_of(at(com1, reg::rbr), 0x11),
          read_of(at(com1, reg::lsr)),
          read_of(at(com1, reg::msr)),
          read_of(at(com1, reg::iir), iir::rx_data),
          read_of(at(com1, reg::rbr), 0x22),
          read_of(at(com1, reg::lsr)),
          read_of(at(com1, reg::msr)),
          read_of(at(com1, reg::iir), iir::no_interrupt),
          read_of(at(com1, reg::mcr), modem),
          write_of(at(com1, reg::mcr), modem | mcr::out2),
      },
      "steps 6 to 15 of opening COM1, and nothing else");
  EXPECT_EQ(pc::board().vector(0x0C), routine_vector()) << "the receive routine is on vector 0x0C";
  EXPECT_EQ(line->controls.size(), controls_before) << "DTR and RTS were never changed";
  // The drain reads the receiver only to empty it; it does not store what it finds.
  EXPECT_EQ(ZelAsyncIn(), -1) << "bytes drained during set-up are not in the ring";
}

TEST_F(SetupTest, StopMasksTheLineThenQuietsTheUartAndPutsTheOldVectorBackLast) {
  auto line = plug(0);
  out(at(com1, reg::mcr), mcr::dtr | mcr::rts);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  out(at(com1, reg::lcr), lcr::dlab | 0x03);
  const std::uint8_t mask = in(imr_port);
  const auto old_vector = pc::board().default_vector(0x0C);
  bool vector_back_early = false;
  pc::testing::set_access_observer([&](const IoAccess&) {
    if (pc::board().vector(0x0C) == old_vector) vector_back_early = true;
  });
  start_trace();

  ZelAsyncStop();

  expect_trace(
      {
          read_of(imr_port, mask),
          write_of(imr_port, static_cast<std::uint8_t>(mask | irq4_bit)),
          read_of(at(com1, reg::lcr), lcr::dlab | 0x03),
          write_of(at(com1, reg::lcr), 0x03),
          write_of(at(com1, reg::ier), 0x00),
          read_of(at(com1, reg::mcr), mcr::dtr | mcr::rts | mcr::out2),
          write_of(at(com1, reg::mcr), mcr::dtr | mcr::rts),
      },
      "the stop sequence");
  EXPECT_FALSE(vector_back_early) << "the vector is put back after the last port access";
  EXPECT_EQ(pc::board().vector(0x0C), old_vector) << "the old handler is back on vector 0x0C";

  pc::testing::clear_trace();
  ZelAsyncStop();
  EXPECT_TRUE(pc::testing::trace().empty()) << "a second stop touches nothing";
}

TEST_F(SetupTest, StopBeforeAnyOpenTouchesNothing) {
  (void)plug(0);
  start_trace();
  ZelAsyncStop();
  EXPECT_TRUE(pc::testing::trace().empty()) << "stop with the driver closed made port accesses";
  EXPECT_EQ(pc::board().vector(0x0C), pc::board().default_vector(0x0C));
}

// COM port table: what a port number selects.
struct ComRow {
  unsigned comm_port;
  // Differs from comm_port where several numbers select the same port: 4 and 100 both use slot 3.
  unsigned com;  // board slot
  std::uint16_t base;
  unsigned vector;
  std::uint8_t irq_bit;
};

inline void PrintTo(const ComRow& r, std::ostream* os) { *os << "CommPort " << r.comm_port; }

class PortTableTest : public DriverTest, public ::testing::WithParamInterface<ComRow> {};

TEST_P(PortTableTest, PortNumberSelectsBaseVectorAndMaskBit) {
  const ComRow row = GetParam();
  (void)plug(row.com);
  // The vector of the other interrupt line, to show that opening a port on IRQ 4 leaves IRQ 3's
  // handler alone and the reverse.
  const unsigned other_vector = row.vector == 0x0C ? 0x0B : 0x0C;

  ASSERT_EQ(ZelAsyncInit(row.comm_port), 0) << "a UART answers at " << std::hex << row.base;

  // The driver's port variables, which ZelAsyncInit sets from the base. Several share an offset,
  // such as THR, RDR and BRDL, so both lists must keep the same order.
  const std::vector<unsigned short> ports = {THR, RDR, BRDL, IER, BRDH, FCR, IIR, LCR, MCR, LSR, MSR, SCR};
  const std::vector<unsigned short> expected = {at(row.base, reg::thr), at(row.base, reg::rbr), at(row.base, reg::dll),
                                                at(row.base, reg::ier), at(row.base, reg::dlm), at(row.base, reg::fcr),
                                                at(row.base, reg::iir), at(row.base, reg::lcr), at(row.base, reg::mcr),
                                                at(row.base, reg::lsr), at(row.base, reg::msr), at(row.base, reg::scr)};
  EXPECT_EQ(ports, expected) << "THR RDR BRDL IER BRDH FCR IIR LCR MCR LSR MSR SCR";
  EXPECT_EQ(pc::board().vector(row.vector), routine_vector()) << "routine on vector " << row.vector;
  EXPECT_EQ(pc::board().vector(other_vector), pc::board().default_vector(other_vector));
  // Compares the whole mask, so a second line unmasked by mistake would show as well.
  EXPECT_EQ(pc::board().pic().imr(), pc::pic::initial_mask & ~row.irq_bit) << "only this line unmasked";

  // Unmasks all eight lines so that the mask after stop is exactly the bit that stop added;
  // against the power-on mask, extra bits set by it could go unnoticed.
  out(imr_port, 0x00);
  ZelAsyncStop();
  EXPECT_EQ(pc::board().pic().imr(), row.irq_bit) << "stop masks only this line";
  EXPECT_EQ(pc::board().vector(row.vector), pc::board().default_vector(row.vector));
}

// Ports 0 and 2 share vector 0x0C, 1 and 3 share 0x0B. Numbers above 3 are not refused but act as
// 3.
INSTANTIATE_TEST_SUITE_P(ComPorts, PortTableTest,
                         ::testing::Values(ComRow{0, 0, 0x3F8, 0x0C, irq4_bit}, ComRow{1, 1, 0x2F8, 0x0B, irq3_bit},
                                           ComRow{2, 2, 0x3E8, 0x0C, irq4_bit}, ComRow{3, 3, 0x2E8, 0x0B, irq3_bit},
                                           ComRow{4, 3, 0x2E8, 0x0B, irq3_bit}, ComRow{100, 3, 0x2E8, 0x0B, irq3_bit}),
                         kolven::testing::PrintedName{});

// The 8259A mask as it was before a failed open: line 3 masked (the power-on state) or
// unmasked by someone else. Either way exactly that bit comes back.
struct MaskBefore {
  const char* name;
  std::uint8_t imr;
};

inline void PrintTo(const MaskBefore& m, std::ostream* os) { *os << m.name; }

class FailedPresenceTest : public DriverTest, public ::testing::WithParamInterface<MaskBefore> {};

TEST_P(FailedPresenceTest, NoUartAtTheAddressGivesOneAndLeavesVectorAndMaskAsTheyWere) {
  (void)plug(0);  // COM2 stays empty
  out(imr_port, GetParam().imr);
  const pc::Vector vector_before = pc::board().vector(0x0B);

  EXPECT_EQ(ZelAsyncInit(1), 1) << "nothing answers at 0x2F8";

  EXPECT_EQ(pc::board().vector(0x0B), vector_before) << "vector 0x0B put back";
  EXPECT_EQ(static_cast<int>(pc::board().pic().imr()), static_cast<int>(GetParam().imr))
      << "line 3's mask bit as it was";
  start_trace();
  ZelAsyncStop();
  EXPECT_TRUE(pc::testing::trace().empty()) << "the driver is not running, so stop touches nothing";
}

INSTANTIATE_TEST_SUITE_P(Masks, FailedPresenceTest,
                         ::testing::Values(MaskBefore{"line3_masked", pc::pic::initial_mask},
                                           MaskBefore{"line3_unmasked",
                                                      static_cast<std::uint8_t>(pc::pic::initial_mask & ~irq3_bit)},
                                           MaskBefore{"all_unmasked", 0x00}),
                         [](const auto& p) { return std::string(p.param.name); });

// Speed and framing.
struct SpeedRow {
  unsigned baud;
  unsigned control;
  // low and high are the two divisor bytes written to the latch; 9600 bit/s gives 12, so low is 12
  // and high is 0.
  std::uint8_t low;
  std::uint8_t high;
  std::uint8_t framing;  // LCR once the divisor is in
};

inline void PrintTo(const SpeedRow& r, std::ostream* os) {
  *os << r.baud << " bit/s, control 0x" << std::hex << r.control;
}

class SpeedTest : public DriverTest, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(SpeedTest, DivisorGoesInThroughTheLatchWithInterruptsDisabled) {
  const SpeedRow row = GetParam();
  auto line = plug(0);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  std::vector<bool> if_at_access;
  pc::testing::set_access_observer([&](const IoAccess&) { if_at_access.push_back(pc::board().interrupts_enabled()); });
  start_trace();

  ZelAsyncSet(row.baud, row.control);

  expect_trace(
      {
          write_of(at(com1, reg::lcr), static_cast<std::uint8_t>(row.framing | lcr::dlab)),
          write_of(at(com1, reg::dll), row.low),
          write_of(at(com1, reg::dlm), row.high),
          write_of(at(com1, reg::lcr), row.framing),
      },
      "speed and framing sequence");
  EXPECT_EQ(if_at_access, std::vector<bool>(4, false)) << "every latch access with interrupts disabled";
  EXPECT_TRUE(pc::board().interrupts_enabled()) << "interrupts on again afterwards";
  ASSERT_FALSE(line->applied.empty());
  EXPECT_EQ(line->applied.back(), pc::settings_for(static_cast<std::uint16_t>(row.high << 8 | row.low), row.framing))
      << "what the line was given";
}

// The divisor is 115200 / baud with the fraction dropped: 56000 gives 2, and 115201 gives 0. For 1
// bit/s it is 0x1C200, of which the low 16 bits, 0xC200, go in. From control, the low seven bits
// are kept: 0x83 and 0x103 both give 0x03, while 0x1F stays whole.
INSTANTIATE_TEST_SUITE_P(Speeds, SpeedTest,
                         ::testing::Values(SpeedRow{14400, 0x03, 8, 0, 0x03}, SpeedRow{9600, 0x03, 12, 0, 0x03},
                                           SpeedRow{115200, 0x03, 1, 0, 0x03}, SpeedRow{33600, 0x03, 3, 0, 0x03},
                                           SpeedRow{56000, 0x03, 2, 0, 0x03}, SpeedRow{100000, 0x03, 1, 0, 0x03},
                                           SpeedRow{1, 0x03, 0x00, 0xC2, 0x03}, SpeedRow{115201, 0x03, 0, 0, 0x03},
                                           SpeedRow{230400, 0x03, 0, 0, 0x03}, SpeedRow{14400, 0x83, 8, 0, 0x03},
                                           SpeedRow{14400, 0x103, 8, 0, 0x03}, SpeedRow{2400, 0x1F, 48, 0, 0x1F}),
                         kolven::testing::PrintedName{});

TEST_F(SetupTest, SpeedZeroTouchesNeitherTheUartNorTheInterruptFlag) {
  (void)plug(0);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  start_trace();
  (void)disable();
  ZelAsyncSet(0, 0x03);
  EXPECT_TRUE(pc::testing::trace().empty()) << "speed 0 made port accesses";
  EXPECT_FALSE(pc::board().interrupts_enabled()) << "speed 0 enabled interrupts";
  (void)enable();
}

// FIFO probe per UART kind.
struct FifoRow {
  pc::UartKind kind;
  int result;
  // The whole probe for this kind; its length shows at which step the probe gives up.
  std::vector<Step> trace;
};

inline void PrintTo(const FifoRow& r, std::ostream* os) { *os << "kind " << static_cast<int>(r.kind); }

class FifoTest : public DriverTest, public ::testing::WithParamInterface<FifoRow> {};

TEST_P(FifoTest, ProbeAnswersTheUartKindAndLeavesFcrAsItShould) {
  const FifoRow& row = GetParam();
  (void)plug(0, row.kind);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  // Tracing begins after ZelAsyncInit so that only the probe's accesses are compared.
  start_trace();
  EXPECT_EQ(ZelAsyncFifoInit(), row.result);
  expect_trace(row.trace, "FIFO probe sequence");
}

const std::uint16_t scr_port = at(com1, reg::scr);
const std::uint16_t fcr_port = at(com1, reg::fcr);
// Both trigger bits are 0, which means a trigger of one byte. The probe writes this before it
// knows whether there is a FIFO.
const std::uint8_t fcr_probe = fcr::fifo_enable | fcr::rcvr_reset | fcr::xmit_reset | fcr::dma_mode;  // trigger 1
// 0x40 selects a trigger of four bytes on the 16550A. The transmit reset is left out, so this
// write empties only the receive FIFO.
const std::uint8_t fcr_trigger4 = fcr::fifo_enable | fcr::rcvr_reset | 0x40;

// The 8250 has no scratch register to give 0x55 back, so the probe ends after two accesses with 2.
// The 16450 passes that step but reports no FIFO, giving 1. On the 16550A the FIFO bits are set,
// giving 0, and the four-byte trigger is written. Reading fcr_port gives IIR, as the two share an
// offset.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FifoTest,
    ::testing::Values(
        FifoRow{pc::UartKind::ns8250, 2, {write_of(scr_port, 0x55), read_of(scr_port)}},
        FifoRow{pc::UartKind::ns16450,
                1,
                {write_of(scr_port, 0x55), read_of(scr_port, 0x55), write_of(fcr_port, fcr_probe), read_of(fcr_port)}},
        FifoRow{pc::UartKind::ns16550a,
                0,
                {write_of(scr_port, 0x55), read_of(scr_port, 0x55), write_of(fcr_port, fcr_probe),
                 read_of(fcr_port, iir::fifos_enabled | iir::no_interrupt), write_of(fcr_port, fcr_trigger4)}}),
    kolven::testing::PrintedName{});

// Modem control.
struct HandRow {
  // Wider than the register on purpose in one row: 0x113 shows that bits above the low eight are
  // dropped.
  unsigned hand;
  std::uint8_t written;
};

inline void PrintTo(const HandRow& r, std::ostream* os) { *os << "Hand 0x" << std::hex << r.hand; }

class HandTest : public DriverTest, public ::testing::WithParamInterface<HandRow> {};

TEST_P(HandTest, WritesTheModemBitsWithOut2AlwaysSetAndReadsNothing) {
  (void)plug(0);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  start_trace();
  // MCR is not read first, so bits absent from the argument are cleared: Hand 0 drops both DTR and
  // RTS and leaves OUT2 alone on.
  ZelAsyncHand(GetParam().hand);
  expect_trace({write_of(at(com1, reg::mcr), GetParam().written)}, "one plain write of MCR");
}

// OUT2 is added because the receive interrupt passes through it. 0x113 becomes 0x13 in eight bits,
// which is loop, RTS and DTR, and 0x1B with OUT2.
INSTANTIATE_TEST_SUITE_P(Bits, HandTest,
                         ::testing::Values(HandRow{0, mcr::out2}, HandRow{3, mcr::dtr | mcr::rts | mcr::out2},
                                           HandRow{0x113, mcr::loop | mcr::dtr | mcr::rts | mcr::out2}),
                         kolven::testing::PrintedName{});

TEST_F(SetupTest, StatIsAlwaysZero) { EXPECT_EQ(ZelAsyncStat(), 0U); }

// Transmission.
TEST_F(SetupTest, OutSendsTheLowEightBits) {
  auto line = plug(0);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  start_trace();
  // 0x141 is 0x41 in its low eight bits; the upper bit must not reach the line.
  ZelAsyncOut(0x141);
  // One LSR read is enough here because the transmitter is empty after set-up.
  expect_trace({read_of(at(com1, reg::lsr)), write_of(at(com1, reg::thr), 0x41)}, "wait for THRE, then THR");
  EXPECT_EQ(line->sent, std::vector<std::uint8_t>{0x41});
}

TEST_F(SetupTest, OutWaitsForABusyTransmitterAndOutStatSaysSo) {
  auto line = plug(0);
  ASSERT_EQ(ZelAsyncInit(0), 0);
  line->refuse_transmit = true;
  ZelAsyncOut('A');  // taken by the UART, held back by the line
  EXPECT_EQ(ZelAsyncOutStat(), 1) << "holding register still full";
  int busy_reads = 0;
  pc::testing::set_access_observer([&](const IoAccess& a) {
    if (a.direction == IoAccess::Direction::in && a.port == at(com1, reg::lsr) &&
        (a.value & pc::uart::lsr::thre) == 0 && ++busy_reads == 3) {
      line->refuse_transmit = false;
    }
  });
  pc::testing::set_trace(true);

  ZelAsyncOut('B');

  EXPECT_EQ(busy_reads, 3) << "kept polling LSR while the transmitter was busy";
  EXPECT_EQ(line->sent, (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_EQ(ZelAsyncOutStat(), 0) << "ready again";
}

}  // namespace
}  // namespace driver::testing

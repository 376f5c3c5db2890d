// A line that can hold back gives its UART nothing while the program sets its port up:
// only once the received-data interrupt is connected does the next release (a key test
// or a timed wait) let it go. Lines that cannot wait, and lines nobody holds, deliver as
// they always did.
#include <gtest/gtest.h>

#include "pc/fixture.h"
#include "platform/dos/delivery.h"
#include "platform/pc/uart_regs.h"

namespace pc::testing {
namespace {

constexpr std::uint16_t ier_port = com1 + uart::reg::ier;
constexpr std::uint16_t mcr_port = com1 + uart::reg::mcr;
constexpr std::uint16_t lsr_port = com1 + uart::reg::lsr;

class HeldLineTest : public BoardTest {
 protected:
  // COM1 on a memory line with bytes waiting.
  std::shared_ptr<MemoryLineState> plug_waiting(bool can_hold_back) {
    auto state = std::make_shared<MemoryLineState>();
    state->can_hold_back = can_hold_back;
    state->feed({'h', 'i'});
    board().attach(0, std::make_unique<MemoryLine>(state));
    return state;
  }
  // After a delivery point, which takes what the line gives (one byte: the FIFO is off).
  static bool data_ready() {
    board().delivery_point();
    return (in(lsr_port)&uart::lsr::dr) != 0;
  }
};

TEST_F(HeldLineTest, LetGoOnlyAtTheFirstReleaseAfterTheReceiveInterruptIsConnected) {
  struct Case {
    std::uint8_t ier;
    std::uint8_t mcr;
    bool let_go;
  };
  for (const Case& c : {Case{0, 0, false}, Case{uart::ier::erbfi, 0, false}, Case{0, uart::mcr::out2, false},
                        Case{uart::ier::erbfi, uart::mcr::out2, true}}) {
    SCOPED_TRACE(::testing::Message() << "IER " << unsigned{c.ier} << ", MCR " << unsigned{c.mcr});
    board().reset();
    auto line = plug_waiting(true);
    dos::hold_lines_until_set_up();
    out(ier_port, c.ier);
    out(mcr_port, c.mcr);
    EXPECT_FALSE(data_ready()) << "port accesses alone never let it go";
    EXPECT_EQ(line->receive_calls, 0U) << "a held line is not even asked";
    dos::release_set_up_lines();
    EXPECT_EQ(data_ready(), c.let_go);
    EXPECT_EQ(line->incoming.size(), c.let_go ? 1U : 2U) << "what is not taken stays on the line's side";
    EXPECT_EQ(!board().uart(0)->line().readiness().held(), c.let_go);
  }
}

TEST_F(HeldLineTest, OnceLetGoItStaysGoneThroughAStop) {
  auto line = plug_waiting(true);
  dos::hold_lines_until_set_up();
  out(ier_port, uart::ier::erbfi);
  out(mcr_port, uart::mcr::out2);
  dos::release_set_up_lines();
  out(ier_port, 0);
  out(mcr_port, 0);
  dos::release_set_up_lines();
  ASSERT_TRUE(data_ready());
  EXPECT_EQ(in(com1 + uart::reg::rbr), 'h');
  EXPECT_TRUE(data_ready());
  EXPECT_EQ(in(com1 + uart::reg::rbr), 'i');
}

TEST_F(HeldLineTest, LinesThatCannotWaitAndBoardsThatHoldNothingDeliverAtOnce) {
  struct Case {
    bool board_holds;
    bool can_hold_back;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "lines held " << c.board_holds << ", line can wait " << c.can_hold_back);
    board().reset();
    auto line = plug_waiting(c.can_hold_back);
    if (c.board_holds) dos::hold_lines_until_set_up();
    EXPECT_TRUE(data_ready());
    EXPECT_FALSE(board().uart(0)->line().readiness().held());
  }
}

TEST_F(HeldLineTest, ALinePluggedInBeforeTheHoldIsHeld) {
  auto line = plug_waiting(true);
  dos::hold_lines_until_set_up();
  EXPECT_FALSE(data_ready());
  EXPECT_EQ(line->incoming.size(), 2U);
}

}  // namespace
}  // namespace pc::testing

#include <gtest/gtest.h>

#include "pc/fixture.h"
#include "platform/dos/include/pcio.h"
#include "platform/pc/uart_regs.h"

namespace pc::testing {
namespace {

struct Seen {
  int calls = 0;
  bool if_inside = true;
  bool nested = false;
};
Seen seen;
bool inside = false;

// Drains COM1 and acknowledges, as a receive routine does; tries to provoke nesting.
void com1_handler() {
  if (inside) seen.nested = true;
  inside = true;
  ++seen.calls;
  seen.if_inside = board().interrupts_enabled();
  while (board().in(com1 + uart::reg::lsr) & uart::lsr::dr) (void)board().in(com1 + uart::reg::rbr);
  board().pic().set_input(3, true);  // another request while this one runs
  board().out(pic::port::command, pic::ocw::non_specific_eoi);
  inside = false;
}

class DeliveryTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    seen = {};
    inside = false;
    line = plug(0);
    board().set_vector(0x0C, {code_selector, reinterpret_cast<unsigned long>(&com1_handler)});
    board().set_vector(0x0B, {code_selector, reinterpret_cast<unsigned long>(&com1_handler)});
    out(0x21, 0x00);
    out(com1 + uart::reg::ier, uart::ier::erbfi);
    out(com1 + uart::reg::mcr, uart::mcr::out2);
  }
  std::shared_ptr<MemoryLineState> line;
};

TEST_F(DeliveryTest, HandlerRunsWithInterruptsClearedAndTheFlagComesBack) {
  line->feed({0x41});
  board().delivery_point();
  EXPECT_EQ(seen.calls, 2) << "COM1, then the line 3 request raised inside it";
  EXPECT_FALSE(seen.if_inside);
  EXPECT_FALSE(seen.nested) << "no delivery inside a handler";
  EXPECT_TRUE(board().interrupts_enabled());
}

TEST_F(DeliveryTest, NothingIsDeliveredUnderDisableAndThePendingRequestGoesAtEnable) {
  EXPECT_EQ(disable(), 1);
  EXPECT_EQ(disable(), 0);
  line->feed({0x41});
  board().delivery_point();
  (void)inportb(0x21);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(enable(), 0);
  EXPECT_GE(seen.calls, 1);
  EXPECT_EQ(enable(), 1);
}

TEST_F(DeliveryTest, DefaultIrqHandlerAcknowledgesThe8259) {
  board().set_vector(0x0C, Board::default_vector(0x0C));
  line->feed({0x41});
  board().delivery_point();
  EXPECT_EQ(board().pic().isr(), 0x00) << "the default handler sent the end of interrupt";
}

}  // namespace
}  // namespace pc::testing

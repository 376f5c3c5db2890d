#include <gtest/gtest.h>

#include <string>

#include "pc/fixture.h"

namespace pc::testing {
namespace {

using Dir = IoAccess::Direction;

class BusTest : public BoardTest {};

TEST_F(BusTest, EmptyAddressesFloatHighAndIgnoreWrites) {
  // No UART attached anywhere; COM bases, their registers and unrelated ports.
  for (const std::uint16_t port :
       std::initializer_list<std::uint16_t>{0x3F8, 0x3FD, 0x2F8, 0x3E8, 0x2EF, 0x0378, 0x0060, 0xFFFF}) {
    out(port, 0x00);
    EXPECT_EQ(in(port), 0xFF) << "port 0x" << std::hex << port;
  }
}

TEST_F(BusTest, APortPluggedInAnswersAtItsAddressOnly) {
  plug(1);
  out(0x2F9, 0x05);
  EXPECT_EQ(in(0x2F9), 0x05) << "COM2's IER";
  EXPECT_EQ(in(0x3F9), 0xFF) << "COM1, with nothing plugged in, stays empty";
}

TEST_F(BusTest, TraceRecordsDirectionPortAndValueInOrder) {
  plug(0);
  pc::testing::set_trace(true);
  out(0x3FF, 0x5A);
  (void)in(0x3FF);
  (void)in(0x0378);
  out(0x21, 0xFF);
  pc::testing::set_trace(false);
  (void)in(0x21);
  const std::vector<IoAccess> expected = {
      {Dir::out, 0x3FF, 0x5A}, {Dir::in, 0x3FF, 0x5A}, {Dir::in, 0x0378, 0xFF}, {Dir::out, 0x21, 0xFF}};
  EXPECT_EQ(pc::testing::trace(), expected);
}

// COM1 and COM3 drive one 8259A input (line 4): it is high while either card drives it,
// and a card taken off the bus drives it no longer. Read with IF clear, so that nothing
// is delivered and the request shows the input's level.
struct SharedInputCase {
  const char* name;
  bool com1_drives;
  bool com3_drives;
  bool com3_replaced;  // COM3 plugged in again, its new card quiet
  bool high;
};
constexpr std::uint16_t com3 = 0x3E8;
constexpr unsigned shared_line = 4;

class SharedInput : public BoardTest, public ::testing::WithParamInterface<SharedInputCase> {
 protected:
  // The THRE interrupt, enabled with the holding register empty, is due at once.
  void drive(std::uint16_t base, bool high) {
    out(base + uart::reg::mcr, uart::mcr::out2);
    out(base + uart::reg::ier, high ? uart::ier::etbei : std::uint8_t{0});
  }
};

TEST_P(SharedInput, TheLineIsHighWhileEitherCardDrivesIt) {
  const SharedInputCase& c = GetParam();
  plug(0);
  plug(2);
  (void)board().disable();
  drive(com1, true);
  drive(com3, true);
  ASSERT_TRUE(board().pic().irr() & (1U << shared_line)) << "both cards drive it";
  drive(com1, c.com1_drives);
  drive(com3, c.com3_drives);
  if (c.com3_replaced) plug(2);
  (void)in(com1 + uart::reg::scr);  // a delivery point
  EXPECT_EQ((board().pic().irr() >> shared_line) & 1U, c.high ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(Bus, SharedInput,
                         ::testing::Values(SharedInputCase{"both", true, true, false, true},
                                           SharedInputCase{"com1_only", true, false, false, true},
                                           SharedInputCase{"com3_only", false, true, false, true},
                                           SharedInputCase{"neither", false, false, false, false},
                                           SharedInputCase{"com3_replaced_com1_quiet", false, true, true, false},
                                           SharedInputCase{"com3_replaced_com1_drives", true, true, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace pc::testing

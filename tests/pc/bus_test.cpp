#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pc::testing

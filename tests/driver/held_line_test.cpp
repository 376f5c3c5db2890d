// The driver's set-up empties the UART and the ring of what came meanwhile. On a line
// that can hold back (a host stream), held, the UART gets nothing until set-up has
// ended, so what the far end sent at once comes whole after the first key test.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver_fixture.h"
#include "platform/dos/delivery.h"

namespace driver::testing {
namespace {

class HeldLineSetUpTest : public DriverTest {};

TEST_F(HeldLineSetUpTest, BytesSentBeforeSetUpEndsComeWholeAfterIt) {
  auto line = std::make_shared<pc::MemoryLineState>();
  line->can_hold_back = true;
  line->feed({'h', 'e', 'l', 'l', 'o'});
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(line));
  dos::hold_lines_until_set_up();

  ASSERT_EQ(ZelAsyncInit(0), 0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  EXPECT_EQ(line->incoming.size(), 5U) << "nothing was taken during set-up";

  // The main loop: a key test (held lines let go, a delivery point), then the ring.
  std::string got;
  for (int pass = 0; pass < 100 && got.size() < 5; ++pass) {
    dos::release_set_up_lines();
    pc::board().delivery_point();
    for (int byte = ZelAsyncIn(); byte != -1; byte = ZelAsyncIn()) got += static_cast<char>(byte);
  }
  EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace driver::testing

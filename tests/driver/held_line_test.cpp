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

// The accesses that bring one due access point from a counter at zero.
void spin_to_one_due_access_point() {
  (void)enable();
  dos::access_points = 0;
  for (unsigned i = 0; i < dos::look_every; ++i) (void)inportb(com1 + reg::lsr);
}

// A wait that spins on the driver lets a hold go at the second due access point after
// set-up; what an earlier hold saw must not count for a new one, or the new set-up's
// FIFO reset would throw away what the far end sent before it.
TEST_F(HeldLineSetUpTest, ANewHoldIsNotLetGoByWhatTheOneBeforeSaw) {
  auto first = std::make_shared<pc::MemoryLineState>();
  first->can_hold_back = true;
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(first));
  dos::hold_lines_until_set_up();
  ASSERT_EQ(ZelAsyncInit(0), 0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  spin_to_one_due_access_point();  // sees the port set up
  dos::release_set_up_lines();     // and a key test lets it go
  ZelAsyncStop();

  pc::board().reset();
  auto line = std::make_shared<pc::MemoryLineState>();
  line->can_hold_back = true;
  line->feed({'h', 'e', 'l', 'l', 'o'});
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(line));
  dos::hold_lines_until_set_up();
  ASSERT_EQ(ZelAsyncInit(0), 0);
  spin_to_one_due_access_point();  // inside the set-up: the port is connected, not yet reset
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  EXPECT_EQ(line->incoming.size(), 5U) << "nothing was taken during set-up";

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

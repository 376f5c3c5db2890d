// The driver's set-up empties the UART and the ring of what came meanwhile. On a line
// that can hold back (a host stream), held, the UART gets nothing until set-up has
// ended, so what the far end sent at once comes whole after the first key test.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "driver/driver_fixture.h"
#include "platform/dos/delivery.h"

namespace driver::testing {
namespace {

class HeldLineSetUpTest : public DriverTest {};

// A line that can hold back, fed `bytes`, plugged into COM1 and held as the start-up does.
std::shared_ptr<pc::MemoryLineState> held_line(std::initializer_list<std::uint8_t> bytes) {
  auto line = std::make_shared<pc::MemoryLineState>();
  line->can_hold_back = true;
  line->feed(bytes);
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(line));
  dos::hold_lines_until_set_up();
  return line;
}

// The main loop: a key test (held lines let go, a delivery point), then the ring.
std::string main_loop_reads(std::size_t wanted) {
  std::string got;
  for (int pass = 0; pass < 100 && got.size() < wanted; ++pass) {
    dos::release_set_up_lines();
    pc::board().delivery_point();
    for (int byte = ZelAsyncIn(); byte != -1; byte = ZelAsyncIn()) got += static_cast<char>(byte);
  }
  return got;
}

TEST_F(HeldLineSetUpTest, BytesSentBeforeSetUpEndsComeWholeAfterIt) {
  const auto line = held_line({'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(ZelAsyncInit(0), 0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  EXPECT_EQ(line->incoming.size(), 5U) << "nothing was taken during set-up";
  EXPECT_EQ(main_loop_reads(5), "hello");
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
  (void)held_line({});
  ASSERT_EQ(ZelAsyncInit(0), 0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  spin_to_one_due_access_point();  // sees the port set up
  dos::release_set_up_lines();     // and a key test lets it go
  ZelAsyncStop();

  pc::board().reset();
  const auto line = held_line({'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(ZelAsyncInit(0), 0);
  spin_to_one_due_access_point();  // inside the set-up: the port is connected, not yet reset
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  EXPECT_EQ(line->incoming.size(), 5U) << "nothing was taken during set-up";
  EXPECT_EQ(main_loop_reads(5), "hello");
}

}  // namespace
}  // namespace driver::testing

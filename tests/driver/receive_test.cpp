// Reception: bytes from the line through the UART's FIFO, the interrupt routine and the
// ring to ZelAsyncIn.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/driver_fixture.h"

namespace driver::testing {
namespace {

constexpr std::uint16_t lsr_port = com1 + reg::lsr;
constexpr std::uint16_t rdr_port = com1 + reg::rbr;
constexpr unsigned usable = ZelAsyncRecSize - 1;

class ReceiveTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    line = open_com1();
  }

  // Lets the board deliver what the line has: interrupts run until it is drained.
  static void deliver() { pc::board().delivery_point(); }

  static std::vector<std::uint8_t> take_all() {
    std::vector<std::uint8_t> got;
    for (int byte = ZelAsyncIn(); byte != -1; byte = ZelAsyncIn()) got.push_back(static_cast<std::uint8_t>(byte));
    return got;
  }

  std::shared_ptr<pc::MemoryLineState> line;
};

TEST_F(ReceiveTest, BytesWaitingAtOneInterruptAreStoredInOrderBeforeTheSingleEndOfInterrupt) {
  start_trace();
  line->feed({0x01, 0x02, 0x03, 0x04, 0x05});
  deliver();

  std::vector<Step> expected;
  for (std::uint8_t b = 1; b <= 5; ++b) {
    expected.push_back(read_of(lsr_port));
    expected.push_back(read_of(rdr_port, b));
  }
  expected.push_back(read_of(lsr_port));
  expected.push_back(write_of(pic_command, pc::pic::ocw::non_specific_eoi));
  expect_trace(expected, "drain while data ready, then one end of interrupt");
  EXPECT_EQ(take_all(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(ReceiveTest, HeadAndTailWrapFromTheLastSlotToTheFirst) {
  RecHead = usable;
  RecTail = usable;
  line->feed({0xA1, 0xA2});
  deliver();
  EXPECT_EQ(RecHead, 1U) << "head wrapped after filling slot 32767";
  EXPECT_EQ(RecBuffer[usable], 0xA1);
  EXPECT_EQ(RecBuffer[0], 0xA2);

  EXPECT_EQ(ZelAsyncIn(), 0xA1);
  EXPECT_EQ(RecTail, 0U) << "tail wrapped after taking slot 32767";
  EXPECT_EQ(ZelAsyncIn(), 0xA2);
  EXPECT_EQ(RecTail, 1U);
}

struct CountRow {
  unsigned head;
  unsigned tail;
  int unread;
};

inline void PrintTo(const CountRow& r, std::ostream* os) { *os << "head " << r.head << " tail " << r.tail; }

class CountTest : public DriverTest, public ::testing::WithParamInterface<CountRow> {};

TEST_P(CountTest, InStatCountsUnreadBytesAcrossTheWrap) {
  RecHead = GetParam().head;
  RecTail = GetParam().tail;
  EXPECT_EQ(ZelAsyncInStat(), GetParam().unread) << "head " << GetParam().head << ", tail " << GetParam().tail;
  RecHead = 0;
  RecTail = 0;
}

INSTANTIATE_TEST_SUITE_P(Indices, CountTest,
                         ::testing::Values(CountRow{5, 32765, 8}, CountRow{100, 100, 0}, CountRow{0, 0, 0},
                                           CountRow{10, 3, 7}, CountRow{32767, 0, 32767}, CountRow{0, 1, 32767}));

TEST_F(ReceiveTest, ByteFFComesBackAs255NotAsNothing) {
  line->feed({0xFF, 0x00});
  deliver();
  EXPECT_EQ(ZelAsyncIn(), 255);
  EXPECT_EQ(ZelAsyncIn(), 0);
  EXPECT_EQ(ZelAsyncIn(), -1);
}

TEST_F(ReceiveTest, EmptyRingGivesMinusOneAndLeavesTheTail) {
  RecHead = 1234;
  RecTail = 1234;
  EXPECT_EQ(ZelAsyncIn(), -1);
  EXPECT_EQ(RecTail, 1234U) << "tail moved on an empty ring";
}

TEST_F(ReceiveTest, ClearDiscardsUnreadBytesUntilNewOnesCome) {
  line->feed({'a', 'b', 'c'});
  deliver();
  ASSERT_EQ(ZelAsyncInStat(), 3);
  ZelAsyncClear();
  EXPECT_EQ(ZelAsyncInStat(), 0);
  EXPECT_EQ(ZelAsyncIn(), -1) << "a discarded byte came back";
  line->feed({'d'});
  deliver();
  EXPECT_EQ(ZelAsyncIn(), 'd');
}

// A ring holding 32767 unread bytes keeps them and drops what comes on top.
class OverflowTest : public ReceiveTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(OverflowTest, FullRingKeepsTheFirst32767InOrderAndCountsTheRestDropped) {
  const unsigned arrived = GetParam();
  std::vector<std::uint8_t> bytes(arrived);
  for (unsigned i = 0; i < arrived; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7U + i / 256U);
  line->incoming.assign(bytes.begin(), bytes.end());
  const unsigned dropped_before = RecDropped;

  deliver();

  const unsigned kept = arrived < usable ? arrived : usable;
  EXPECT_TRUE(line->incoming.empty()) << "the routine read every byte from the UART";
  EXPECT_EQ(ZelAsyncInStat(), static_cast<int>(kept));
  EXPECT_EQ(RecDropped - dropped_before, arrived - kept) << "bytes counted as dropped";
  const std::vector<std::uint8_t> got = take_all();
  EXPECT_TRUE(got == std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kept))
      << "expected the first " << kept << " bytes in order, got " << got.size() << " bytes";

  line->feed({0x5A});
  deliver();
  EXPECT_EQ(ZelAsyncIn(), 0x5A) << "a byte after the ring drained is kept";
}

INSTANTIATE_TEST_SUITE_P(Counts, OverflowTest, ::testing::Values(32766U, 32767U, 32768U, 32769U));

using OpeningTest = DriverTest;

TEST_F(OpeningTest, BytesThatArriveDuringSetUpAreDiscardedAtTheEnd) {
  auto line = plug(0);
  const std::uint16_t mcr_port = com1 + reg::mcr;
  bool fed = false;
  bool routine_ran = false;
  pc::board().set_access_observer([&](const IoAccess& a) {
    if (!fed && a.direction == IoAccess::Direction::out && a.port == mcr_port && (a.value & pc::uart::mcr::out2)) {
      line->feed({'x', 'y', 'z'});  // come in as OUT2 connects the UART
      fed = true;
    }
    if (fed && a.port == pic_command) routine_ran = true;
  });
  start_trace();

  ASSERT_EQ(ZelAsyncInit(0), 0);

  ASSERT_TRUE(fed) << "set-up never set OUT2";
  EXPECT_TRUE(routine_ran) << "the routine took the bytes in during set-up";
  EXPECT_TRUE(line->incoming.empty());
  EXPECT_EQ(ZelAsyncInStat(), 0);
  EXPECT_EQ(ZelAsyncIn(), -1) << "a byte from before the end of set-up reached the caller";
}

}  // namespace
}  // namespace driver::testing

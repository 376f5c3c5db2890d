// Reception: bytes from the line through the UART's FIFO, the interrupt routine and the
// ring to ZelAsyncIn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/param_name.h"

namespace driver::testing {
namespace {

constexpr std::uint16_t lsr_port = com1 + reg::lsr;
constexpr std::uint16_t rdr_port = com1 + reg::rbr;
// One slot stays empty, since equal head and tail mean an empty ring: 32768 slots hold at most
// 32767 bytes.
constexpr unsigned usable = ZelAsyncRecSize - 1;

class ReceiveTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    line = open_com1();
  }

  // Lets the board deliver what the line has: interrupts run until it is drained.
  static void deliver() { pc::board().delivery_point(); }

  // Reads until -1. Reading may itself make a held ring resume and take in more, so the result can
  // be longer than what the ring held at the call.
  static std::vector<std::uint8_t> take_all() {
    std::vector<std::uint8_t> got;
    for (int byte = ZelAsyncIn(); byte != -1; byte = ZelAsyncIn()) got.push_back(static_cast<std::uint8_t>(byte));
    return got;
  }

  // The test's handle on the far end: it feeds bytes here, and what is still in incoming has not
  // been taken by the UART.
  std::shared_ptr<pc::MemoryLineState> line;
};

TEST_F(ReceiveTest, BytesWaitingAtOneInterruptAreStoredInOrderBeforeTheSingleEndOfInterrupt) {
  start_trace();
  line->feed({0x01, 0x02, 0x03, 0x04, 0x05});
  deliver();

  // Each byte costs one LSR read and one RBR read. The sixth LSR read finds no data and ends the
  // loop, so five bytes make 12 accesses with the end of interrupt.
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
  // Equal indices at slot 32767 are an empty ring one step before the wrap: the first byte fills
  // that slot and moves the head to 0, the second fills slot 0 and moves it to 1.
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

// The count is head minus tail, modulo 32768: head 5 and tail 32765 give -32760 + 32768 = 8, and
// head 0 with tail 1 gives 32767, a full ring.
TEST_P(CountTest, InStatCountsUnreadBytesAcrossTheWrap) {
  RecHead = GetParam().head;
  RecTail = GetParam().tail;
  EXPECT_EQ(ZelAsyncInStat(), GetParam().unread) << "head " << GetParam().head << ", tail " << GetParam().tail;
  // The indices are globals that outlast the test, and this one sets them without opening the
  // driver.
  RecHead = 0;
  RecTail = 0;
}

INSTANTIATE_TEST_SUITE_P(Indices, CountTest,
                         ::testing::Values(CountRow{5, 32765, 8}, CountRow{100, 100, 0}, CountRow{0, 0, 0},
                                           CountRow{10, 3, 7}, CountRow{32767, 0, 32767}, CountRow{0, 1, 32767}),
                         kolven::testing::PrintedName{});

// The result is an int with -1 for "nothing", so a byte passed through a signed char would turn
// 0xFF into -1. The zero after it shows that a zero byte is data too.
TEST_F(ReceiveTest, ByteFFComesBackAs255NotAsNothing) {
  line->feed({0xFF, 0x00});
  deliver();
  EXPECT_EQ(ZelAsyncIn(), 255);
  EXPECT_EQ(ZelAsyncIn(), 0);
  EXPECT_EQ(ZelAsyncIn(), -1);
}

TEST_F(ReceiveTest, EmptyRingGivesMinusOneAndLeavesTheTail) {
  // An index away from 0 tells a tail that stayed from one that was reset.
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

// A ring holding 32767 unread bytes keeps them; what comes on top waits in the UART, and
// behind it on the line, until the reader has made room.
class HoldBackTest : public ReceiveTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(HoldBackTest, FullRingLeavesTheRestInTheUartAndTakesItOnceThereIsRoom) {
  const unsigned arrived = GetParam();
  std::vector<std::uint8_t> bytes(arrived);
  // Multiples of 7 alone repeat every 256 bytes; adding i / 256 shifts each block by one, so byte
  // 0 is 0 and byte 256 is 1, and a lost block of 256 shows.
  for (unsigned i = 0; i < arrived; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7U + i / 256U);
  line->incoming.assign(bytes.begin(), bytes.end());

  deliver();

  // For 32768 arrivals 32767 are kept and one stays outside the ring, which is enough to set
  // RecHeld.
  const unsigned kept = arrived < usable ? arrived : usable;
  EXPECT_EQ(ZelAsyncInStat(), static_cast<int>(kept));
  EXPECT_EQ(RecHeld, arrived > usable ? 1 : 0) << "held only when more came than fits";
  if (arrived > usable) {
    // Read from the UART object and not through the driver, so it shows the register itself.
    EXPECT_EQ(pc::board().uart(0)->read(reg::ier), 0) << "the receive interrupt is off while held";
  }
  // No deliver() is needed here: the reads free slots, the driver turns its interrupt on again and
  // the rest follows. With 70000 bytes the ring has to take in more while it is being read.
  const std::vector<std::uint8_t> got = take_all();
  EXPECT_TRUE(got == bytes) << "expected all " << arrived << " bytes in order, got " << got.size();
  EXPECT_EQ(RecHeld, 0);
  EXPECT_EQ(pc::board().uart(0)->read(reg::ier), pc::uart::ier::erbfi) << "the receive interrupt is on again";
}

// One below full, exactly full, one and two over, and more than two full rings (65534).
INSTANTIATE_TEST_SUITE_P(Counts, HoldBackTest, ::testing::Values(32766U, 32767U, 32768U, 32769U, 70000U),
                         kolven::testing::PrintedName{});

TEST_F(ReceiveTest, HeldRingResumesOnlyOnceItHasRoomForMoreThanABurst) {
  std::vector<std::uint8_t> bytes(usable + 100, 0x33);
  line->incoming.assign(bytes.begin(), bytes.end());
  deliver();
  ASSERT_EQ(RecHeld, 1);
  // Takes one byte fewer than ZelAsyncResumeRoom, the last point at which the ring must still be
  // held.
  for (unsigned i = 0; i + 1 < ZelAsyncResumeRoom; ++i) ASSERT_NE(ZelAsyncIn(), -1);
  deliver();
  EXPECT_EQ(RecHeld, 1) << "resumed before " << ZelAsyncResumeRoom << " slots were free";
  EXPECT_EQ(ZelAsyncInStat(), static_cast<int>(usable - ZelAsyncResumeRoom + 1)) << "nothing came in while held";
  // This read frees the last slot needed, and the driver resumes within it: RecHeld is 0 and the
  // 100 bytes left over are in the ring with no deliver() between.
  ASSERT_NE(ZelAsyncIn(), -1);
  EXPECT_EQ(RecHeld, 0);
  EXPECT_EQ(ZelAsyncInStat(), static_cast<int>(usable - ZelAsyncResumeRoom + 100)) << "the held bytes came in";
}

TEST_F(ReceiveTest, ClearOfAHeldRingTurnsTheReceiveInterruptOnAgain) {
  std::vector<std::uint8_t> bytes(usable + 3, 0x44);
  line->incoming.assign(bytes.begin(), bytes.end());
  deliver();
  ASSERT_EQ(RecHeld, 1);
  ZelAsyncClear();
  EXPECT_EQ(RecHeld, 0);
  // Not 0: only the 32767 bytes in the ring are discarded, while the 3 that did not fit are
  // received afterwards.
  EXPECT_EQ(ZelAsyncInStat(), 3) << "the bytes left in the UART came in after the reset";
}

TEST_F(ReceiveTest, StopOfAHeldRingLeavesTheUartsInterruptOff) {
  std::vector<std::uint8_t> bytes(usable + 3, 0x55);
  line->incoming.assign(bytes.begin(), bytes.end());
  deliver();
  ASSERT_EQ(RecHeld, 1);
  ZelAsyncStop();
  // Reads are what make a held ring resume, so they are repeated after the stop to show that they
  // leave IER alone then.
  for (int i = 0; i < 5000; ++i) (void)ZelAsyncIn();
  EXPECT_EQ(pc::board().uart(0)->read(reg::ier), 0) << "a stopped driver turned the UART's interrupt on";
}

// Random bursts from the far end against random reads, checked against a plain queue:
// nothing lost, nothing reordered, however often the ring fills.
TEST_F(ReceiveTest, RandomArrivalsAndReadsLoseAndReorderNothing) {
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 engine(20261222);
  auto random = [&engine] { return static_cast<unsigned>(engine()); };
  std::deque<std::uint8_t> expected;
  std::vector<std::uint8_t> got;
  std::uint8_t next = 0;
  unsigned held_seen = 0;
  for (int round = 0; round < 4000; ++round) {
    // About one round in 64 brings up to 19999 bytes, the others at most 39; only the large ones
    // can fill the ring in a few rounds.
    const unsigned burst = random() % 64 == 0 ? random() % 20000 : random() % 40;
    for (unsigned i = 0; i < burst; ++i) {
      line->incoming.push_back(next);
      expected.push_back(next++);
    }
    deliver();
    // Adds 1 for each round that ends with the ring held, for the check below that the hold-back
    // was reached at all.
    held_seen += RecHeld;
    const unsigned reads = random() % 64 == 0 ? random() % 30000 : random() % 40;
    for (unsigned i = 0; i < reads; ++i) {
      const int byte = ZelAsyncIn();
      if (byte < 0) break;
      got.push_back(static_cast<std::uint8_t>(byte));
    }
  }
  // An empty ring does not end the drain at once: one more delivery is tried first, as bytes may
  // still wait in the UART or on the line. Only a second -1 ends it.
  for (int byte = ZelAsyncIn();; byte = ZelAsyncIn()) {
    if (byte < 0) {
      deliver();
      byte = ZelAsyncIn();
      if (byte < 0) break;
    }
    got.push_back(static_cast<std::uint8_t>(byte));
  }
  EXPECT_GT(held_seen, 0U) << "the ring never filled: the test shows nothing";
  // Has to stop the test on a mismatch: std::equal below takes no end for expected and would run
  // past it if got were longer.
  ASSERT_EQ(got.size(), expected.size()) << "bytes lost or made up";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << "bytes reordered";
}

using OpeningTest = DriverTest;

TEST_F(OpeningTest, BytesThatArriveDuringSetUpAreDiscardedAtTheEnd) {
  auto line = plug(0);
  const std::uint16_t mcr_port = com1 + reg::mcr;
  bool fed = false;
  bool routine_ran = false;
  pc::testing::set_access_observer([&](const IoAccess& a) {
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

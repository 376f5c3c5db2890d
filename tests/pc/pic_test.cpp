#include <gtest/gtest.h>

#include <vector>

#include "pc/fixture.h"

namespace pc::testing {
namespace {

std::vector<unsigned> served;  // vector numbers, in the order the handlers ran
bool send_eoi = true;

template <unsigned Vec>
void recording_handler() {
  served.push_back(Vec);
  if (send_eoi) board().out(pic::port::command, pic::ocw::non_specific_eoi);
}

class PicTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    served.clear();
    send_eoi = true;
    install<0x08>();
    install<0x0B>();
    install<0x0C>();
    install<0x0F>();
  }
  template <unsigned Vec>
  static void install() {
    board().set_vector(Vec, {code_selector, reinterpret_cast<unsigned long>(&recording_handler<Vec>)});
  }
  // Raises and drops an input, as an edge-triggered source would.
  static void pulse(unsigned line) {
    board().pic().set_input(line, true);
    board().pic().set_input(line, false);
    board().pic().set_input(line, true);
  }
};

TEST_F(PicTest, MaskRegisterReadsBackAndStartsWithSerialLinesMasked) {
  EXPECT_EQ(in(0x21), 0x18);
  for (const std::uint8_t mask : std::initializer_list<std::uint8_t>{0x00, 0xFF, 0xA5, 0xEF}) {
    out(0x21, mask);
    EXPECT_EQ(in(0x21), mask);
  }
}

TEST_F(PicTest, LinesMapToVectorsEightPlusN) {
  out(0x21, 0x00);
  for (const unsigned line : {0U, 3U, 4U, 7U}) {
    served.clear();
    board().pic().set_input(line, true);
    board().delivery_point();
    board().pic().set_input(line, false);
    EXPECT_EQ(served, std::vector<unsigned>{8 + line}) << "line " << line;
  }
}

TEST_F(PicTest, MaskedLineIsNotDeliveredUntilUnmasked) {
  board().pic().set_input(4, true);
  board().delivery_point();
  EXPECT_TRUE(served.empty()) << "line 4 is masked at start";
  out(0x21, 0xEF);
  EXPECT_EQ(served, std::vector<unsigned>{0x0C}) << "the latched request goes out once unmasked";
}

TEST_F(PicTest, InServiceLineWaitsForItsEndOfInterrupt) {
  out(0x21, 0x00);
  send_eoi = false;
  board().pic().set_input(4, true);
  board().delivery_point();
  ASSERT_EQ(served.size(), 1U);
  EXPECT_EQ(board().pic().isr(), 0x10);

  pulse(4);  // a new request while in service
  pulse(7);  // and one of lower priority
  board().delivery_point();
  EXPECT_EQ(served.size(), 1U) << "no delivery while line 4 is in service";

  board().pic().set_input(3, true);  // higher priority still gets through
  board().delivery_point();
  EXPECT_EQ(served, (std::vector<unsigned>{0x0C, 0x0B}));

  send_eoi = true;
  out(0x20, 0x20);  // ends line 3 (highest in service)
  out(0x20, 0x20);  // ends line 4: its new request and line 7 follow in priority order
  EXPECT_EQ(served, (std::vector<unsigned>{0x0C, 0x0B, 0x0C, 0x0F}));
}

TEST_F(PicTest, ReadsRequestOrInServiceRegisterAfterOcw3) {
  out(0x21, 0xFF);
  board().pic().set_input(3, true);
  out(0x20, 0x0A);
  EXPECT_EQ(in(0x20), 0x08) << "IRR";
  out(0x20, 0x0B);
  EXPECT_EQ(in(0x20), 0x00) << "ISR";
}

}  // namespace
}  // namespace pc::testing

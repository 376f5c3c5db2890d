// The driver on a board in its power-on state: helpers to open COM1 and to compare
// the port trace with an expected sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/zelasync.h"
#include "pc/fixture.h"
#include "platform/pc/pic.h"
#include "platform/pc/uart_regs.h"
#include "platform/dos/include/pcio.h"
#include "platform/dos/testing.h"

namespace driver::testing {

using pc::testing::IoAccess;
namespace reg = pc::uart::reg;

inline constexpr std::uint16_t com1 = 0x3F8;
inline constexpr std::uint16_t imr_port = pc::pic::port::imr;
inline constexpr std::uint16_t pic_command = pc::pic::port::command;
inline constexpr std::uint8_t irq4_bit = 0x10;
inline constexpr std::uint8_t irq3_bit = 0x08;

// One expected port access; a read whose value does not matter has no value.
struct Step {
  IoAccess::Direction direction;
  std::uint16_t port;
  int value;  // -1: any
};
inline Step read_of(std::uint16_t port, int value = -1) { return {IoAccess::Direction::in, port, value}; }
inline Step write_of(std::uint16_t port, std::uint8_t value) { return {IoAccess::Direction::out, port, value}; }

inline std::string show(IoAccess::Direction direction, std::uint16_t port, int value) {
  char text[24];
  if (value < 0) {
    std::snprintf(text, sizeof text, "%s %03X=??", direction == IoAccess::Direction::in ? "in" : "out", port);
  } else {
    std::snprintf(text, sizeof text, "%s %03X=%02X", direction == IoAccess::Direction::in ? "in" : "out", port, value);
  }
  return text;
}

inline std::string show(const std::vector<Step>& steps) {
  std::string all;
  for (const Step& s : steps) all += show(s.direction, s.port, s.value) + "\n";
  return all;
}

// The trace in the same words, with the values the pattern leaves open shown as "??".
inline std::string show(const std::vector<IoAccess>& trace, const std::vector<Step>& pattern) {
  std::string all;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const IoAccess& a = trace[i];
    const bool open = i < pattern.size() && pattern[i].value < 0 && pattern[i].direction == a.direction &&
                      pattern[i].port == a.port;
    all += show(a.direction, a.port, open ? -1 : a.value) + "\n";
  }
  return all;
}

inline pc::Vector routine_vector() { return {pc::code_selector, reinterpret_cast<unsigned long>(&ZelAsyncProtISR)}; }

class DriverTest : public pc::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    dos::testing::fail_every_lock(false);
  }
  void TearDown() override {
    pc::testing::set_access_observer(nullptr);  // it may hold references to the test's locals
    ZelAsyncStop();
    dos::testing::fail_every_lock(false);
    BoardTest::TearDown();
  }

  // COM1 opened as the line controller opens it: FIFO probed, 14400 bit/s 8N1.
  std::shared_ptr<pc::MemoryLineState> open_com1(pc::UartKind kind = pc::UartKind::ns16550a) {
    auto line = plug(0, kind);
    EXPECT_EQ(ZelAsyncInit(0), 0) << "COM1 has a UART";
    (void)ZelAsyncFifoInit();
    ZelAsyncSet(14400, 0x03);
    return line;
  }

  static void start_trace() {
    pc::testing::clear_trace();
    pc::testing::set_trace(true);
  }

  static void expect_trace(const std::vector<Step>& expected, const char* what) {
    EXPECT_EQ(show(pc::testing::trace(), expected), show(expected)) << what;
  }
};

}  // namespace driver::testing

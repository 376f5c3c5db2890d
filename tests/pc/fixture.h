// One board in its power-on state with an in-memory line on COM1.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/pc/board.h"
#include "support/memory_line.h"
#include "support/port_trace.h"

namespace pc::testing {

inline constexpr std::uint16_t com1 = 0x3F8;

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board().reset();
    reset_trace();
  }
  void TearDown() override {
    board().reset();
    reset_trace();
  }

  // Attaches a memory line to `com` and returns its shared state.
  std::shared_ptr<MemoryLineState> plug(unsigned com = 0, UartKind kind = UartKind::ns16550a) {
    auto state = std::make_shared<MemoryLineState>();
    board().attach(com, std::make_unique<MemoryLine>(state), kind);
    return state;
  }

  static std::uint8_t in(std::uint16_t port) {
    return traced_in(port, [](std::uint16_t p) { return board().in(p); });
  }
  static void out(std::uint16_t port, std::uint8_t value) {
    traced_out(port, value, [](std::uint16_t p, std::uint8_t v) { board().out(p, v); });
  }
};

}  // namespace pc::testing

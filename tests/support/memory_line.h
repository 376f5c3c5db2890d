// A line held in memory, for tests and benchmarks: what the far end sends, what reached
// it, and what the UART asked of it. The test keeps the shared state; the board owns the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/pc/line.h"

namespace pc {

struct MemoryLineState {
  std::deque<std::uint8_t> incoming;   // from the far end, not yet taken by the UART
  std::vector<std::uint8_t> sent;      // what the UART transmitted
  bool refuse_transmit = false;        // the far end cannot take a byte (flow control)
  bool lost = false;                   // the line cannot take any byte: THRE stays clear
  std::uint8_t modem_status = 0;       // modem_in bits
  std::vector<LineSettings> applied;   // every apply(), in order
  std::vector<ModemControl> controls;  // every set_modem_control(), in order
  bool can_hold_back = false;          // its bytes can wait, as a host stream's can
  unsigned receive_calls = 0;          // every receive(), to see when the line is asked

  void feed(std::initializer_list<std::uint8_t> bytes) { incoming.insert(incoming.end(), bytes); }
};

class MemoryLine final : public LineBackend {
 public:
  explicit MemoryLine(std::shared_ptr<MemoryLineState> state) : state_(std::move(state)) {}

  std::size_t receive(std::span<std::uint8_t> room) override {
    ++state_->receive_calls;
    std::size_t n = 0;
    for (; n < room.size() && !state_->incoming.empty(); ++n) {
      room[n] = state_->incoming.front();
      state_->incoming.pop_front();
    }
    return n;
  }
  bool transmit(std::uint8_t byte) override {
    if (state_->refuse_transmit) return false;
    state_->sent.push_back(byte);
    return true;
  }
  bool ready_to_transmit() const override { return !state_->lost; }
  void apply(const LineSettings& settings) override { state_->applied.push_back(settings); }
  void set_modem_control(const ModemControl& control) override { state_->controls.push_back(control); }
  std::uint8_t modem_status() override {
    reported_ = state_->modem_status;
    return reported_;
  }
  // A change the test makes reaches the UART as a host's report of one would.
  bool modem_status_changed() override { return state_->modem_status != reported_; }
  bool can_hold_back() const override { return state_->can_hold_back; }

 private:
  std::shared_ptr<MemoryLineState> state_;
  std::uint8_t reported_ = 0;
};

}  // namespace pc

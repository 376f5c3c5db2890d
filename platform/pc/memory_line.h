// A line held in memory, for tests: what the far end sends, what reached it, and what
// the UART asked of it. The test keeps the shared state; the board owns the line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <vector>

#include "line.h"

namespace pc {

struct MemoryLineState {
  std::deque<std::uint8_t> incoming;   // from the far end, not yet taken by the UART
  std::vector<std::uint8_t> sent;      // what the UART transmitted
  bool refuse_transmit = false;        // the far end cannot take a byte (flow control)
  bool lost = false;                   // the line cannot take any byte: THRE stays clear
  std::uint8_t modem_status = 0;       // modem_in bits
  std::vector<LineSettings> applied;   // every apply(), in order
  std::vector<ModemControl> controls;  // every set_modem_control(), in order
  unsigned poll_rounds = 0;
  bool paced = false;                  // behaves as a host stream (one byte per round)
  bool can_hold_back = false;          // its bytes can wait, as a host stream's can

  void feed(std::initializer_list<std::uint8_t> bytes) { incoming.insert(incoming.end(), bytes); }
};

class MemoryLine final : public LineBackend {
 public:
  static constexpr std::size_t paced_bytes_per_round = 1;

  explicit MemoryLine(std::shared_ptr<MemoryLineState> state) : state_(std::move(state)) {}

  std::size_t receive(std::span<std::uint8_t> room) override {
    const std::size_t most = state_->paced ? std::min(room.size(), round_budget_) : room.size();
    std::size_t n = 0;
    for (; n < most && !state_->incoming.empty(); ++n) {
      room[n] = state_->incoming.front();
      state_->incoming.pop_front();
    }
    if (state_->paced) round_budget_ -= n;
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
  std::uint8_t modem_status() override { return state_->modem_status; }
  void new_poll_round() override {
    ++state_->poll_rounds;
    round_budget_ = paced_bytes_per_round;
  }
  bool can_hold_back() const override { return state_->can_hold_back; }

 private:
  std::shared_ptr<MemoryLineState> state_;
  std::size_t round_budget_ = paced_bytes_per_round;  // what a paced line may still give in this round
};

}  // namespace pc

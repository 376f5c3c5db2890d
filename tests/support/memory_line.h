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

// The modem inputs a test sets: each setting is marked as a change on the host side.
class ModemInputs {
 public:
  ModemInputs& operator=(std::uint8_t bits) {
    bits_ = bits;
    if (marks_ != nullptr) marks_->mark_modem_changed();
    return *this;
  }
  operator std::uint8_t() const { return bits_; }  // NOLINT(google-explicit-constructor): read as the bits
  // The readiness of the line that serves the state, or null. Inputs set before the
  // line was plugged in are a change too.
  void mark_on(LineBackend::Readiness* readiness) {
    marks_ = readiness;
    if (marks_ != nullptr && bits_ != 0) marks_->mark_modem_changed();
  }

 private:
  std::uint8_t bits_ = 0;
  LineBackend::Readiness* marks_ = nullptr;
};

struct MemoryLineState {
  std::deque<std::uint8_t> incoming;   // from the far end, not yet taken by the UART
  std::vector<std::uint8_t> sent;      // what the UART transmitted
  bool refuse_transmit = false;        // the far end cannot take a byte (flow control)
  bool lost = false;                   // the line cannot take any byte: THRE stays clear
  ModemInputs modem_status;            // modem_in bits
  std::vector<LineSettings> applied;   // every apply(), in order
  std::vector<ModemControl> controls;  // every set_modem_control(), in order
  bool can_hold_back = false;          // its bytes can wait, as a host stream's can
  unsigned receive_calls = 0;          // every receive(), to see when the line is asked

  void feed(std::initializer_list<std::uint8_t> bytes) { incoming.insert(incoming.end(), bytes); }
};

// It never marks itself drained: a test feeds it directly, and it is asked every time.
class MemoryLine final : public LineBackend {
 public:
  // `marks` is the readiness of the line that the UART asks: this one's, or a wrapper's.
  explicit MemoryLine(std::shared_ptr<MemoryLineState> state, Readiness* marks = nullptr) : state_(std::move(state)) {
    state_->modem_status.mark_on(marks != nullptr ? marks : &readiness());
  }
  ~MemoryLine() override { state_->modem_status.mark_on(nullptr); }
  MemoryLine(const MemoryLine&) = delete;
  MemoryLine& operator=(const MemoryLine&) = delete;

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
  std::uint8_t modem_status() override { return state_->modem_status; }
  bool can_hold_back() const override { return state_->can_hold_back; }

 private:
  std::shared_ptr<MemoryLineState> state_;
};

}  // namespace pc

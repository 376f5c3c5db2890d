// Fixed-capacity byte queue for the UART's FIFOs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pc {

template <std::size_t Capacity>
class ByteFifo {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void clear() { head_ = count_ = 0; }

  // The caller makes sure there is room. The free slot follows the newest byte, wrapping: with
  // Capacity 16, head_ 14 and count_ 3 it is (14 + 3) % 16 = 1.
  void push(std::uint8_t byte) {
    slots_[(head_ + count_) % Capacity] = byte;
    ++count_;
  }
  std::uint8_t front() const { return slots_[head_]; }
  // Only for a queue that is not empty: count_ is unsigned and would wrap below 0.
  std::uint8_t pop() {
    const std::uint8_t byte = slots_[head_];
    head_ = (head_ + 1) % Capacity;
    --count_;
    return byte;
  }

 private:
  std::array<std::uint8_t, Capacity> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace pc

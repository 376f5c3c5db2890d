// A loopback plug: TX wired to RX, RTS to CTS, DTR to DSR and DCD.
#pragma once

#include <cstdint>
#include <deque>

#include "line.h"

namespace pc {

class LoopbackLine final : public LineBackend {
 public:
  // The wire holds what the receive FIFO cannot take yet; when it is full the
  // transmitter waits, as it would behind hardware flow control.
  static constexpr std::size_t wire_capacity = 4096;

  std::size_t receive(std::span<std::uint8_t> room) override {
    std::size_t n = 0;
    for (; n < room.size() && !wire_.empty(); ++n) {
      room[n] = wire_.front();
      wire_.pop_front();
    }
    if (n < room.size()) readiness().mark_drained();
    return n;
  }
  bool transmit(std::uint8_t byte) override {
    if (wire_.size() >= wire_capacity) return false;
    wire_.push_back(byte);
    readiness().mark_readable();
    return true;
  }
  void apply(const LineSettings&) override {}
  // The UART takes its modem inputs again after every MCR write: no change to mark.
  void set_modem_control(const ModemControl& control) override { control_ = control; }
  std::uint8_t modem_status() override {
    std::uint8_t lines = 0;
    if (control_.rts) lines |= modem_in::cts;
    if (control_.dtr) lines |= modem_in::dsr | modem_in::dcd;
    return lines;
  }

 private:
  std::deque<std::uint8_t> wire_;
  ModemControl control_{};
};

}  // namespace pc

// 8250 / 16450 / 16550A UART, as far as a DOS driver can observe it. The line it is
// plugged into is a LineBackend; the model itself makes no system calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "byte_fifo.h"
#include "line.h"
#include "uart_regs.h"

namespace pc {

enum class UartKind {
  ns8250,
  ns16450,
  ns16550a,
};

// What sets the kinds apart, one row each: a new kind is one more row.
struct UartTraits {
  UartKind kind;
  bool scratch;           // has the scratch register (the 8250 has none: it reads 0xFF)
  std::size_t fifo_size;  // receive and transmit FIFOs, 0 without them
  // Receive FIFO trigger levels in bytes, by FCR bits 7-6: 1 without a FIFO.
  std::array<std::uint8_t, 4> rx_triggers;
};
inline constexpr std::array<UartTraits, 3> uart_kinds = {{
    {UartKind::ns8250, false, 0, {1, 1, 1, 1}},
    {UartKind::ns16450, true, 0, {1, 1, 1, 1}},
    {UartKind::ns16550a, true, 16, {1, 4, 8, 14}},
}};

constexpr const UartTraits& traits_of(UartKind kind) {
  for (const UartTraits& t : uart_kinds) {
    if (t.kind == kind) return t;
  }
  return uart_kinds.back();
}

// Room for the largest FIFO of any kind.
inline constexpr std::size_t largest_fifo = [] {
  std::size_t largest = 1;
  for (const UartTraits& t : uart_kinds) largest = t.fifo_size > largest ? t.fifo_size : largest;
  return largest;
}();

// The PC serial card's 1.8432 MHz crystal over 16: the speed at divisor 1.
inline constexpr unsigned base_speed = 115200;

// The line settings that a divisor and line control bits 0-6 program. Pure.
LineSettings settings_for(std::uint16_t divisor, std::uint8_t lcr);

class Uart {
 public:
  Uart(UartKind kind, std::unique_ptr<LineBackend> line);

  // A receive loop reads LSR and RBR, and little else: told apart before the table.
  std::uint8_t read(std::uint8_t offset) {
    if (offset == uart::reg::lsr) return read_lsr();
    if (offset == uart::reg::rbr && !dlab()) return read_rbr();
    return read_register(offset);
  }
  void write(std::uint8_t offset, std::uint8_t value);

  // Moves what the line has ready, as much as the receive FIFO has room for, into it,
  // and retries a byte that the line refused. Called at every delivery point where
  // pump_due(). A full FIFO asks the line for nothing. True when the UART's state may
  // have changed.
  bool pump();
  // Whether pump() has anything to do: asked first.
  bool pump_due() const {
    return !tx_.empty() || line_->readiness().may_have_modem_change() || wants_bytes() || thre_due();
  }

  // The received-data interrupt can reach the bus: enabled in IER, and OUT2 set.
  bool receive_interrupt_connected() const { return (ier_ & uart::ier::erbfi) && (mcr_ & uart::mcr::out2); }

  // The INTRPT pin gated by MCR OUT2, as on the PC serial card. Asked after every
  // register access, so worked out without naming the interrupt: identify() does that,
  // and the two must agree (UartTest.InterruptPinAgreesWithIirThroughRandomAccesses
  // holds them together).
  bool interrupt_output() const {
    if ((mcr_ & uart::mcr::out2) == 0) return false;
    const bool rx_due = rx_.size() >= rx_level_ || (rx_idle_ && !rx_.empty());
    return ((ier_ & uart::ier::erbfi) && rx_due) || ((ier_ & uart::ier::elsi) && lsr_errors_) ||
           ((ier_ & uart::ier::etbei) && thre_interrupt_ && transmitter_empty()) ||
           ((ier_ & uart::ier::edssi) && (msr_ & uart::msr::deltas));
  }

  // Whether what interrupt_output() gives may have changed since this was last asked, by
  // a register access (a read that took a byte, cleared an error, a delta or the THRE
  // interrupt, or any write): the board works the interrupt inputs out again only then,
  // or while thre_due().
  bool take_output_change() { return std::exchange(output_touched_, false); }
  // An enabled THRE interrupt is due: it follows the line's readiness, which no register
  // access announces.
  bool thre_due() const { return (ier_ & uart::ier::etbei) && thre_interrupt_; }

  // Bytes taken from the line so far.
  std::uint64_t bytes_taken() const { return bytes_taken_; }
  // Whoever sums several UARTs' bytes (the board) has each byte taken counted into
  // `*total` as well, so that the sum costs no walk over the UARTs.
  void count_taken_into(std::uint64_t* total) { total_taken_ = total; }

  LineBackend& line() { return *line_; }
  const LineBackend& line() const { return *line_; }

 private:
  std::uint8_t identify() const;
  bool fifo_mode() const { return fifo_enabled_; }
  std::size_t rx_capacity() const { return fifo_capacity_; }
  std::size_t tx_capacity() const { return fifo_capacity_; }
  bool loopback() const { return (mcr_ & uart::mcr::loop) != 0; }
  // LSR's THRE: nothing waits to go out and the line could take a byte. The THRE
  // interrupt is pending only while this holds, so IIR never names it while LSR says
  // the transmitter is busy.
  bool transmitter_empty() const { return tx_.empty() && (loopback() || line_->ready_to_transmit()); }
  bool dlab() const { return (lcr_ & uart::lcr::dlab) != 0; }

  std::uint8_t read_register(std::uint8_t offset);
  std::uint8_t read_rbr() {
    if (rx_.empty()) return 0;
    const std::uint8_t byte = rx_.pop();
    // A byte taken can only end the received-data interrupt: where the FIFO fell below
    // its trigger level, or ran empty.
    if (rx_.empty() || rx_.size() + 1 == rx_level_) output_touched_ = true;
    return byte;
  }
  std::uint8_t read_iir();
  // Asked in every receive loop, with nothing to send and no error: a read that changes
  // nothing.
  std::uint8_t read_lsr() {
    if (!tx_.empty() || lsr_errors_ != 0) [[unlikely]]
      return read_lsr_changing();
    return data_and_transmitter_status();
  }
  std::uint8_t read_lsr_changing();
  std::uint8_t data_and_transmitter_status() const {
    std::uint8_t value = rx_.empty() ? std::uint8_t{0} : uart::lsr::dr;
    if (transmitter_empty()) value |= uart::lsr::thre | uart::lsr::temt;
    return value;
  }
  std::uint8_t read_msr();
  void write_thr(std::uint8_t value);
  void write_ier(std::uint8_t value);
  void write_fcr(std::uint8_t value);
  void write_lcr(std::uint8_t value);
  void write_mcr(std::uint8_t value);

  // Whether fill_rx() has anything to do: the line may have bytes and the FIFO room for
  // them, or the FIFO filled up while the line looked idle.
  bool wants_bytes() const {
    // The line's readiness first: at the line's own pace it has nothing at most
    // delivery points, and in a flood the FIFO is full at most of them.
    return line_->readiness().may_receive() && (rx_.size() < rx_capacity() || rx_idle_) && !loopback();
  }
  bool fill_rx();
  bool flush_tx();
  void apply_settings();
  void apply_modem_control();
  void set_modem_inputs(std::uint8_t lines);
  std::uint8_t modem_inputs();

  const UartTraits& traits_;
  std::unique_ptr<LineBackend> line_;

  ByteFifo<largest_fifo> rx_;
  ByteFifo<largest_fifo> tx_;
  std::uint64_t bytes_taken_ = 0;
  std::uint64_t* total_taken_ = nullptr;
  bool rx_idle_ = false;         // the line had nothing more when the FIFO was last filled
  bool output_touched_ = false;  // see take_output_change()
  bool thre_interrupt_ = false;
  bool fifo_enabled_ = false;
  std::uint8_t trigger_ = 1;
  // What every access and delivery point asks of the FIFO mode, worked out when it is set:
  // each FIFO's size, and the bytes at which received data interrupts (1 without a FIFO).
  std::size_t fifo_capacity_ = 1;
  std::size_t rx_level_ = 1;

  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t lsr_errors_ = 0;
  std::uint8_t msr_ = 0;
  std::uint8_t scr_ = 0;
  std::uint8_t dll_ = 0;
  std::uint8_t dlm_ = 0;

  // What the line was last given; the reset state counts as given, so the host keeps
  // its own settings until the program changes them.
  LineSettings applied_{};
  ModemControl applied_control_{};
};

}  // namespace pc

// The emulated PC: I/O bus, master 8259A, four COM ports, the CPU's interrupt flag and
// protected-mode vector table. Everything acts only when the program calls in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "immortal.h"
#include "line.h"
#include "pic.h"
#include "uart.h"

namespace pc {

inline constexpr unsigned com_ports = 4;

// Wiring of the PC's serial ports: base address and 8259A line.
struct ComWiring {
  std::uint16_t base;
  unsigned irq;
};
inline constexpr std::array<ComWiring, com_ports> com_wiring = {{
    {0x3F8, 4},  // COM1
    {0x2F8, 3},  // COM2
    {0x3E8, 4},  // COM3
    {0x2E8, 3},  // COM4
}};

// Flat model selectors (base 0); the interrupt-safe data selector is the data selector.
inline constexpr std::uint16_t code_selector = 0x0008;
inline constexpr std::uint16_t data_selector = 0x0010;

using Handler = void (*)();

struct Vector {
  std::uint16_t selector = 0;
  unsigned long offset = 0;  // host address of the handler on the flat model
  friend bool operator==(const Vector&, const Vector&) = default;
};

class Board {
 public:
  // Power-on state, built as a constant (no guard at each use of board()).
  constexpr Board() = default;

  // Power-on state: no UART attached, vectors at their defaults, IF set.
  void reset();

  void attach(unsigned com, std::unique_ptr<LineBackend> line, UartKind kind = UartKind::ns16550a);
  void detach_all();

  // A port access, a delivery point. Inline, as the interrupt routine makes several to
  // a byte: a UART's register, and nothing that changed the interrupt inputs, is a few
  // loads; what else an access must do is out of line.
  std::uint8_t in(std::uint16_t port) {
    Uart* u = uart_at(port);
    if (u == nullptr) [[unlikely]]
      return in_elsewhere(port);
    settled_ = false;
    const std::uint8_t value = u->read(static_cast<std::uint8_t>(port & 7U));
    // A due THRE interrupt follows its line's readiness, not this access: this card's,
    // or another's where there are several.
    if (u->take_output_change() || thre_due_on_any_) irq_stale_ = true;
    if (!irq_stale_ && !delivers()) return value;
    return after_access(value);
  }
  void out(std::uint16_t port, std::uint8_t value) {
    // The last access of every interrupt routine, told apart before the rest.
    if (port == pic::port::command && value == pic::ocw::non_specific_eoi) {
      settled_ = false;
      pic_.non_specific_eoi();
      delivery_point();
    } else {
      out_register(port, value);
    }
  }

  int disable();
  int enable();
  bool interrupts_enabled() const { return if_; }

  Vector vector(unsigned number) const { return set_.at(number) ? vectors_[number] : default_vector(number); }
  void set_vector(unsigned number, Vector v) {
    vectors_.at(number) = v;
    set_[number] = true;
  }
  static Vector default_vector(unsigned number);

  // Host bytes into the UARTs, then every interrupt that is due, while IF is set and no
  // handler runs. Inline: every port access ends here, and inside the interrupt routine
  // (many accesses to a received byte) it only brings the interrupt inputs up to date.
  void delivery_point() {
    // Most find the board settled and no hook due: settled implies the interrupt inputs
    // as last given, which is all that a point with IF clear would look at.
    if (settled_ && *hook_due_ == 0) [[likely]]
      return;
    if (delivers()) {
      if (*hook_due_ != 0) [[unlikely]]
        delivery_hook_();
      if (!settled_) pump_and_deliver();
    } else {
      update_irq_lines();  // the interrupt inputs still follow the UARTs
    }
  }
  // Called first at every delivery point with IF set and no handler running while `*due`
  // is non-zero (a flag that a signal handler sets, a sig_atomic_t): the one moment at
  // which the process may act on something outside the PC, in the main flow. Part of
  // the process's wiring, not of the PC: reset() keeps it.
  void set_delivery_hook(Handler hook, const volatile int* due) {
    delivery_hook_ = hook;
    hook_due_ = hook != nullptr && due != nullptr ? due : &never_due_;
  }

  // Bytes the UARTs have taken from their lines so far.
  std::uint64_t bytes_taken() const { return bytes_taken_; }

  Uart* uart(unsigned com);
  // Whoever drives an input directly is seen at the next delivery point.
  pic::Pic& pic() {
    settled_ = false;
    return pic_;
  }

 private:
  bool delivers() const { return if_ && !in_handler_; }
  std::uint8_t in_elsewhere(std::uint16_t port);
  void out_register(std::uint16_t port, std::uint8_t value);
  std::uint8_t after_access(std::uint8_t value);
  // Only after something that may have changed a UART: a register access, or a pump
  // that moved bytes. COM1/COM3 and COM2/COM4 share a line: it is high while either
  // card drives it. Only a change reaches the 8259A; a line with no card on it is left
  // alone.
  void update_irq_lines() {
    if (!irq_stale_) return;
    irq_stale_ = false;
    unsigned high = 0;
    bool thre_due = false;
    for (const ActivePort& p : active_) {
      high |= p.uart->interrupt_output() ? p.irq_bit : 0U;
      thre_due = thre_due || p.uart->thre_due();
    }
    thre_due_on_any_ = thre_due;
    if (high != irq_high_) set_irq_lines(high);
  }
  // The UART at a port, if any: one look-up, since every port access asks.
  Uart* uart_at(std::uint16_t port) const {
    const unsigned block = port / decoded_block;
    return block < decoded_blocks ? decoded_[block] : nullptr;
  }
  void set_irq_lines(unsigned high);
  void pump_and_deliver();
  bool pump_lines();
  void deliver(unsigned line);

  // What every port access and delivery point touches comes first, together; the
  // vector table (4 KiB) last.
  bool if_ = true;
  bool in_handler_ = false;
  Handler delivery_hook_ = nullptr;
  const volatile int* hook_due_ = &never_due_;
  static constexpr int never_due_ = 0;
  pic::Pic pic_;
  std::array<std::unique_ptr<Uart>, com_ports> com_{};
  struct ActivePort {
    Uart* uart;
    unsigned irq_bit;
  };
  std::vector<ActivePort> active_;  // attached UARTs, in the order they were opened
  std::uint64_t bytes_taken_ = 0;   // the attached UARTs' bytes_taken(), summed as they take them
  unsigned irq_high_ = 0;           // 8259A inputs the UARTs drive high, as last given
  bool irq_stale_ = false;          // a UART may have changed since irq_high_ was worked out
  // Some card's THRE interrupt is enabled and due, as of the last time irq_high_ was
  // worked out (every change of a card's THRE state comes with irq_stale_): such an
  // interrupt follows its line's readiness, not the accesses, so every access looks
  // again.
  bool thre_due_on_any_ = false;
  // The last delivery point found nothing due, and since then no port was accessed and
  // no line marked a change (LineBackend::Readiness::tell), nor was the 8259A handed out
  // (its inputs may be driven directly): the next has nothing to ask. Found only where
  // IF is set and no handler runs, with the interrupt inputs as last given.
  bool settled_ = false;
  // The UART that decodes each block of 8 addresses below 0x400 (the ISA I/O space a PC
  // decodes), if any.
  static constexpr unsigned decoded_block = 8;
  static constexpr unsigned decoded_blocks = 0x400 / decoded_block;
  std::array<Uart*, decoded_blocks> decoded_{};
  // A vector never set is its default, which only the running program can give (a
  // host address): the table holds what was set.
  std::array<bool, 256> set_{};
  std::array<Vector, 256> vectors_{};
};

// The process's one board. A constant before any code runs and never destroyed, so the
// start-up and exit handlers always find the devices there.
extern common::Immortal<Board> the_board;
// Inline: every port access starts here.
inline Board& board() { return the_board.get(); }

}  // namespace pc

#include "board.h"

#include <array>
#include <bit>
#include <cstdint>
#include <utility>

namespace pc {

namespace {

// A host reflecting an IRQ to a BIOS that has nothing to do with it: acknowledge.
void default_irq_handler() { board().out(pic::port::command, pic::ocw::non_specific_eoi); }
void default_handler() {}

constexpr bool is_irq_vector(unsigned number) {
  return number >= pic::vector_base && number < pic::vector_base + pic::lines;
}

constexpr bool is_pic(std::uint16_t port) { return port == pic::port::command || port == pic::port::imr; }

}  // namespace

constinit common::Immortal<Board> the_board;

void Board::reset() {
  detach_all();
  pic_.reset();
  set_.fill(false);
  if_ = true;
  in_handler_ = false;
}

Vector Board::default_vector(unsigned number) {
  const Handler h = is_irq_vector(number) ? default_irq_handler : default_handler;
  return {code_selector, reinterpret_cast<unsigned long>(h)};
}

void Board::attach(unsigned com, std::unique_ptr<LineBackend> line, UartKind kind) {
  std::unique_ptr<Uart>& slot = com_.at(com);
  if (slot) {
    std::erase_if(active_, [&](const ActivePort& p) { return p.uart == slot.get(); });
    bytes_taken_ -= slot->bytes_taken();
  }
  slot = std::make_unique<Uart>(kind, std::move(line));
  slot->count_taken_into(&bytes_taken_);
  slot->line().readiness().tell(&settled_);
  active_.push_back({slot.get(), 1U << com_wiring[com].irq});
  decoded_.at(com_wiring[com].base / decoded_block) = slot.get();
  irq_stale_ = true;
  settled_ = false;
}

void Board::detach_all() {
  active_.clear();
  bytes_taken_ = 0;
  settled_ = false;
  irq_high_ = 0;
  irq_stale_ = false;
  thre_due_on_any_ = false;
  decoded_.fill(nullptr);
  for (std::unique_ptr<Uart>& slot : com_) slot.reset();
  for (unsigned line = 0; line < pic::lines; ++line) pic_.set_input(line, false);
}

Uart* Board::uart(unsigned com) { return com_.at(com).get(); }

// An address with no UART: the 8259A's, or one that floats high.
std::uint8_t Board::in_elsewhere(std::uint16_t port) {
  settled_ = false;
  const std::uint8_t value = is_pic(port) ? pic_.read(port) : std::uint8_t{0xFF};
  delivery_point();
  return value;
}

// The delivery point of a UART access that may have work: kept out of line so that
// the access itself stays short.
std::uint8_t Board::after_access(std::uint8_t value) {
  delivery_point();
  return value;
}

void Board::out_register(std::uint16_t port, std::uint8_t value) {
  settled_ = false;
  if (Uart* u = uart_at(port)) {
    u->write(static_cast<std::uint8_t>(port & 7U), value);
    irq_stale_ = true;
  } else if (is_pic(port)) {
    pic_.write(port, value);
  }
  delivery_point();
}

int Board::disable() {
  const int was = if_ ? 1 : 0;
  if_ = false;
  return was;
}

int Board::enable() {
  const int was = if_ ? 1 : 0;
  if_ = true;
  delivery_point();
  return was;
}

// The inputs that changed, to the 8259A.
void Board::set_irq_lines(unsigned high) {
  for (unsigned changed = high ^ std::exchange(irq_high_, high); changed != 0; changed &= changed - 1) {
    const auto line = static_cast<unsigned>(std::countr_zero(changed));
    pic_.set_input(line, (high >> line) & 1U);
  }
}

// True when some UART had anything to do.
bool Board::pump_lines() {
  bool any_due = false;
  for (const ActivePort& p : active_) {
    if (!p.uart->pump_due()) continue;
    any_due = true;
    if (p.uart->pump()) irq_stale_ = true;
  }
  update_irq_lines();
  return any_due;
}

// The delivery rule: only with IF set and no handler running. The handler runs with IF
// clear and gets back the flag it interrupted (its interrupt return); a handler that
// never sends the end of interrupt keeps its line, and lower ones, blocked. Most
// delivery points that get here, a flood's too, find nothing to do: no UART to pump,
// the interrupt inputs as last given, no request; then the board is settled.
void Board::pump_and_deliver() {
  for (;;) {
    const bool pumped = pump_lines();
    if (!pic_.anything_requested()) {
      if (!pumped) settled_ = true;
      return;
    }
    const auto line = pic_.next_deliverable();
    if (!line) return;
    deliver(*line);
  }
}

void Board::deliver(unsigned line) {
  pic_.acknowledge(line);
  const Vector v = vector(pic::vector_base + line);
  in_handler_ = true;
  if_ = false;
  if (v.offset != 0) reinterpret_cast<Handler>(v.offset)();
  if_ = true;
  in_handler_ = false;
}

}  // namespace pc

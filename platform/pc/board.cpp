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

// Which COM port, if any, decodes each block of 8 addresses below 0x400 (the ISA I/O
// space a PC decodes): -1 for none. A table, since every port access asks.
constexpr unsigned isa_blocks = 0x400 / 8;
constexpr std::array<std::int8_t, isa_blocks> com_blocks = [] {
  std::array<std::int8_t, isa_blocks> table{};
  table.fill(-1);
  for (unsigned com = 0; com < com_ports; ++com) table[com_wiring[com].base / 8] = static_cast<std::int8_t>(com);
  return table;
}();

constexpr int com_at(std::uint16_t port) {
  const unsigned block = port / 8U;
  return block < isa_blocks ? com_blocks[block] : -1;
}
static_assert(com_at(0x3F8) == 0 && com_at(0x3FF) == 0 && com_at(0x2F8) == 1 && com_at(0x3E8) == 2 &&
              com_at(0x2EF) == 3 && com_at(0x400 + 0x3F8) == -1 && com_at(0x20) == -1);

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
  if (slot) std::erase_if(active_, [&](const ActivePort& p) { return p.uart == slot.get(); });
  slot = std::make_unique<Uart>(kind, std::move(line));
  slot->line().readiness().tell(&settled_);
  active_.push_back({slot.get(), 1U << com_wiring[com].irq});
  irq_stale_ = true;
  settled_ = false;
}

void Board::detach_all() {
  active_.clear();
  settled_ = false;
  irq_high_ = 0;
  irq_stale_ = false;
  for (std::unique_ptr<Uart>& slot : com_) slot.reset();
  for (unsigned line = 0; line < pic::lines; ++line) pic_.set_input(line, false);
}

Uart* Board::uart(unsigned com) { return com_.at(com).get(); }

std::uint8_t Board::in(std::uint16_t port) {
  std::uint8_t value = 0xFF;  // an empty ISA address floats high
  settled_ = false;
  if (const int com = com_at(port); com >= 0) {
    if (Uart* u = com_[static_cast<unsigned>(com)].get()) {
      value = u->read(static_cast<std::uint8_t>(port & 7U));
      // A due THRE interrupt follows its line's readiness, not this access: this card's,
      // or another's where there are several.
      if (u->take_output_change() || u->thre_due() || (active_.size() > 1 && thre_due_on_any())) irq_stale_ = true;
    }
  } else if (is_pic(port)) {
    value = pic_.read(port);
  }
  delivery_point();
  return value;
}

void Board::out(std::uint16_t port, std::uint8_t value) {
  settled_ = false;
  if (const int com = com_at(port); com >= 0) {
    if (Uart* u = com_[static_cast<unsigned>(com)].get()) {
      u->write(static_cast<std::uint8_t>(port & 7U), value);
      irq_stale_ = true;
    }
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

void Board::pump_lines() {
  for (const ActivePort& p : active_) {
    if (p.uart->pump()) irq_stale_ = true;
  }
  update_irq_lines();
}

// The delivery rule: only with IF set and no handler running. The handler runs with IF
// clear and gets back the flag it interrupted (its interrupt return); a handler that
// never sends the end of interrupt keeps its line, and lower ones, blocked.
void Board::deliver_due() {
  // Most delivery points, a flood's too, find nothing to do: told apart before the work,
  // which stays out of line.
  if (nothing_due()) {
    settled_ = true;
  } else {
    pump_and_deliver();
  }
}

void Board::pump_and_deliver() {
  for (;;) {
    pump_lines();
    if (!pic_.anything_requested()) return;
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

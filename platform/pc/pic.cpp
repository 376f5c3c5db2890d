#include "pic.h"

#include <bit>

namespace pc::pic {

namespace {
constexpr std::uint8_t bit(unsigned line) { return static_cast<std::uint8_t>(1U << line); }
}  // namespace

void Pic::reset() { *this = Pic{}; }

std::uint8_t Pic::read(std::uint16_t port) const {
  if (port == port::imr) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::write(std::uint16_t port, std::uint8_t value) {
  if (port == port::imr) {
    imr_ = value;
    return;
  }
  if (value & ocw::icw1) return;  // re-initialisation is not supported: the BIOS set-up stays
  if (value & ocw::ocw3) {
    if ((value & ocw::read_irr) == ocw::read_irr) read_isr_ = (value & ocw::ris) != 0;
    return;
  }
  end_of_interrupt(value);
}

void Pic::end_of_interrupt(std::uint8_t command) {
  const std::uint8_t kind = command & ocw::eoi_mask;
  if (kind == ocw::non_specific_eoi) {
    non_specific_eoi();
  } else if (kind == ocw::specific_eoi) {
    isr_ = static_cast<std::uint8_t>(isr_ & ~bit(command & ocw::eoi_line));
  }
}

void Pic::set_input(unsigned line, bool level) {
  const std::uint8_t b = bit(line);
  if (level) {
    irr_ |= static_cast<std::uint8_t>(b & ~levels_);  // a rising edge
    levels_ |= b;
  } else {
    // An edge-triggered input must stay high until acknowledged; a request whose input
    // fell first is withdrawn (the real part would raise a spurious IRQ 7 instead).
    irr_ = static_cast<std::uint8_t>(irr_ & ~b);
    levels_ = static_cast<std::uint8_t>(levels_ & ~b);
  }
}

// Line 0 has the highest priority: the lowest bit that is in service or may be
// requested decides, found at once rather than line by line.
std::optional<unsigned> Pic::next_deliverable() const {
  const auto candidates = static_cast<unsigned>(isr_ | (irr_ & ~imr_));
  if (candidates == 0) return std::nullopt;
  const auto line = static_cast<unsigned>(std::countr_zero(candidates));
  if (isr_ & bit(line)) return std::nullopt;
  return line;
}

void Pic::acknowledge(unsigned line) {
  irr_ = static_cast<std::uint8_t>(irr_ & ~bit(line));
  isr_ |= bit(line);
}

}  // namespace pc::pic

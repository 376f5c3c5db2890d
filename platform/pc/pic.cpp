#include "pic.h"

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
    // Fully nested mode: the highest-priority line in service is the one being served.
    for (unsigned line = 0; line < lines; ++line) {
      if (isr_ & bit(line)) {
        isr_ = static_cast<std::uint8_t>(isr_ & ~bit(line));
        return;
      }
    }
  } else if (kind == ocw::specific_eoi) {
    isr_ = static_cast<std::uint8_t>(isr_ & ~bit(command & ocw::eoi_line));
  }
}

void Pic::set_input(unsigned line, bool level) {
  const std::uint8_t b = bit(line);
  const bool was = (levels_ & b) != 0;
  if (level && !was) irr_ |= b;
  // An edge-triggered input must stay high until acknowledged; a request whose input
  // fell first is withdrawn (the real part would raise a spurious IRQ 7 instead).
  if (!level) irr_ = static_cast<std::uint8_t>(irr_ & ~b);
  levels_ = level ? static_cast<std::uint8_t>(levels_ | b) : static_cast<std::uint8_t>(levels_ & ~b);
}

std::optional<unsigned> Pic::next_deliverable() const {
  for (unsigned line = 0; line < lines; ++line) {
    if (isr_ & bit(line)) return std::nullopt;
    if ((irr_ & bit(line)) && !(imr_ & bit(line))) return line;
  }
  return std::nullopt;
}

void Pic::acknowledge(unsigned line) {
  irr_ = static_cast<std::uint8_t>(irr_ & ~bit(line));
  isr_ |= bit(line);
}

}  // namespace pc::pic

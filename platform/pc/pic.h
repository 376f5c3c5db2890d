// Master 8259A programmable interrupt controller, as a PC BIOS leaves it programmed:
// edge triggered, fully nested, lines 0-7 on vectors 0x08-0x0F.
#pragma once

#include <cstdint>
#include <optional>

namespace pc::pic {

namespace port {
inline constexpr std::uint16_t command = 0x20;  // OCW2 / OCW3; IRR or ISR on read
inline constexpr std::uint16_t imr = 0x21;      // interrupt mask register (OCW1)
}  // namespace port

namespace ocw {
inline constexpr std::uint8_t non_specific_eoi = 0x20;
inline constexpr std::uint8_t specific_eoi = 0x60;  // OR the line number
inline constexpr std::uint8_t eoi_mask = 0xE0;
inline constexpr std::uint8_t icw1 = 0x10;      // start of initialisation: not emulated
inline constexpr std::uint8_t ocw3 = 0x08;      // OCW3 marker bit
inline constexpr std::uint8_t read_irr = 0x0A;  // OCW3: next read of 0x20 gives IRR (with ris: ISR)
inline constexpr std::uint8_t ris = 0x01;       // OCW3 read-register select: ISR, not IRR
inline constexpr std::uint8_t eoi_line = 0x07;  // OCW2 bits 2-0: the line of a specific EOI
}  // namespace ocw

inline constexpr unsigned lines = 8;
inline constexpr std::uint8_t vector_base = 0x08;
inline constexpr std::uint8_t initial_mask = 0x18;  // lines 3 and 4 (the serial ports) masked

class Pic {
 public:
  void reset();

  std::uint8_t read(std::uint16_t port) const;
  void write(std::uint16_t port, std::uint8_t value);

  // Level of an interrupt input; a rising edge latches a request.
  void set_input(unsigned line, bool level);

  // Highest-priority line that may interrupt now: requested, unmasked, and with no line
  // of the same or higher priority in service.
  std::optional<unsigned> next_deliverable() const;

  // Interrupt acknowledge: the request moves to in-service.
  void acknowledge(unsigned line);

  // A non-specific end of interrupt. Fully nested mode: the highest-priority line in
  // service (the lowest bit) is the one being served.
  void non_specific_eoi() { isr_ = static_cast<std::uint8_t>(isr_ & (isr_ - 1U)); }

  bool anything_requested() const { return (irr_ & ~imr_) != 0; }

  std::uint8_t imr() const { return imr_; }
  std::uint8_t irr() const { return irr_; }
  std::uint8_t isr() const { return isr_; }

 private:
  void end_of_interrupt(std::uint8_t command);

  std::uint8_t imr_ = initial_mask;
  std::uint8_t irr_ = 0;
  std::uint8_t isr_ = 0;
  std::uint8_t levels_ = 0;
  bool read_isr_ = false;
};

}  // namespace pc::pic

// What a UART's connector is plugged into: an in-memory line, a loopback plug, or a
// host backend. Models call this interface only; a backend never reaches into a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pc {

// Modem input lines, in the layout of the upper half of the 16550 MSR.
namespace modem_in {
inline constexpr std::uint8_t cts = 0x10;  // clear to send
inline constexpr std::uint8_t dsr = 0x20;  // data set ready
inline constexpr std::uint8_t ri = 0x40;   // ring indicator
inline constexpr std::uint8_t dcd = 0x80;  // data carrier detect
}  // namespace modem_in

// Speed and framing as the UART is programmed. `divisor` 0 means "keep the speed":
// it is outside the data sheet's range.
struct LineSettings {
  std::uint16_t divisor = 0;
  std::uint8_t lcr = 0;  // line control bits 0-6 (word length, stop, parity, stick, break)

  friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Modem outputs as the UART drives them.
struct ModemControl {
  bool dtr = false;
  bool rts = false;

  friend bool operator==(const ModemControl&, const ModemControl&) = default;
};

class LineBackend {
 public:
  LineBackend() = default;
  LineBackend(const LineBackend&) = delete;
  LineBackend& operator=(const LineBackend&) = delete;
  virtual ~LineBackend() = default;

  // Copies up to room.size() bytes that the host has ready into `room`, without
  // blocking. Fewer than asked means nothing more is ready now (a line may hold some
  // back: a host stream gives one byte per polling round).
  virtual std::size_t receive(std::span<std::uint8_t> room) = 0;

  // Hands one byte to the host. False when the host cannot take it now; the UART
  // then keeps it and its transmitter stays busy.
  virtual bool transmit(std::uint8_t byte) = 0;

  // False while the line cannot take any byte at all (it is lost): the transmitter then
  // shows busy even with nothing in it.
  virtual bool ready_to_transmit() const { return true; }

  virtual void apply(const LineSettings& settings) = 0;
  virtual void set_modem_control(const ModemControl& control) = 0;

  // CTS, DSR, RI, DCD as modem_in bits.
  virtual std::uint8_t modem_status() = 0;

  // A new round of host polling begins (each key test, and now and then in a timed
  // wait): a backend may ask the host again for data. Host backends also use it to
  // notice a lost line coming back.
  virtual void new_poll_round() {}

  // The far end's bytes can wait outside the UART for as long as need be: the host keeps
  // them, as a wire with flow control would. Such a line may be held back, asked for
  // nothing, while the program sets its port up.
  virtual bool can_hold_back() const { return false; }
};

}  // namespace pc

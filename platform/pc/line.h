// What a UART's connector is plugged into: an in-memory line, a loopback plug, or a
// host backend. Models call this interface only; a backend never reaches into a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace pc {

// Modem input lines, in the layout of the upper half of the 16550 MSR.
namespace modem_in {
inline constexpr std::uint8_t cts = 0x10;  // clear to send
inline constexpr std::uint8_t dsr = 0x20;  // data set ready
inline constexpr std::uint8_t ri = 0x40;   // ring indicator
inline constexpr std::uint8_t dcd = 0x80;  // data carrier detect
}  // namespace modem_in

// Receive errors the far end saw, in the layout of the 16550 LSR error bits.
namespace line_error {
inline constexpr std::uint8_t overrun = 0x02;
inline constexpr std::uint8_t parity = 0x04;
inline constexpr std::uint8_t framing = 0x08;
inline constexpr std::uint8_t break_seen = 0x10;
inline constexpr std::uint8_t all = overrun | parity | framing | break_seen;
}  // namespace line_error

enum class Parity : std::uint8_t { none, odd, even, mark, space };
enum class StopBits : std::uint8_t { one, one_and_half, two };

// What the line control bits ask of the wire.
struct Framing {
  unsigned data_bits = 5;  // 5 to 8
  Parity parity = Parity::none;
  StopBits stop_bits = StopBits::one;
  bool send_break = false;

  friend bool operator==(const Framing&, const Framing&) = default;
};

// Speed and framing as the UART is programmed: its registers, and what they mean,
// decoded once by the UART (settings_for() in uart.h) so that no line reads register
// bits. `divisor` 0 means "keep the speed": it is outside the data sheet's range.
struct LineSettings {
  std::uint16_t divisor = 0;
  std::uint8_t lcr = 0;  // line control bits 0-6 (word length, stop, parity, stick, break)
  unsigned speed = 0;    // bit/s; 0 with divisor 0
  Framing framing;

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
  // blocking. Fewer than asked means nothing more is ready now. The UART asks only for
  // what fits in its receive FIFO, so the rest waits on the host's side: a host line
  // that is not asked stops reading, and its far end waits.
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

  // The receive errors the far end reported since the last call, as line_error bits: a
  // line whose receiver is elsewhere (a network serial port) tells them apart from its
  // bytes. The UART shows them in LSR as its own.
  virtual std::uint8_t line_errors() { return 0; }

  // The far end's bytes can wait outside the UART for as long as need be: the host keeps
  // them, as a wire with flow control would. Such a line may be held back, asked for
  // nothing, while the program sets its port up.
  virtual bool can_hold_back() const { return false; }

  // When the UART need ask at all, marked by the line: a saving, not part of the
  // contract above, so that a line with nothing costs nothing per delivery point.
  //   bytes         asked for until the line marks itself drained (it gave less than
  //                 asked), then again once it marks itself readable; a line that never
  //                 marks itself drained is asked every time
  //   modem inputs  taken again once the line marks a change on the host side that
  //                 nobody asked for (the far end came or went), which may raise the
  //                 modem status interrupt; else read when the program reads MSR
  //   held          asked for no bytes at all while the port is set up
  class Readiness {
   public:
    // What the UART asks before it calls receive() or take_modem_change().
    bool may_receive() const { return !held_ && readable_; }
    bool may_have_modem_change() const { return modem_changed_; }

    // The line's side.
    void mark_readable() {
      readable_ = true;
      stir();
    }
    void mark_drained() { readable_ = false; }
    void mark_modem_changed() {
      modem_changed_ = true;
      stir();
    }

    // Whoever holds the line back while its port is set up (the platform's start-up).
    void hold(bool held) {
      held_ = held;
      stir();
    }
    bool held() const { return held_; }

    // Whoever asks (the board) may skip its questions until a mark that can give it work:
    // each such mark clears `*settled`.
    void tell(bool* settled) { settled_ = settled; }

   private:
    friend class LineBackend;
    void stir() {
      if (settled_ != nullptr) *settled_ = false;
    }
    bool readable_ = true;
    bool modem_changed_ = false;
    bool held_ = false;
    bool* settled_ = nullptr;
  };
  Readiness& readiness() { return readiness_; }
  const Readiness& readiness() const { return readiness_; }

  // True once after the line marked a modem change.
  bool take_modem_change() { return std::exchange(readiness_.modem_changed_, false); }

 private:
  Readiness readiness_;
};

}  // namespace pc

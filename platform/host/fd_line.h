// What every host line shares: one descriptor read in large non-blocking reads into a
// buffer of the line's own, at most one read per polling round; one non-blocking write
// per transmitted byte; the UART's settings kept so that a line that comes back gets
// them again; and the lost-line state with its retries.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/descriptor.h"
#include "platform/pc/line.h"

namespace host {

// The UART's input clock divided by 16: the speed of divisor 1.
inline constexpr unsigned uart_base_speed = 115200;

// What the UART last asked of its line. Nothing means it never asked, and the host side
// keeps what it had.
struct WantedLine {
  std::optional<unsigned> speed;      // bit/s
  std::optional<std::uint8_t> lcr;    // line control bits 0-6
  std::optional<pc::ModemControl> control;
};

// Writes "kolven: COMn: text" as one line on standard error.
void say(unsigned com, std::string_view text);

class FdLine : public pc::LineBackend {
 public:
  static constexpr std::size_t buffer_size = 4096;
  static constexpr std::chrono::seconds retry_interval{1};
  // Modem lines are sampled at most this often: a system call per polling round would
  // cost more than the rest of the main loop's pass.
  static constexpr std::chrono::milliseconds modem_interval{10};
  // What receive() gives at most in one polling round.
  static constexpr std::size_t bytes_per_round = 1;

  ~FdLine() override;

  // A host stream can be far faster than the system's loop, which takes one byte per
  // pass: given at most one byte per polling round, the excess stays in the host (a full
  // pty or socket pushes back on the sender) rather than overrunning the system's
  // receive ring.
  std::size_t receive(std::span<std::uint8_t> room) final;
  // Up to room.size() bytes of what the host has ready, from the line's own buffer,
  // which is filled by at most one read per polling round.
  std::size_t take_ready(std::span<std::uint8_t> room);
  bool transmit(std::uint8_t byte) final;
  void apply(const pc::LineSettings& settings) final;
  void set_modem_control(const pc::ModemControl& control) final;
  std::uint8_t modem_status() final { return modem_; }
  void new_poll_round() final;
  bool can_hold_back() const final { return true; }
  // Descriptor to wait on while idle, or -1.
  virtual int wait_fd() const { return fd_.get(); }

  bool lost() const { return !fd_; }
  bool ready_to_transmit() const final { return !lost(); }

 protected:
  FdLine(unsigned com, Descriptor fd);

  int fd() const { return fd_.get(); }
  unsigned com() const { return com_; }
  const WantedLine& wanted() const { return wanted_; }

  // Takes the modem inputs again (also right after opening).
  void refresh_modem_status() { modem_ = fd_ ? sample_modem_status() : 0; }

  // The line is gone: one line on standard error, the descriptor closed, and retries
  // start (for lines that can come back).
  void lose(const std::string& reason);

  // What a read that gave end of file (err 0) or failed with `err` means. By default
  // the line is lost; a pty master takes EIO as the far end being closed.
  virtual void read_ended(int err);
  // One non-blocking write of `byte`; as write(2).
  virtual ssize_t write_byte(std::uint8_t byte);
  // Speed, framing and break, or the modem lines, onto the host side now. Errors are
  // reported there.
  virtual void push_settings() {}
  virtual void push_modem_control() {}
  // Sampled once per polling round while the line is up: modem_in bits.
  virtual std::uint8_t sample_modem_status() = 0;
  // Called every round while the line is lost, `due` about once a second: a descriptor
  // when the line is back, else an invalid one.
  virtual Descriptor reconnect(bool due) {
    (void)due;
    return {};
  }
  // The host side is about to be closed after a loss.
  virtual void on_lost() {}

 private:
  void fill();
  void try_to_come_back();

  unsigned com_;
  Descriptor fd_;
  std::array<std::uint8_t, buffer_size> buffer_{};
  std::size_t head_ = 0;  // next byte to hand out
  std::size_t tail_ = 0;  // end of what was read
  bool may_read_ = true;  // the state right after opening counts as a fresh round
  std::size_t round_budget_ = bytes_per_round;  // what receive() may still give in this round
  std::uint8_t modem_ = 0;
  WantedLine wanted_;
  std::chrono::steady_clock::time_point next_retry_{};
  std::chrono::steady_clock::time_point next_modem_sample_{};
};

}  // namespace host

// What every host line shares:
//
//   reading       one descriptor, read in large non-blocking reads into the line's own
//                 buffer; read again once that is empty and the event loop has seen the
//                 descriptor ready (at once after a read that filled the buffer)
//   writing       one non-blocking write per transmitted byte; after one the host
//                 refused, none until the event loop has seen the descriptor writable
//   settings      the UART's last speed, framing and modem lines, kept so that a line
//                 that comes back gets them again
//   a lost line   retries, and meanwhile the transmitter takes each byte at once and it
//                 goes nowhere
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/host/core/clock.h"
#include "platform/host/core/descriptor.h"
#include "platform/host/lines/line_share.h"
#include "platform/host/loop/event_loop.h"
#include "platform/pc/line.h"

namespace host {

// What the UART last asked of its line. Nothing means it never asked, and the host side
// keeps what it had.
struct WantedLine {
  std::optional<unsigned> speed;  // bit/s
  std::optional<pc::Framing> framing;
  std::optional<pc::ModemControl> control;
};

// The modem inputs a null-modem cable shows while the far end is there; what a line
// without modem lines of its own (a pty, a socket) gives while it is connected.
inline constexpr std::uint8_t null_modem_lines = pc::modem_in::cts | pc::modem_in::dsr | pc::modem_in::dcd;

// What is said when a lost line is back and `count` bytes went nowhere meanwhile.
std::string unsent_note(std::uint64_t count);

// What the program's keyboard holds, for a lost line that is found again: whether keys
// typed so far still wait for the program, how many keys it has taken (each one it
// sends, one byte), and when input last came, if it has.
struct TypedKeys {
  bool waiting = false;
  std::uint64_t taken = 0;
  std::optional<Time> last_came;
};
// Installed by the start-up; without it a line found again is back at once.
void set_typed_keys(TypedKeys (*look)());

// Whether what COM `com` sends now goes nowhere: its line is lost, or ending.
bool sends_nowhere(unsigned com);

class FdLine : public pc::LineBackend, public Watched, public SharedEnd {
 public:
  static constexpr std::size_t buffer_size = 4096;
  static constexpr std::chrono::seconds retry_interval{1};
  // A line found again while typed keys still wait for the program looks again this soon.
  static constexpr std::chrono::milliseconds typed_keys_look{10};
  // A line found again is back only once no key has come for this long: a paste still
  // arriving, in bursts with gaps between them, was meant for the old far end.
  static constexpr std::chrono::milliseconds typing_quiet{1000};
  // A line whose far end ended is said lost once the program is idle, or this long after.
  static constexpr std::chrono::milliseconds shown_limit{500};
  // A line lost this many times within flap_window keeps dropping: its losses and
  // returns are said no more until it has held for hold_time.
  static constexpr std::size_t flap_count = 3;
  static constexpr std::chrono::seconds flap_window{60};
  static constexpr std::chrono::seconds hold_time{10};

  ~FdLine() override;

  std::size_t receive(std::span<std::uint8_t> room) final;
  bool transmit(std::uint8_t byte) final;
  void apply(const pc::LineSettings& settings) final;
  void set_modem_control(const pc::ModemControl& control) final;
  // Read from the host now: the program reads MSR rarely, and nothing samples it meanwhile.
  std::uint8_t modem_status() final;
  bool can_hold_back() const final { return true; }
  // A share client's byte: written as the program's are, but with nothing on the screen
  // first.
  bool send_from_client(std::uint8_t byte) final;

  bool lost() const { return !fd_; }
  // Bytes sent now go nowhere: the line is lost, or ending.
  bool sends_nowhere() const { return !fd_ || ending_; }

  // For the event loop. The descriptor to wait on for bytes: only once the UART asked
  // for more than the buffer held and the host had nothing, else -1.
  int read_wait_fd() const override { return dry_ && fd_ ? fd_.get() : -1; }
  // The loop saw read_wait_fd() ready (or hung up): the next receive() reads.
  void became_readable() override;
  // The descriptor to wait on to write: only while the host refused the last byte, else
  // -1. Until the loop has seen it ready, the UART keeps its byte and nothing is written.
  int write_wait_fd() const override { return write_blocked_ && fd_ && !ending_ ? fd_.get() : -1; }
  // A byte of the program's that waited goes before the share's clients' next.
  void became_writable() override {
    write_blocked_ = false;
    share_line_ready(com_, std::exchange(program_refused_, false));
  }
  // When the line wants to be called without its descriptor being ready: a retry, a
  // look at the keyboard before a line found again is back, or the loss of a line that
  // ended (met at the loop's next wait).
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now, bool loop_waits) override;

 protected:
  FdLine(unsigned com, Descriptor fd);

  int fd() const { return fd_.get(); }
  unsigned com() const { return com_; }
  const WantedLine& wanted() const { return wanted_; }

  // Takes the modem inputs again (also right after opening); a change is reported.
  void refresh_modem_status();
  // The host side gave a byte, its end or its loss: read when next asked.
  void read_when_asked() {
    may_read_ = true;
    dry_ = false;
    readiness().mark_readable();
  }

  // The line is gone: one line on standard error, the descriptor closed, and retries
  // start (for lines that can come back). At once; the line's own ends go through
  // end_when_shown().
  void lose(const std::string& reason);
  // Nothing more is read or written: the line is lost for `reason` once what it gave
  // the UART is on the screen.
  void end_when_shown(const std::string& reason);
  // The line is to be lost for `reason` once what it holds has been handed out, and
  // nothing more is written meanwhile. With `read_rest` (a write failed) what the host
  // still holds is read first, until end of file or a read error: bytes that came
  // before the failure are not thrown away. Without (a protocol broken), only what was
  // read already.
  void lose_after_reading(const std::string& reason, bool read_rest);
  // Whether lose_after_reading() or end_when_shown() was called and the line is not lost yet.
  bool ending() const { return ending_.has_value(); }

  // The bytes a read just gave, rewritten in place into what the UART receives: their
  // new count (a protocol on the line takes its own bytes out). By default all are data,
  // and it is called only once the line said has_protocol(): a line without one costs
  // no call a read.
  virtual std::size_t strip_protocol(std::span<std::uint8_t> read) { return read.size(); }
  void has_protocol() { has_protocol_ = true; }
  // The line came back on a new descriptor, before the UART's settings are pushed.
  virtual void on_back() {}
  // What a read that gave end of file (err 0) or failed with `err` means. By default
  // the line is lost; a pty master takes EIO as the far end being closed.
  virtual void read_ended(int err);
  // One non-blocking write of `byte`; as write(2).
  virtual ssize_t write_byte(std::uint8_t byte);
  // Speed, framing and break, or the modem lines, onto the host side now. Errors are
  // reported there.
  virtual void push_settings() {}
  virtual void push_modem_control() {}
  // The modem inputs from the host, while the line is up: modem_in bits.
  virtual std::uint8_t sample_modem_status() = 0;
  // Called while the line is lost, `due` about once a second, more often while
  // reconnect_check() names a shorter interval: a descriptor when the line is back,
  // else an invalid one.
  virtual Descriptor reconnect(bool due) {
    (void)due;
    return {};
  }
  // How soon a lost line wants reconnect() again besides the retries (an attempt under
  // way), or nothing.
  virtual std::optional<std::chrono::milliseconds> reconnect_check() const { return std::nullopt; }
  // The host side is about to be closed after a loss.
  virtual void on_lost() {}
  // Whether a lost line is looked for again (the loss message says so).
  virtual bool looked_for() const { return true; }

 private:
  bool read_more();
  void run_dry();
  void fill();
  bool send_nowhere();
  // One byte written now: sent (and logged), refused for now (write_blocked_ set while
  // the line lasts), or not sent (a write error loses the line).
  enum class Written { sent, refused, not_sent };
  Written write_now(std::uint8_t byte);
  void try_to_come_back();
  // When a line found again at `now` should look again, while keys typed meanwhile keep it away.
  std::optional<Time> typed_keys_wait(Time now) const;
  void come_back(Descriptor back, Time now);
  void say_back(const std::string& back);
  // Whether this loss, at `now`, makes the line one that keeps dropping.
  bool keeps_dropping(Time now);

  unsigned com_;
  Descriptor fd_;
  std::size_t head_ = 0;          // next byte to hand out
  std::size_t tail_ = 0;          // end of what was read
  bool may_read_ = true;          // right after opening, the host may have bytes already
  bool dry_ = false;              // asked for bytes when the host had none: wait for it to be ready
  bool write_blocked_ = false;    // the host took no byte: wait for it to take one
  bool program_refused_ = false;  // a byte of the UART's was refused meanwhile
  std::uint8_t modem_ = 0;
  WantedLine wanted_;
  Time next_retry_{};
  Time next_reconnect_look_{};
  Descriptor found_;                   // the line found again, not back until typed keys are used up
  std::uint64_t keys_sent_ = 0;        // the keyboard's count of keys taken at the latest byte sent while lost
  std::uint64_t unsent_ = 0;           // bytes sent while lost
  std::optional<std::string> ending_;  // lose_after_reading()'s or end_when_shown()'s reason
  std::optional<Time> shown_by_;       // end_when_shown() was called: lost at the next wait, or then
  bool read_rest_ = false;
  bool filling_ = false;                   // inside strip_protocol()
  bool has_protocol_ = false;              // strip_protocol() is called
  std::array<Time, flap_count> losses_{};  // the latest, oldest first
  std::size_t loss_count_ = 0;
  bool quiet_ = false;  // the line keeps dropping: its losses and returns are not said
  Time back_at_{};
  // Last, so that what every delivery point looks at shares a cache line.
  std::array<std::uint8_t, buffer_size> buffer_{};
};

}  // namespace host

#include "platform/host/lines/fd_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/host/loop/event_loop.h"
#include "platform/host/log/port_log.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"

namespace host {

namespace {

TypedKeys (*typed_keys)() = nullptr;

// The line of each port, COM1 to COM4, for sends_nowhere(): the latest made for it,
// while it lives.
constexpr std::size_t ports = 4;
std::array<const FdLine*, ports> lines_of_ports{};

}  // namespace

void set_typed_keys(TypedKeys (*look)()) { typed_keys = look; }

bool sends_nowhere(unsigned com) {
  const FdLine* line = com < lines_of_ports.size() ? lines_of_ports.at(com) : nullptr;
  return line != nullptr && line->sends_nowhere();
}

std::string unsent_note(std::uint64_t count) {
  if (count == 1) return "1 byte typed while the line was lost was not sent";
  return std::to_string(count) + " bytes typed while the line was lost were not sent";
}

FdLine::FdLine(unsigned com, Descriptor fd) : com_(com), fd_(std::move(fd)) {
  if (com < lines_of_ports.size()) lines_of_ports.at(com) = this;
  share_line_opened(com_, *this);
  note_deadline();
}

FdLine::~FdLine() {
  if (com_ < lines_of_ports.size() && lines_of_ports.at(com_) == this) lines_of_ports.at(com_) = nullptr;
  share_line_closed(com_, *this);
}

std::size_t FdLine::receive(std::span<std::uint8_t> room) {
  std::size_t given = 0;
  while (given < room.size()) {
    if (head_ == tail_ && !read_more()) break;
    const std::size_t n = std::min(room.size() - given, tail_ - head_);
    if (n == 1) {
      room[given] = buffer_[head_];  // a line at its own pace: one byte a wake, no copy call
    } else if (n > 1) {
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), n,
                  room.begin() + static_cast<std::ptrdiff_t>(given));
    }
    head_ += n;
    given += n;
    // A short read found the host empty: once all of it is handed out the line is dry,
    // with no second look (an ending line looks, to end).
    if (head_ == tail_ && !may_read_ && !ending_) {
      run_dry();
      break;
    }
  }
  tell_taps_received(com_, room.first(given));
  return given;
}

// All that was read is handed out: true when the host was read again (perhaps to no
// bytes), false when it is not to be read now.
bool FdLine::read_more() {
  if (ending_ && !read_rest_) end_when_shown(*ending_);  // nothing more of this connection is read
  if (!may_read_ || !fd_ || shown_by_) {
    run_dry();
    return false;
  }
  fill();
  return true;
}

// Asked again once the loop has seen the descriptor ready, or the line is back.
void FdLine::run_dry() {
  dry_ = fd_.valid() && !shown_by_;
  readiness().mark_drained();
}

// A read that filled the buffer probably left more behind: the next one goes ahead
// without asking. After a short read the loop says when there is more.
void FdLine::fill() {
  head_ = tail_ = 0;
  const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
  may_read_ = n == static_cast<ssize_t>(buffer_.size());
  if (n > 0 && !has_protocol_) {
    tail_ = static_cast<std::size_t>(n);
  } else if (n > 0) {
    filling_ = true;
    const std::size_t kept = strip_protocol(std::span(buffer_).first(static_cast<std::size_t>(n)));
    filling_ = false;
    if (fd_) tail_ = kept;  // else lost while taking them in
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return;
  } else if (ending_) {
    end_when_shown(*ending_);  // what the line held is read: now it ends, for the first reason
  } else {
    read_ended(n == 0 ? 0 : errno);
  }
}

void FdLine::became_readable() { read_when_asked(); }

std::uint8_t FdLine::modem_status() {
  refresh_modem_status();
  return modem_;
}

void FdLine::refresh_modem_status() {
  const std::uint8_t now = fd_ ? sample_modem_status() : 0;
  if (now != modem_) readiness().mark_modem_changed();
  modem_ = now;
}

// Nothing while the line is up (but the end of a quiet spell), and nothing while it is
// lost but its retries.
std::optional<Time> FdLine::deadline() const {
  if (!fd_) return std::min(next_retry_, next_reconnect_look_);
  if (shown_by_) return *shown_by_ - shown_limit;  // due: met at the loop's next wait
  if (quiet_) return back_at_ + hold_time;         // a line that kept dropping has held: said then
  return std::nullopt;
}

void FdLine::deadline_reached(Time now, bool loop_waits) {
  if (shown_by_ && (loop_waits || now >= *shown_by_)) {
    lose(*ending_);
  } else if (!fd_ && now >= std::min(next_retry_, next_reconnect_look_)) {
    try_to_come_back();
  } else if (fd_ && quiet_ && now >= back_at_ + hold_time) {
    quiet_ = false;
    note_deadline();
    say_back("line back: it has held for " + std::to_string(hold_time.count()) + " s");
  }
}

void FdLine::read_ended(int err) { end_when_shown(err == 0 ? "end of file" : std::strerror(err)); }

ssize_t FdLine::write_byte(std::uint8_t byte) { return ::write(fd_.get(), &byte, 1); }

bool FdLine::transmit(std::uint8_t byte) {
  // A key's echo is on the screen before the key leaves: in a paste the far end would
  // otherwise answer keys that the screen does not show yet.
  write_screen(ScreenOccasion::before_send);
  if (!fd_ || ending_) return send_nowhere();
  if (write_blocked_) {
    program_refused_ = true;
    return false;
  }
  const Written written = write_now(byte);
  if (written == Written::refused) program_refused_ = write_blocked_;
  return written == Written::sent;
}

FdLine::Written FdLine::write_now(std::uint8_t byte) {
  const ssize_t n = retry_eintr([&] { return write_byte(byte); });
  if (n == 1) {
    log_port_sent(com_, byte);
    return Written::sent;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    write_blocked_ = fd_ && !ending_;  // else the write ended the line
    return Written::refused;
  }
  if (n < 0) lose_after_reading(std::strerror(errno), true);
  return Written::not_sent;
}

bool FdLine::send_from_client(std::uint8_t byte) {
  if (fd_ && !ending_ && !write_blocked_ && write_now(byte) == Written::sent) return true;
  if (write_blocked_) return false;  // became_writable() says when
  ++unsent_;                         // the line is lost or ending: it goes nowhere, with the keys
  return true;
}

// While lost, a byte is taken at once and goes nowhere: the program goes on, nothing
// waits to end in its time-out, and a paste is used up while the line is away rather
// than a byte time a key, with the rest left for whatever far end comes back.
bool FdLine::send_nowhere() {
  if (typed_keys != nullptr) keys_sent_ = typed_keys().taken;
  ++unsent_;
  return true;
}

void FdLine::apply(const pc::LineSettings& settings) {
  // Divisor 0 is outside the data sheet's range: the line keeps its speed.
  if (settings.divisor != 0) wanted_.speed = settings.speed;
  wanted_.framing = settings.framing;
  if (fd_) push_settings();
}

void FdLine::set_modem_control(const pc::ModemControl& control) {
  wanted_.control = control;
  if (fd_) push_modem_control();
}

void FdLine::lose_after_reading(const std::string& reason, bool read_rest) {
  if (!fd_ || ending_) return;
  // Nothing read waits to be handed out: it ends now.
  if (!read_rest && !filling_ && head_ == tail_) {
    end_when_shown(reason);
    return;
  }
  ending_ = reason;
  read_rest_ = read_rest;
  write_blocked_ = false;
  if (read_rest) read_when_asked();
}

// The last flap_count losses, oldest first; full and within flap_window: it keeps dropping.
bool FdLine::keeps_dropping(Time now) {
  if (loss_count_ == losses_.size()) {
    std::rotate(losses_.begin(), losses_.begin() + 1, losses_.end());
    losses_.back() = now;
  } else {
    losses_.at(loss_count_++) = now;
  }
  return loss_count_ == losses_.size() && now - losses_.front() <= flap_window;
}

// Bytes handed to the UART are in its FIFO or the program's ring, not yet on the screen:
// the loss is said once they are, at the loop's next wait (the program idle, its screen
// written), or after shown_limit if the program is never idle.
void FdLine::end_when_shown(const std::string& reason) {
  if (!fd_ || shown_by_) return;
  if (!ending_) ending_ = reason;
  shown_by_ = Clock::now() + shown_limit;
  note_deadline();
  head_ = tail_ = 0;
  may_read_ = dry_ = write_blocked_ = false;
  readiness().mark_drained();
}

void FdLine::lose(const std::string& reason) {
  if (!fd_) return;
  const Time now = Clock::now();
  const std::string lost = "line lost: " + reason + (looked_for() ? "; looking for it every second" : "") +
                           "; keys typed meanwhile go nowhere";
  if (keeps_dropping(now) && !quiet_) {
    quiet_ = true;
    say(com_, lost + "; the line keeps dropping; quiet until it holds");
  } else if (!quiet_) {
    say(com_, lost);
  }
  on_lost();
  ending_.reset();
  shown_by_.reset();
  fd_.reset();
  head_ = tail_ = 0;
  dry_ = false;
  write_blocked_ = false;
  if (modem_ != 0) readiness().mark_modem_changed();
  modem_ = 0;
  next_retry_ = now + retry_interval;
  next_reconnect_look_ = next_retry_;
  note_deadline();
  if (typed_keys != nullptr) keys_sent_ = typed_keys().taken;
}

void FdLine::try_to_come_back() {
  const Time now = Clock::now();
  if (found_) {
    come_back(std::move(found_), now);
    return;
  }
  const bool due = now >= next_retry_;
  if (due) next_retry_ = now + retry_interval;
  Descriptor back = reconnect(due);
  next_reconnect_look_ = next_retry_;
  if (const auto check = reconnect_check()) next_reconnect_look_ = std::min(next_retry_, now + *check);
  if (back) come_back(std::move(back), now);
}

// Keys typed while the line was lost go nowhere, all of them: those the program has not
// taken yet (in the keyboard, or taken and not yet sent) are typed before the return
// too, so the line found again is back only once they are used up, each at once. A
// paste comes in bursts, and may still be coming in a gap between two: the line is back
// only once the keyboard has been quiet for typing_quiet.
std::optional<Time> FdLine::typed_keys_wait(Time now) const {
  if (typed_keys == nullptr) return std::nullopt;
  const TypedKeys keys = typed_keys();
  if (keys.waiting || keys.taken != keys_sent_) return now + typed_keys_look;
  if (keys.last_came && now < *keys.last_came + typing_quiet) return *keys.last_came + typing_quiet;
  return std::nullopt;
}

void FdLine::come_back(Descriptor back, Time now) {
  if (const auto look = typed_keys_wait(now)) {
    found_ = std::move(back);
    next_retry_ = next_reconnect_look_ = *look;
    return;
  }
  fd_ = std::move(back);
  note_deadline();
  read_when_asked();
  on_back();
  if (wanted_.speed || wanted_.framing) push_settings();
  if (wanted_.control) push_modem_control();
  refresh_modem_status();
  back_at_ = now;
  if (!quiet_) say_back("line back");
}

// The return, then what went nowhere meanwhile.
void FdLine::say_back(const std::string& back) {
  say(com_, back);
  if (unsent_ != 0) say(com_, unsent_note(std::exchange(unsent_, 0)));
}

}  // namespace host

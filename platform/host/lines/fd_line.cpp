#include "platform/host/lines/fd_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/host/loop/event_loop.h"
#include "platform/host/console/line_log.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/text_output.h"

namespace host {

namespace {

constexpr unsigned unset_speed = 9600;
constexpr pc::Framing eight_n1{8, pc::Parity::none, pc::StopBits::one, false};

}  // namespace

// Counted in half bits, for the 1.5 stop bits of a 5-bit word.
std::chrono::nanoseconds byte_time(const WantedLine& line) {
  const unsigned speed = line.speed.value_or(unset_speed);
  const pc::Framing framing = line.framing.value_or(eight_n1);
  const unsigned parity = framing.parity == pc::Parity::none ? 0 : 1;
  unsigned stop_halves = 2;
  if (framing.stop_bits == pc::StopBits::one_and_half) stop_halves = 3;
  if (framing.stop_bits == pc::StopBits::two) stop_halves = 4;
  const unsigned halves = 2 * (1 + framing.data_bits + parity) + stop_halves;
  using std::chrono::nanoseconds;
  return nanoseconds(std::chrono::seconds(1)) * halves / (2ULL * speed);
}

std::string unsent_note(std::uint64_t count) {
  if (count == 1) return "1 byte typed while the line was lost was not sent";
  return std::to_string(count) + " bytes typed while the line was lost were not sent";
}

FdLine::FdLine(unsigned com, Descriptor fd) : com_(com), fd_(std::move(fd)) {}

FdLine::~FdLine() = default;

std::size_t FdLine::receive(std::span<std::uint8_t> room) {
  std::size_t given = 0;
  while (given < room.size()) {
    if (head_ == tail_) {
      if (ending_ && !read_rest_) lose(*ending_);  // nothing more of this connection is read
      if (!may_read_ || !fd_) {
        // Asked again once the loop has seen the descriptor ready, or the line is back.
        dry_ = fd_.valid();
        readiness().mark_drained();
        break;
      }
      fill();
      continue;
    }
    const std::size_t n = std::min(room.size() - given, tail_ - head_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), n,
                room.begin() + static_cast<std::ptrdiff_t>(given));
    head_ += n;
    given += n;
  }
  if (given != 0) log_line_received(com_, room.first(given));
  return given;
}

// A read that filled the buffer probably left more behind: the next one goes ahead
// without asking. After a short read the loop says when there is more.
void FdLine::fill() {
  head_ = tail_ = 0;
  const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
  may_read_ = n == static_cast<ssize_t>(buffer_.size());
  if (n > 0) {
    filling_ = true;
    const std::size_t kept = strip_protocol(std::span(buffer_).first(static_cast<std::size_t>(n)));
    filling_ = false;
    if (fd_) tail_ = kept;  // else lost while taking them in
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return;
  } else if (ending_) {
    lose(*ending_);  // what the line held is read: now it is lost, for the first reason
  } else {
    read_ended(n == 0 ? 0 : errno);
  }
}

void FdLine::became_readable(short /*revents*/) { read_when_asked(); }

std::uint8_t FdLine::modem_status() {
  refresh_modem_status();
  return modem_;
}

void FdLine::refresh_modem_status() {
  const std::uint8_t now = fd_ ? sample_modem_status() : 0;
  if (now != modem_) readiness().mark_modem_changed();
  modem_ = now;
}

// Nothing while the line is up (but the end of a quiet spell) and nothing while it is
// lost and idle but its retries: the end of a byte on the wire only wakes a program that
// waits for the transmitter.
std::optional<Time> FdLine::deadline() const {
  std::optional<Time> due;
  if (!fd_) {
    due = std::min(next_retry_, next_reconnect_look_);
  } else if (quiet_) {
    due = back_at_ + hold_time;  // a line that kept dropping has held: said then
  }
  if (shifting_until_ && (!due || *shifting_until_ < *due)) due = shifting_until_;
  return due;
}

void FdLine::deadline_reached(Time now) {
  if (shifting_until_ && now >= *shifting_until_) shifting_until_.reset();
  if (!fd_ && now >= std::min(next_retry_, next_reconnect_look_)) {
    try_to_come_back();
  } else if (fd_ && quiet_ && now >= back_at_ + hold_time) {
    quiet_ = false;
    say_back("line back: it has held for " + std::to_string(hold_time.count()) + " s");
  }
}

void FdLine::read_ended(int err) { lose(err == 0 ? "end of file" : std::strerror(err)); }

ssize_t FdLine::write_byte(std::uint8_t byte) { return ::write(fd_.get(), &byte, 1); }

bool FdLine::transmit(std::uint8_t byte) {
  // A key's echo is on the screen before the key leaves: in a paste the far end would
  // otherwise answer keys that the screen does not show yet.
  write_screen(ScreenOccasion::before_send);
  if (!fd_ || ending_) return shift_into_nothing();
  if (write_blocked_) return false;
  const ssize_t n = retry_eintr([&] { return write_byte(byte); });
  if (n == 1) {
    log_line_sent(com_, byte);
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    write_blocked_ = fd_ && !ending_;  // else the write ended the line
  } else if (n < 0) {
    lose_after_reading(std::strerror(errno), true);
  }
  return false;
}

// While lost, each byte takes its time on the wire, as on a UART whose cable is
// pulled: the program goes on sending, and nothing waits to end in its time-out.
bool FdLine::shift_into_nothing() {
  const Time now = Clock::now();
  if (shifting_until_ && now < *shifting_until_) return false;
  shifting_until_ = now + byte_time(wanted_);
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
  // Nothing read waits to be handed out: lost at once.
  if (!read_rest && !filling_ && head_ == tail_) {
    lose(reason);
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
  fd_.reset();
  head_ = tail_ = 0;
  dry_ = false;
  write_blocked_ = false;
  if (modem_ != 0) readiness().mark_modem_changed();
  modem_ = 0;
  next_retry_ = now + retry_interval;
  next_reconnect_look_ = next_retry_;
  shifting_until_.reset();
}

void FdLine::try_to_come_back() {
  const Time now = Clock::now();
  const bool due = now >= next_retry_;
  if (due) next_retry_ = now + retry_interval;
  Descriptor back = reconnect(due);
  next_reconnect_look_ = next_retry_;
  if (const auto check = reconnect_check()) next_reconnect_look_ = std::min(next_retry_, now + *check);
  if (!back) return;
  fd_ = std::move(back);
  read_when_asked();
  on_back();
  if (wanted_.speed || wanted_.framing) push_settings();
  if (wanted_.control) push_modem_control();
  refresh_modem_status();
  shifting_until_.reset();
  back_at_ = now;
  if (!quiet_) say_back("line back");
}

// The return, then what went nowhere meanwhile.
void FdLine::say_back(const std::string& back) {
  say(com_, back);
  if (unsent_ != 0) say(com_, unsent_note(std::exchange(unsent_, 0)));
}

}  // namespace host

/*
 * Moves bytes between a host descriptor and the emulated UART, and keeps the line usable across
 * losses. Each polling round permits one read and renews the byte budget; receiving then drains
 * the buffer, refilling it when empty. A failed read or write can close the descriptor, after
 * which later rounds try to reconnect and replay the recorded settings.
 */
#include "platform/host/fd_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/host/open_lines.h"
#include "platform/host/text_output.h"

namespace host {

void say(unsigned com, std::string_view text) {
  write_pending_console_output();
  // Ports count from 0 here, so com 0 is shown as COM1.
  std::string line = "kolven: COM" + std::to_string(com + 1) + ": ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

FdLine::FdLine(unsigned com, Descriptor fd) : com_(com), fd_(std::move(fd)) { open_lines::add(com_, *this); }

FdLine::~FdLine() { open_lines::remove(*this); }

std::size_t FdLine::receive(std::span<std::uint8_t> room) {
  // Only bytes actually given use up the budget, so an empty attempt leaves it for a later call in
  // the round.
  const std::size_t given = take_ready(room.first(std::min(room.size(), round_budget_)));
  round_budget_ -= given;
  return given;
}

std::size_t FdLine::take_ready(std::span<std::uint8_t> room) {
  std::size_t given = 0;
  while (given < room.size()) {
    // With 10 bytes buffered and room for 50, the 10 go first, then one read may supply up to 40
    // more; a second read is refused until the next round.
    if (head_ == tail_) {
      if (!may_read_ || !fd_) break;
      fill();
      if (head_ == tail_) break;
    }
    const std::size_t n = std::min(room.size() - given, tail_ - head_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), n, room.begin() + static_cast<std::ptrdiff_t>(given));
    head_ += n;
    given += n;
  }
  return given;
}

void FdLine::fill() {
  // Cleared before reading, so a read that finds nothing also counts as this round's.
  may_read_ = false;
  head_ = tail_ = 0;
  const ssize_t n = retry_eintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
  if (n > 0) {
    tail_ = static_cast<std::size_t>(n);
  } else if (n == 0) {
    read_ended(0);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    read_ended(errno);
  }
}

void FdLine::read_ended(int err) { lose(err == 0 ? "end of file" : std::strerror(err)); }

ssize_t FdLine::write_byte(std::uint8_t byte) { return ::write(fd_.get(), &byte, 1); }

bool FdLine::transmit(std::uint8_t byte) {
  write_pending_console_output();  // what the screen was given goes before the byte
  if (!fd_) return false;
  const ssize_t n = retry_eintr([&] { return write_byte(byte); });
  if (n == 1) return true;
  // A full host side only gives false: the line stays up and the byte is not kept here.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) lose(std::strerror(errno));
  return false;
}

// Recorded even while the line is lost, for replay on return. Divisor 12 gives 115200 / 12 = 9600
// bit/s.
void FdLine::apply(const pc::LineSettings& settings) {
  // Divisor 0 is outside the data sheet's range: the line keeps its speed.
  if (settings.divisor != 0) wanted_.speed = uart_base_speed / settings.divisor;
  wanted_.lcr = settings.lcr;
  if (fd_) push_settings();
}

void FdLine::set_modem_control(const pc::ModemControl& control) {
  wanted_.control = control;
  if (fd_) push_modem_control();
}

void FdLine::new_poll_round() {
  may_read_ = true;
  round_budget_ = bytes_per_round;
  if (!fd_) try_to_come_back();
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_modem_sample_) {
    next_modem_sample_ = now + modem_interval;
    refresh_modem_status();
  }
}

void FdLine::lose(const std::string& reason) {
  // A repeated loss is ignored, so it is reported once. The hook below runs while the descriptor
  // is still open; unread buffered bytes are then dropped.
  if (!fd_) return;
  say(com_, "line lost: " + reason);
  on_lost();
  fd_.reset();
  head_ = tail_ = 0;
  modem_ = 0;
  next_retry_ = std::chrono::steady_clock::now() + retry_interval;
}

void FdLine::try_to_come_back() {
  const auto now = std::chrono::steady_clock::now();
  const bool due = now >= next_retry_;
  // Moved on before the attempt, so a failed one also waits the full interval.
  if (due) next_retry_ = now + retry_interval;
  Descriptor back = reconnect(due);
  if (!back) return;
  fd_ = std::move(back);
  may_read_ = true;
  if (wanted_.speed || wanted_.lcr) push_settings();
  if (wanted_.control) push_modem_control();
  say(com_, "line back");
}

}  // namespace host

#include "platform/host/lines/rfc2217_line.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/host/console/messages.h"

namespace host {

Result<std::unique_ptr<Rfc2217Line>> Rfc2217Line::open(unsigned com, std::vector<SocketAddress> addresses) {
  auto s = connect_first(addresses);
  if (!s.ok()) return s.failure();
  return std::make_unique<Rfc2217Line>(com, s.take(), std::move(addresses));
}

Rfc2217Line::Rfc2217Line(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses)
    : SocketLine(com, std::move(socket), std::move(addresses)) {
  start();
  refresh_modem_status();
}

// The client's offers go out at once on every connection.
void Rfc2217Line::start() {
  answer_due_ = Clock::now() + com_port_answer_limit;
  send_or_lose();
}

void Rfc2217Line::on_back() {
  client_.connected();
  start();
}

void Rfc2217Line::on_lost() {
  outbox_.clear();
  line_errors_ = 0;
}

std::size_t Rfc2217Line::strip_protocol(std::span<std::uint8_t> read) {
  Rfc2217Events events = client_.feed(read);
  // Telnet only takes bytes out: the data fits where the bytes were.
  const std::size_t kept = std::min(events.data.size(), read.size());
  std::copy_n(events.data.begin(), kept, read.begin());
  for (const std::string& note : events.notes) say(com(), note);
  line_errors_ |= events.line_errors;
  if (events.modem_state) refresh_modem_status();
  if (events.broken) {
    lose(*events.broken);
    return 0;
  }
  send_or_lose();  // the answers to what the server asked
  return kept;
}

ssize_t Rfc2217Line::write_byte(std::uint8_t byte) {
  // Bytes already waiting go first; while they wait, the transmitter is busy.
  if (const Sent s = send_pending(); s != Sent::all) {
    if (s == Sent::waiting) errno = EAGAIN;
    return -1;
  }
  client_.send(byte);
  // Taken even when the socket takes only part of it: the rest goes before the next.
  if (send_pending() == Sent::failed) return -1;
  return 1;
}

Rfc2217Line::Sent Rfc2217Line::send_pending() {
  client_.move_output(outbox_);
  std::size_t sent = 0;
  Sent result = Sent::all;
  while (sent < outbox_.size()) {
    const ssize_t n = retry_eintr([&] { return ::send(fd(), outbox_.data() + sent, outbox_.size() - sent, MSG_NOSIGNAL); });
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    result = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? Sent::waiting : Sent::failed;
    break;
  }
  const int err = errno;
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
  errno = err;
  return result;
}

void Rfc2217Line::send_or_lose() {
  if (lost()) return;
  if (send_pending() == Sent::failed) lose(std::strerror(errno));
}

void Rfc2217Line::push_settings() {
  if (!wanted().framing) return;
  client_.set_line({wanted().speed, *wanted().framing});
  send_or_lose();
}

void Rfc2217Line::push_modem_control() {
  if (!wanted().control) return;
  client_.set_control(*wanted().control);
  send_or_lose();
}

// Until the server reports its modem state (or when it has no COM-PORT-OPTION) the line
// shows what a socket line shows: a far end that is there.
std::uint8_t Rfc2217Line::sample_modem_status() {
  const auto state = client_.modem_state();
  if (client_.com_port() != Rfc2217Client::ComPort::taken || !state) return SocketLine::sample_modem_status();
  return *state & (pc::modem_in::cts | pc::modem_in::dsr | pc::modem_in::ri | pc::modem_in::dcd);
}

std::uint8_t Rfc2217Line::line_errors() { return std::exchange(line_errors_, 0); }

std::optional<Time> Rfc2217Line::deadline() const {
  if (lost()) return SocketLine::deadline();
  std::optional<Time> due;
  if (!outbox_.empty()) due = Clock::now() + resend_check;
  if (client_.com_port() == Rfc2217Client::ComPort::asked && (!due || answer_due_ < *due)) due = answer_due_;
  return due;
}

void Rfc2217Line::deadline_reached(Time now) {
  if (lost()) {
    SocketLine::deadline_reached(now);
    return;
  }
  send_or_lose();
  if (lost() || client_.com_port() != Rfc2217Client::ComPort::asked || now < answer_due_) return;
  // The answer may be among bytes not read yet (the program has not asked for any):
  // it has another while.
  int unread = 0;
  if (::ioctl(fd(), FIONREAD, &unread) == 0 && unread > 0) {
    answer_due_ = now + com_port_answer_limit;
    return;
  }
  if (auto note = client_.give_up()) say(com(), *note);
}

}  // namespace host

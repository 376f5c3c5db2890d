#include "platform/host/lines/rfc2217_line.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/host/console/messages.h"

namespace host {

Rfc2217Line::Rfc2217Line(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses, std::string tcp_value)
    : SocketLine(com, std::move(socket), std::move(addresses)), tcp_value_(std::move(tcp_value)) {
  keep_own_deadline();  // the server's answers are waited for with a limit
  start();
  refresh_modem_status();
}

// The client's offers go out at once on every connection.
void Rfc2217Line::start() {
  answer_due_ = Clock::now() + com_port_answer_limit;
  send_or_lose();
}

void Rfc2217Line::on_back() {
  SocketLine::on_back();
  client_.connected();
  start();
}

void Rfc2217Line::on_lost() {
  outbox_.clear();
  sent_ = 0;
  line_errors_ = 0;
}

std::size_t Rfc2217Line::strip_protocol(std::span<std::uint8_t> read) {
  Rfc2217Events events = client_.feed(read);
  // Telnet only takes bytes out: the data fits where the bytes were.
  const std::size_t kept = std::min(events.data.size(), read.size());
  std::copy_n(events.data.begin(), kept, read.begin());
  if (events.not_telnet) {
    say(com(), "the server does not speak telnet: for a raw TCP serial port use " +
                   (tcp_value_.empty() ? std::string("tcp:HOST:PORT") : tcp_value_));
  }
  for (const std::string& note : events.notes) say(com(), note);
  line_errors_ |= events.line_errors;
  if (events.modem_state) refresh_modem_status();
  if (events.broken) {
    lose_after_reading(*events.broken, false);  // what came before the break is shown
    return kept;
  }
  send_or_lose();  // the answers to what the server asked
  return kept;
}

ssize_t Rfc2217Line::write_byte(std::uint8_t byte) {
  // Bytes already waiting go first; while they wait, the transmitter is busy.
  if (const Sent s = send_pending(); s != Sent::all) {
    if (s == Sent::flooded) drop_flooder();
    if (s != Sent::failed) errno = EAGAIN;
    return -1;
  }
  client_.send(byte);
  // Taken even when the socket takes only part of it: the rest goes before the next.
  if (send_pending() == Sent::failed) return -1;
  return 1;
}

// Sent bytes are counted off the front and dropped only once all have gone (or half
// has), so that a socket that takes a little at a time costs no copy per send.
Rfc2217Line::Sent Rfc2217Line::send_pending() {
  client_.move_output(outbox_);
  Sent result = Sent::all;
  while (sent_ < outbox_.size()) {
    const ssize_t n = retry_eintr([&] { return ::send(fd(), outbox_.data() + sent_, waiting_bytes(), MSG_NOSIGNAL); });
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    result = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? Sent::waiting : Sent::failed;
    break;
  }
  const int err = errno;
  if (sent_ == outbox_.size() || sent_ > outbox_.size() / 2) {
    outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent_));
    sent_ = 0;
  }
  if (result == Sent::waiting && waiting_bytes() > outbox_limit) result = Sent::flooded;
  errno = err;
  return result;
}

void Rfc2217Line::send_or_lose() {
  if (lost() || ending()) return;
  const Sent s = send_pending();
  if (s == Sent::failed) lose_after_reading(std::strerror(errno), true);
  if (s == Sent::flooded) drop_flooder();
}

void Rfc2217Line::drop_flooder() { lose_after_reading("the server keeps asking and does not read the answers", false); }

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
  std::optional<Time> due = SocketLine::deadline();
  if (lost() || ending()) return due;
  const auto sooner = [&](Time t) {
    if (!due || t < *due) due = t;
  };
  if (waiting_bytes() > 0) sooner(Clock::now() + resend_check);
  if (client_.com_port() == Rfc2217Client::ComPort::asked) sooner(answer_due_);
  return due;
}

void Rfc2217Line::deadline_reached(Time now, bool loop_waits) {
  const bool was_lost = lost();
  SocketLine::deadline_reached(now, loop_waits);
  if (was_lost || lost() || ending()) return;
  send_or_lose();
  if (lost() || client_.com_port() != Rfc2217Client::ComPort::asked || now < answer_due_) return;
  // The answer may be among bytes not read yet (the program has not asked for any):
  // it has another while.
  int unread = 0;
  if (::ioctl(fd(), FIONREAD, &unread) == 0 && unread > 0) {
    answer_due_ = now + com_port_answer_limit;
    return;
  }
  if (auto note = client_.give_up()) say(com(), refusal_note(*note));
}

std::string Rfc2217Line::refusal_note(const std::string& note) const {
  const unsigned port = addresses().empty() ? 0 : port_of(addresses().front());
  return note +
         "; the port keeps its own speed and framing (ser2net takes the option with accepter: telnet(rfc2217),tcp," +
         std::to_string(port) + ")";
}

}  // namespace host

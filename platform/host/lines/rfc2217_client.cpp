#include "platform/host/lines/rfc2217_client.h"

// libtelnet's header uses size_t without including its definition.
#include <cstddef>
#include <libtelnet.h>

#include <array>
#include <utility>

namespace host {

namespace {

// What this client does: binary both ways, no go-aheads, and the COM-PORT-OPTION as the
// client. Everything else (echo first of all: a serial line echoes nothing) is refused.
constexpr std::array<telnet_telopt_t, 4> telopts = {{
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {rfc2217::option, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
}};

std::uint8_t parity_of(pc::Parity parity) {
  switch (parity) {
    case pc::Parity::none: return rfc2217::parity::none;
    case pc::Parity::odd: return rfc2217::parity::odd;
    case pc::Parity::even: return rfc2217::parity::even;
    case pc::Parity::mark: return rfc2217::parity::mark;
    case pc::Parity::space: return rfc2217::parity::space;
  }
  return rfc2217::parity::none;
}

std::uint8_t stopsize_of(pc::StopBits stop_bits) {
  switch (stop_bits) {
    case pc::StopBits::one: return rfc2217::stopsize::one;
    case pc::StopBits::one_and_half: return rfc2217::stopsize::one_and_half;
    case pc::StopBits::two: return rfc2217::stopsize::two;
  }
  return rfc2217::stopsize::one;
}

std::string parity_name(std::uint32_t code) {
  switch (code) {
    case rfc2217::parity::none: return "no parity";
    case rfc2217::parity::odd: return "odd parity";
    case rfc2217::parity::even: return "even parity";
    case rfc2217::parity::mark: return "mark parity";
    case rfc2217::parity::space: return "space parity";
    default: return "parity code " + std::to_string(code);
  }
}

std::string stopsize_name(std::uint32_t code) {
  switch (code) {
    case rfc2217::stopsize::one: return "1 stop bit";
    case rfc2217::stopsize::two: return "2 stop bits";
    case rfc2217::stopsize::one_and_half: return "1.5 stop bits";
    default: return "stop size code " + std::to_string(code);
  }
}

std::uint32_t big_endian(std::span<const std::uint8_t> value) {
  std::uint32_t v = 0;
  for (const std::uint8_t b : value) v = v << 8 | b;
  return v;
}

}  // namespace

void Rfc2217Client::TelnetDeleter::operator()(telnet_t* t) const { telnet_free(t); }

Rfc2217Client::Rfc2217Client() { connected(); }

Rfc2217Client::~Rfc2217Client() = default;

void Rfc2217Client::connected() {
  telnet_.reset(telnet_init(telopts.data(), &Rfc2217Client::on_event, 0, this));
  output_.clear();
  com_port_ = ComPort::asked;
  broken_ = false;
  heard_telnet_ = false;
  said_us_.fill(0);
  said_him_.fill(0);
  break_sent_ = false;
  modem_state_.reset();
  for (auto& asked : asked_) asked.clear();
  if (!telnet_) return;
  telnet_negotiate(telnet_.get(), TELNET_WILL, rfc2217::option);
  telnet_negotiate(telnet_.get(), TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_.get(), TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_.get(), TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_.get(), TELNET_DO, TELNET_TELOPT_SGA);
}

Rfc2217Events Rfc2217Client::feed(std::span<const std::uint8_t> bytes) {
  Rfc2217Events events;
  if (!telnet_ || broken_ || bytes.empty()) return events;
  events_ = &events;
  telnet_recv(telnet_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  events_ = nullptr;
  // A telnet server answers the offers before it sends data. The COM-PORT-OPTION's
  // refusal, later, would only say the same less well.
  if (!heard_telnet_ && !events.data.empty() && !std::exchange(not_telnet_said_, true)) {
    events.not_telnet = true;
    refusal_said_ = true;
  }
  return events;
}

void Rfc2217Client::send(std::uint8_t byte) {
  if (!telnet_) return;
  const char c = static_cast<char>(byte);
  telnet_send(telnet_.get(), &c, 1);
}

void Rfc2217Client::set_line(const RemoteLine& line) {
  line_ = line;
  if (com_port_ == ComPort::taken) send_line();
}

void Rfc2217Client::set_control(const pc::ModemControl& control) {
  control_ = control;
  if (com_port_ == ComPort::taken) send_control();
}

std::optional<std::string> Rfc2217Client::give_up() {
  if (com_port_ != ComPort::asked) return std::nullopt;
  com_port_ = ComPort::refused;
  if (std::exchange(refusal_said_, true)) return std::nullopt;
  return "the server does not take the COM-PORT-OPTION: speed, framing and modem lines cannot be set there";
}

void Rfc2217Client::move_output(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

void Rfc2217Client::on_event(telnet_t* /*telnet*/, telnet_event_t* event, void* self) {
  static_cast<Rfc2217Client*>(self)->handle(*event);
}

void Rfc2217Client::handle(const telnet_event_t& event) {
  // What the library makes of the rest of a broken stream (a compressed one, one whose
  // subnegotiation overflowed its buffer) depends on where it was split: none of it is
  // taken.
  if (broken_) return;
  if (event.type != TELNET_EV_DATA && event.type != TELNET_EV_SEND) heard_telnet_ = true;
  switch (event.type) {
    case TELNET_EV_COMPRESS:
      // Never offered; the library starts it on the server's word alone.
      if (event.compress.state != 0) break_connection("the server compresses its stream, which was never agreed");
      break;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
      // A protocol error is never data: the library would go on with the rest of a
      // subnegotiation longer than its buffer as data.
      break_connection(std::string("the server broke the telnet protocol: ") + event.error.msg);
      break;
    case TELNET_EV_DATA:
      if (events_ != nullptr) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(event.data.buffer);
        events_->data.insert(events_->data.end(), p, p + event.data.size);
      }
      break;
    case TELNET_EV_SEND: {
      const std::span<const std::uint8_t> sent(reinterpret_cast<const std::uint8_t*>(event.data.buffer),
                                               event.data.size);
      if (!repeats_itself(sent)) output_.insert(output_.end(), sent.begin(), sent.end());
      break;
    }
    case TELNET_EV_DO:
      if (event.neg.telopt == rfc2217::option) take_option();
      break;
    case TELNET_EV_DONT:
      // Taken, then withdrawn. (A refusal of the offer itself gives no event: it is the
      // missing answer that give_up() deals with.)
      if (event.neg.telopt == rfc2217::option) {
        com_port_ = ComPort::refused;
        note_once(withdrawal_said_,
                  "the server withdrew the COM-PORT-OPTION: speed, framing and modem lines are no longer set there");
      }
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (event.sub.telopt == rfc2217::option) {
        on_server_subnegotiation({reinterpret_cast<const std::uint8_t*>(event.sub.buffer), event.sub.size});
      }
      break;
    default:  // other commands: the data goes on
      break;
  }
}

void Rfc2217Client::take_option() {
  com_port_ = ComPort::taken;
  const std::array<std::uint8_t, 2> modem_mask{rfc2217::command::set_modemstate_mask, rfc2217::modemstate_all};
  const std::array<std::uint8_t, 2> line_mask{rfc2217::command::set_linestate_mask, rfc2217::linestate_errors};
  send_subnegotiation(modem_mask);
  send_subnegotiation(line_mask);
  if (line_) send_line();
  if (control_) send_control();
}

// Only the server's bytes can break the connection: feed() is running.
void Rfc2217Client::break_connection(std::string why) {
  if (events_ == nullptr) return;
  broken_ = true;
  events_->broken = std::move(why);
}

// The library answers each request for an option it refuses, as RFC 1143 has it: a
// server that repeats one for ever would be answered for ever. A negotiation already
// said of an option (the last word for its side) is not said again; a change is.
bool Rfc2217Client::repeats_itself(std::span<const std::uint8_t> sent) {
  constexpr std::size_t negotiation_size = 3;
  if (sent.size() != negotiation_size || sent[0] != TELNET_IAC) return false;
  const std::uint8_t verb = sent[1];
  const std::uint8_t option = sent[2];
  std::uint8_t* said = nullptr;
  if (verb == TELNET_WILL || verb == TELNET_WONT) said = &said_us_.at(option);
  if (verb == TELNET_DO || verb == TELNET_DONT) said = &said_him_.at(option);
  if (said == nullptr) return false;
  return std::exchange(*said, verb) == verb;
}

void Rfc2217Client::send_subnegotiation(std::span<const std::uint8_t> body) {
  telnet_subnegotiation(telnet_.get(), rfc2217::option, reinterpret_cast<const char*>(body.data()), body.size());
}

void Rfc2217Client::on_server_subnegotiation(std::span<const std::uint8_t> body) {
  if (body.empty() || body.front() < rfc2217::server_offset) return;  // not an answer of a server
  const auto command = static_cast<std::uint8_t>(body.front() - rfc2217::server_offset);
  const auto value = body.subspan(1);
  switch (command) {
    case rfc2217::command::notify_modemstate:
      if (value.size() == 1) {
        modem_state_ = value.front();
        if (events_ != nullptr) events_->modem_state = value.front();
      }
      break;
    case rfc2217::command::notify_linestate:
      if (value.size() == 1 && events_ != nullptr)
        events_->line_errors |= static_cast<std::uint8_t>(value.front() & rfc2217::linestate_errors);
      break;
    case rfc2217::command::set_baudrate:
      if (value.size() == 4) check_answer(command, big_endian(value));
      break;
    case rfc2217::command::set_datasize:
    case rfc2217::command::set_parity:
    case rfc2217::command::set_stopsize:
      if (value.size() == 1) check_answer(command, value.front());
      break;
    default:  // control, masks, flow control, purge, signature: nothing to check
      break;
  }
}

// Each answer matches the oldest setting of its kind still unanswered; an answer that
// nobody asked for is the server's own news, and is not checked.
void Rfc2217Client::check_answer(std::uint8_t command, std::uint32_t given) {
  auto& asked = asked_.at(command);
  if (asked.empty()) return;
  const std::uint32_t wanted = asked.front();
  asked.pop_front();
  if (given == wanted) return;
  if (command == rfc2217::command::set_baudrate) {
    note_once(speed_said_, "the server's port runs at " + std::to_string(given) + " bit/s, not the " +
                               std::to_string(wanted) + " asked");
    return;
  }
  std::string what;
  if (command == rfc2217::command::set_datasize) {
    what = std::to_string(given) + " data bits, not the " + std::to_string(wanted);
  } else if (command == rfc2217::command::set_parity) {
    what = parity_name(given) + ", not the " + parity_name(wanted);
  } else {
    what = stopsize_name(given) + ", not the " + stopsize_name(wanted);
  }
  note_once(framing_said_, "the server's port has " + what + " asked");
}

void Rfc2217Client::ask(std::uint8_t command, std::uint32_t value, std::span<const std::uint8_t> encoded) {
  std::array<std::uint8_t, 5> body{command};
  std::copy(encoded.begin(), encoded.end(), body.begin() + 1);
  send_subnegotiation(std::span(body).first(1 + encoded.size()));
  // A server that takes the option and never answers must not make this grow.
  constexpr std::size_t kept = 8;
  auto& asked = asked_.at(command);
  if (asked.size() == kept) asked.pop_front();
  asked.push_back(value);
}

void Rfc2217Client::send_line() {
  const RemoteLine& line = *line_;
  if (line.speed) {
    const std::uint32_t s = *line.speed;
    const std::array<std::uint8_t, 4> encoded{static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                                              static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    ask(rfc2217::command::set_baudrate, s, encoded);
  }
  const auto one = [&](std::uint8_t command, std::uint8_t value) { ask(command, value, std::span(&value, 1)); };
  one(rfc2217::command::set_datasize, static_cast<std::uint8_t>(line.framing.data_bits));
  one(rfc2217::command::set_parity, parity_of(line.framing.parity));
  one(rfc2217::command::set_stopsize, stopsize_of(line.framing.stop_bits));
  const bool breaking = line.framing.send_break;
  if (breaking != break_sent_) {
    break_sent_ = breaking;
    control(breaking ? rfc2217::control::break_on : rfc2217::control::break_off);
  }
}

void Rfc2217Client::send_control() {
  control(control_->dtr ? rfc2217::control::dtr_on : rfc2217::control::dtr_off);
  control(control_->rts ? rfc2217::control::rts_on : rfc2217::control::rts_off);
}

void Rfc2217Client::control(std::uint8_t what) {
  const std::array<std::uint8_t, 2> body{rfc2217::command::set_control, what};
  send_subnegotiation(body);
}

void Rfc2217Client::note_once(bool& said, std::string text) {
  if (std::exchange(said, true) || events_ == nullptr) return;
  events_->notes.push_back(std::move(text));
}

}  // namespace host

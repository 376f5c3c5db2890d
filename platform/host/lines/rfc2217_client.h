// The client side of a network serial port: telnet (through libtelnet) with BINARY both
// ways and SUPPRESS-GO-AHEAD, and the COM-PORT-OPTION on top. Bytes in, bytes out: it
// holds no descriptor and no clock, so it can be driven by tables and fuzzed; the line
// that owns it moves the bytes and says the notes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pc/line.h"

struct telnet_t;
union telnet_event_t;

namespace host {

// What the server's bytes gave, from one feed().
struct Rfc2217Events {
  std::vector<std::uint8_t> data;           // the remote port's received bytes
  std::optional<std::uint8_t> modem_state;  // the last NOTIFY-MODEMSTATE: MSR layout
  std::uint8_t line_errors = 0;             // from NOTIFY-LINESTATE: pc::line_error bits
  std::vector<std::string> notes;           // for standard error, each said once
  // The server broke the protocol beyond repair: why, for the line to drop the connection.
  std::optional<std::string> broken;
  // Data came before any telnet command, none of the offers answered: a raw TCP port,
  // most likely. Set once.
  bool not_telnet = false;
};

// The remote port as the UART wants it: speed in bit/s (nothing: keep it) and framing.
struct RemoteLine {
  std::optional<unsigned> speed;
  pc::Framing framing;
};

class Rfc2217Client {
 public:
  enum class ComPort { asked, taken, refused };

  Rfc2217Client();
  Rfc2217Client(const Rfc2217Client&) = delete;
  Rfc2217Client& operator=(const Rfc2217Client&) = delete;
  ~Rfc2217Client();

  // A new connection: the telnet state starts over and the offers go out. What was
  // asked of the port is asked again once the server takes the option. Notes already
  // said stay said.
  void connected();

  // Bytes from the server, split anywhere.
  Rfc2217Events feed(std::span<const std::uint8_t> bytes);

  // One data byte for the remote port (IAC doubled).
  void send(std::uint8_t byte);
  // Speed, framing and break; DTR and RTS. Sent now when the server took the option,
  // else kept until it does.
  void set_line(const RemoteLine& line);
  void set_control(const pc::ModemControl& control);

  // The server did not answer the offer in time: it is taken as refused. Gives the note
  // to say, if not said yet.
  std::optional<std::string> give_up();

  // What is to be sent to the server, moved to the end of `out`.
  void move_output(std::vector<std::uint8_t>& out);

  ComPort com_port() const { return com_port_; }
  // The last modem state the server reported, if any.
  std::optional<std::uint8_t> modem_state() const { return modem_state_; }

 private:
  struct TelnetDeleter {
    void operator()(telnet_t* t) const;
  };

  static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
  void handle(const telnet_event_t& event);
  void on_server_subnegotiation(std::span<const std::uint8_t> body);
  void check_answer(std::uint8_t command, std::uint32_t given);
  void send_subnegotiation(std::span<const std::uint8_t> body);
  void take_option();
  void break_connection(std::string why);
  bool repeats_itself(std::span<const std::uint8_t> sent);
  void ask(std::uint8_t command, std::uint32_t value, std::span<const std::uint8_t> encoded);
  void control(std::uint8_t what);
  void send_line();
  void send_control();
  void note_once(bool& said, std::string text);

  std::unique_ptr<telnet_t, TelnetDeleter> telnet_;
  std::vector<std::uint8_t> output_;
  Rfc2217Events* events_ = nullptr;  // while feed() runs
  ComPort com_port_ = ComPort::asked;

  std::optional<RemoteLine> line_;
  std::optional<pc::ModemControl> control_;
  bool break_sent_ = false;
  // The settings sent and not answered yet, by command (SET-BAUDRATE to SET-STOPSIZE).
  std::array<std::deque<std::uint32_t>, 5> asked_;
  std::optional<std::uint8_t> modem_state_;

  // The server broke the protocol (a compressed stream never agreed, a subnegotiation
  // too long, a bad sequence): nothing more of this connection is read.
  bool broken_ = false;
  // What this end last said of each option, per side (WILL or WONT, DO or DONT; 0 for
  // nothing): a negotiation already said is not said again (below).
  std::array<std::uint8_t, 256> said_us_{};
  std::array<std::uint8_t, 256> said_him_{};
  bool heard_telnet_ = false;  // a command from the server on this connection
  bool not_telnet_said_ = false;
  bool refusal_said_ = false;
  bool withdrawal_said_ = false;
  bool speed_said_ = false;
  bool framing_said_ = false;
};

// RFC 2217's numbers, for the line and the tests.
namespace rfc2217 {
inline constexpr std::uint8_t option = 44;          // COM-PORT-OPTION
inline constexpr std::uint8_t server_offset = 100;  // a server's answer: the command + 100

namespace command {
inline constexpr std::uint8_t signature = 0;
inline constexpr std::uint8_t set_baudrate = 1;
inline constexpr std::uint8_t set_datasize = 2;
inline constexpr std::uint8_t set_parity = 3;
inline constexpr std::uint8_t set_stopsize = 4;
inline constexpr std::uint8_t set_control = 5;
inline constexpr std::uint8_t notify_linestate = 6;
inline constexpr std::uint8_t notify_modemstate = 7;
inline constexpr std::uint8_t flowcontrol_suspend = 8;
inline constexpr std::uint8_t flowcontrol_resume = 9;
inline constexpr std::uint8_t set_linestate_mask = 10;
inline constexpr std::uint8_t set_modemstate_mask = 11;
inline constexpr std::uint8_t purge_data = 12;
}  // namespace command

namespace parity {
inline constexpr std::uint8_t none = 1;
inline constexpr std::uint8_t odd = 2;
inline constexpr std::uint8_t even = 3;
inline constexpr std::uint8_t mark = 4;
inline constexpr std::uint8_t space = 5;
}  // namespace parity

namespace stopsize {
inline constexpr std::uint8_t one = 1;
inline constexpr std::uint8_t two = 2;
inline constexpr std::uint8_t one_and_half = 3;
}  // namespace stopsize

namespace control {
inline constexpr std::uint8_t break_on = 5;
inline constexpr std::uint8_t break_off = 6;
inline constexpr std::uint8_t dtr_on = 8;
inline constexpr std::uint8_t dtr_off = 9;
inline constexpr std::uint8_t rts_on = 11;
inline constexpr std::uint8_t rts_off = 12;
}  // namespace control

// NOTIFY-LINESTATE bits that are receive errors; they sit where LSR has them.
inline constexpr std::uint8_t linestate_errors = pc::line_error::all;
// Everything MSR shows: the four inputs and their changes.
inline constexpr std::uint8_t modemstate_all = 0xFF;
}  // namespace rfc2217

}  // namespace host

// A stream socket carrying the line's raw bytes: a TCP serial server (tcp:HOST:PORT)
// or a Unix socket such as an emulator's serial port (unix:PATH). While connected the
// UART sees CTS, DSR and DCD; a closed connection is tried again about once a second.
// TCP keepalive and a user time-out end a connection whose far end has gone silently.
// A protocol on the socket (rfc2217_line.h) builds on this one.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/core/failure.h"
#include "platform/host/lines/fd_line.h"

namespace host {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// The addresses of HOST and PORT (names resolved, IPv4 or IPv6).
Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, unsigned port);
Result<SocketAddress> unix_address(const std::string& path);

// How long one connection attempt may take.
inline constexpr std::chrono::seconds connect_time_limit{3};

// A TCP connection that has gone quiet is probed after keepalive_idle, every
// keepalive_interval, keepalive_probes times: a far end gone without a word (a server
// restarted, a cable cut) is a lost line within about half a minute. Bytes sent and not
// acknowledged within user_time_limit end it too.
inline constexpr std::chrono::seconds keepalive_idle{10};
inline constexpr std::chrono::seconds keepalive_interval{5};
inline constexpr int keepalive_probes = 3;
inline constexpr std::chrono::seconds user_time_limit{30};

// A connection to the first of `addresses` that answers within connect_time_limit. A
// signal that comes meanwhile is acted on at once (event_loop().act_on_signals()).
Result<Descriptor> connect_first(const std::vector<SocketAddress>& addresses);

// The port of a TCP address, 0 for another kind.
unsigned port_of(const SocketAddress& address);

// A line of kind `Line` on a connection to the first of `addresses` that answers;
// `more` goes to its constructor after them.
template <class Line, class... More>
Result<std::unique_ptr<Line>> open_socket_line(unsigned com, std::vector<SocketAddress> addresses, More&&... more) {
  auto s = connect_first(addresses);
  if (!s.ok()) return s.failure();
  return std::make_unique<Line>(com, s.take(), std::move(addresses), std::forward<More>(more)...);
}

class SocketLine : public FdLine {
 public:
  // `rfc2217_value`: for a tcp: line, the value that would name the same server as a
  // network serial port, said once if the server turns out to speak telnet.
  SocketLine(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses, std::string rfc2217_value = {});
  SocketLine(const SocketLine&) = delete;
  SocketLine& operator=(const SocketLine&) = delete;
  ~SocketLine() override = default;

 protected:
  ssize_t write_byte(std::uint8_t byte) override;
  std::uint8_t sample_modem_status() override;
  std::size_t strip_protocol(std::span<std::uint8_t> read) override;
  void on_back() override { opening_seen_ = 0; }
  const std::vector<SocketAddress>& addresses() const { return addresses_; }

 private:
  Descriptor reconnect(bool due) override;
  std::optional<std::chrono::milliseconds> reconnect_check() const override;

  std::vector<SocketAddress> addresses_;
  std::string rfc2217_value_;
  std::size_t opening_seen_ = 0;  // of the connection's first two bytes
  bool telnet_said_ = false;
  // A connection attempt under way while the line is lost; it must not hold up the
  // system's loop, so it is looked at every pending_check.
  static constexpr std::chrono::milliseconds pending_check{20};
  Descriptor pending_;
  std::size_t next_address_ = 0;
  Time pending_until_{};
};

}  // namespace host

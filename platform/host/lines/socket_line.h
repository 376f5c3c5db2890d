// A stream socket carrying the line's raw bytes: a TCP serial server (tcp:HOST:PORT)
// or a Unix socket such as an emulator's serial port (unix:PATH). While connected the
// UART sees CTS, DSR and DCD; a closed connection is tried again about once a second.
// A protocol on the socket (rfc2217_line.h) builds on this one.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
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
// The address of a Unix socket at PATH.
Result<SocketAddress> unix_address(const std::string& path);

// How long one connection attempt may take.
inline constexpr std::chrono::seconds connect_time_limit{3};

// A connection to the first of `addresses` that answers within connect_time_limit.
Result<Descriptor> connect_first(const std::vector<SocketAddress>& addresses);

class SocketLine : public FdLine {
 public:
  SocketLine(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses);
  SocketLine(const SocketLine&) = delete;
  SocketLine& operator=(const SocketLine&) = delete;
  ~SocketLine() override = default;

  // Connects to the first of `addresses` that answers within connect_time_limit.
  static Result<std::unique_ptr<SocketLine>> open(unsigned com, std::vector<SocketAddress> addresses);

 protected:
  ssize_t write_byte(std::uint8_t byte) override;
  std::uint8_t sample_modem_status() override;

 private:
  Descriptor reconnect(bool due) override;
  std::optional<std::chrono::milliseconds> reconnect_check() const override;

  std::vector<SocketAddress> addresses_;
  // A connection attempt under way while the line is lost; it must not hold up the
  // system's loop, so it is looked at every pending_check.
  static constexpr std::chrono::milliseconds pending_check{20};
  Descriptor pending_;
  std::size_t next_address_ = 0;
  Time pending_until_{};
};

}  // namespace host

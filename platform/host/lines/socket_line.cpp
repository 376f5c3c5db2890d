#include "platform/host/lines/socket_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>
#include <utility>

#include "platform/host/console/messages.h"
#include "platform/host/loop/event_loop.h"

namespace host {

namespace {

void set_option(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// Bytes go out as typed, not gathered into larger segments; a far end that is gone is
// noticed (socket_line.h).
void tune_tcp(int fd) {
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive_idle.count()));
  set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive_interval.count()));
  set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
  set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(std::chrono::milliseconds(user_time_limit).count()));
}

// A non-blocking connect started.
struct Started {
  Descriptor socket;
  bool in_progress = false;  // else connected already
};

Result<Started> start_connect(const SocketAddress& address) {
  Descriptor s(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return system_failure("cannot connect");
  if (address.family() == AF_INET || address.family() == AF_INET6) tune_tcp(s.get());
  const auto* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  if (retry_eintr([&] { return ::connect(s.get(), sa, address.length); }) == 0) return Started{std::move(s), false};
  if (errno == EINPROGRESS || errno == EINTR) return Started{std::move(s), true};
  return system_failure("cannot connect");
}

// Whether a connect under way finished within `wait_ms` (false: not yet, or a signal
// came: the caller's deadline says how long is left).
Result<bool> connect_finished(int fd, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, wait_ms);
  if (ready < 0 && errno == EINTR) return false;
  if (ready < 0) return system_failure("cannot connect");
  if (ready == 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return system_failure("cannot connect");
  if (err != 0) return system_failure("cannot connect", err);
  return true;
}

int remaining_ms(Time until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One address, waiting at most until `until`.
Result<Descriptor> connect_to(const SocketAddress& address, Time until) {
  auto started = start_connect(address);
  if (!started.ok()) return started.failure();
  Descriptor s = std::move(started.value().socket);
  if (!started.value().in_progress) return s;
  for (;;) {
    // An ending signal ends the process here, as at a delivery point; another (the
    // watchdog, a continue) leaves the wait as long as it was.
    event_loop().act_on_signals();
    auto done = connect_finished(s.get(), remaining_ms(until));
    if (!done.ok()) return done.failure();
    if (done.value()) return s;
    if (Clock::now() >= until) {
      return Failure{"cannot connect: no answer within " + std::to_string(connect_time_limit.count()) + " s"};
    }
  }
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_tcp(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int err = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); err != 0) {
    const std::string why = err == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(err);
    return Failure{"cannot resolve " + printable(host) + ": " + why};
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return Failure{"cannot resolve " + printable(host) + ": no address"};
  return addresses;
}

Result<SocketAddress> unix_address(const std::string& path) {
  sockaddr_un un{};
  if (path.size() >= sizeof un.sun_path)
    return Failure{"socket path longer than " + std::to_string(sizeof un.sun_path - 1) + " bytes"};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  SocketAddress address;
  std::memcpy(&address.storage, &un, sizeof un);
  address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

Result<Descriptor> connect_first(const std::vector<SocketAddress>& addresses) {
  const auto until = Clock::now() + connect_time_limit;
  Failure last{"no address"};
  for (const SocketAddress& address : addresses) {
    auto s = connect_to(address, until);
    if (s.ok()) return s.take();
    last = s.failure();
  }
  return last;
}

unsigned port_of(const SocketAddress& address) {
  if (address.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
  if (address.family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  return 0;
}

SocketLine::SocketLine(unsigned com, Descriptor socket, std::vector<SocketAddress> addresses, std::string rfc2217_value)
    : FdLine(com, std::move(socket)), addresses_(std::move(addresses)), rfc2217_value_(std::move(rfc2217_value)) {
  has_protocol();  // a telnet opening is looked for (and RFC 2217's own bytes taken out)
  refresh_modem_status();
}

// A server that opens with a telnet negotiation (IAC, then WILL, WONT, DO or DONT) is a
// network serial port taken for a raw one: its bytes still pass, and one line says what
// to use instead.
std::size_t SocketLine::strip_protocol(std::span<std::uint8_t> read) {
  constexpr std::uint8_t iac = 0xFF;
  constexpr std::uint8_t will = 251;  // WILL, WONT, DO, DONT: 251 to 254
  constexpr std::size_t opening = 2;
  for (const std::uint8_t b : read) {
    if (opening_seen_ >= opening || rfc2217_value_.empty()) break;
    const bool telnet = opening_seen_ == 0 ? b == iac : b >= will && b != iac;
    opening_seen_ = telnet ? opening_seen_ + 1 : opening;
    if (telnet && opening_seen_ == opening && !std::exchange(telnet_said_, true)) {
      say(com(), "the server speaks telnet: try " + rfc2217_value_);
    }
  }
  return read.size();
}

// send() rather than write(): a peer that has gone must not raise SIGPIPE, which would
// end the program; the error ends the line instead.
ssize_t SocketLine::write_byte(std::uint8_t byte) { return ::send(fd(), &byte, 1, MSG_NOSIGNAL); }

std::uint8_t SocketLine::sample_modem_status() { return null_modem_lines; }

std::optional<std::chrono::milliseconds> SocketLine::reconnect_check() const {
  if (pending_) return pending_check;
  return std::nullopt;
}

Descriptor SocketLine::reconnect(bool due) {
  if (!pending_) {
    if (!due) return {};
    const SocketAddress& address = addresses_[next_address_];
    next_address_ = (next_address_ + 1) % addresses_.size();
    auto started = start_connect(address);
    if (!started.ok()) return {};
    if (!started.value().in_progress) return std::move(started.value().socket);
    pending_ = std::move(started.value().socket);
    pending_until_ = Clock::now() + connect_time_limit;
  }
  // Failures of a retry are not said: the loss was, and the retries go on quietly.
  auto done = connect_finished(pending_.get(), 0);
  if (done.ok() && done.value()) return std::move(pending_);
  if (!done.ok() || Clock::now() >= pending_until_) pending_.reset();
  return {};
}

}  // namespace host

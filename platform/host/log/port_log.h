// The port's tap: what a host line tells the session log (session_log.h) of its bytes.
// The log keeps COM1's under --log-format line and hex. Apart from the log, so that the
// lines see these two calls only.
#pragma once

#include <cstdint>
#include <span>

namespace host {

namespace port_log_detail {
// Whether the log keeps COM1's port now. Plain data, tested at each of the line's reads
// and writes, so that a session without such a log makes no call.
inline bool kept = false;
void received(std::span<const std::uint8_t> bytes);
void sent(std::uint8_t byte);
}  // namespace port_log_detail

// The bytes port `com`'s line just gave its UART, in order.
inline void log_port_received(unsigned com, std::span<const std::uint8_t> bytes) {
  if (port_log_detail::kept && com == 0) port_log_detail::received(bytes);
}
// A byte the line took from its UART and wrote to the host.
inline void log_port_sent(unsigned com, std::uint8_t byte) {
  if (port_log_detail::kept && com == 0) port_log_detail::sent(byte);
}

}  // namespace host

// The port's tap: what a host line tells the session log (session_log.h) of its bytes.
// The log keeps COM1's under --log-format line and hex. Apart from the log, so that the
// lines see these two calls only.
#pragma once

#include <cstdint>
#include <span>

namespace host {

// The bytes port `com`'s line just gave its UART, in order.
void log_port_received(unsigned com, std::span<const std::uint8_t> bytes);
// A byte the line took from its UART and wrote to the host.
void log_port_sent(unsigned com, std::uint8_t byte);

}  // namespace host

// The port accesses a test watches: each in or out, in the order made, with what a test
// may do at each. The board keeps none of this: the driver's and the routine's accesses
// are seen through the link, which puts port_trace.cpp's inportb and outportb before the
// platform's (a test program that links kolven_port_trace), and the board fixture's own
// in() and out() record themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace pc::testing {

struct IoAccess {
  enum class Direction { in, out };
  Direction direction;
  std::uint16_t port;
  std::uint8_t value;
  friend bool operator==(const IoAccess&, const IoAccess&) = default;
};

struct PortTrace {
  bool on = false;
  std::vector<IoAccess> accesses;
  // Called at every traced access (tests use it to act at an exact point): a write
  // before it reaches the bus, a read once its value is known.
  std::function<void(const IoAccess&)> observer;
};
inline PortTrace port_trace;

inline void set_trace(bool on) { port_trace.on = on; }
inline const std::vector<IoAccess>& trace() { return port_trace.accesses; }
inline void clear_trace() { port_trace.accesses.clear(); }
inline void set_access_observer(std::function<void(const IoAccess&)> observer) {
  port_trace.observer = std::move(observer);
}
// Off, empty and unobserved, as at power-on.
inline void reset_trace() {
  port_trace.on = false;
  port_trace.accesses.clear();
  port_trace.observer = nullptr;
}

// `write(port, value)` traced: recorded, observed, then made.
template <class Write>
void traced_out(std::uint16_t port, std::uint8_t value, Write write) {
  if (port_trace.on) {
    const IoAccess access{IoAccess::Direction::out, port, value};
    port_trace.accesses.push_back(access);
    if (port_trace.observer) port_trace.observer(access);
  }
  write(port, value);
}

// `read(port)` traced: its place in the trace taken before the read, so that what an
// interrupt routine reads during it comes after, and its value filled in once known.
template <class Read>
std::uint8_t traced_in(std::uint16_t port, Read read) {
  if (!port_trace.on) return read(port);
  const std::size_t at = port_trace.accesses.size();
  port_trace.accesses.push_back({IoAccess::Direction::in, port, 0});
  const std::uint8_t value = read(port);
  if (at < port_trace.accesses.size()) port_trace.accesses[at].value = value;
  if (port_trace.observer) port_trace.observer({IoAccess::Direction::in, port, value});
  return value;
}

}  // namespace pc::testing

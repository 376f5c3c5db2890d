// What COM1's line tells the share's clients (kolven --share, share.h) and takes from
// them: the bytes it gives the UART, at the same tap as the line capture, and the
// clients' bytes, written after what the program has already written. Apart from the
// share, so that the lines see only these calls.
#pragma once

#include <cstdint>
#include <span>

#include "platform/host/log/port_log.h"

namespace host {

// The line's side, for the clients' bytes. They do not pass the program: nothing echoes
// them, and a hex trace has them as bytes sent.
class SharedEnd {
 public:
  // Writes `byte` to the far end; false when the line takes nothing now, and then it
  // calls share_line_ready() once it may. A lost line takes it at once, and counts it
  // with the keys that went nowhere.
  virtual bool send_from_client(std::uint8_t byte) = 0;

 protected:
  SharedEnd() = default;
  ~SharedEnd() = default;
  SharedEnd(const SharedEnd&) = default;
  SharedEnd& operator=(const SharedEnd&) = default;
};

namespace share_detail {
// Whether COM1's line is shared. Plain data, tested at each of the line's reads.
inline bool shared = false;
void received(std::span<const std::uint8_t> bytes);
void ready(bool after_the_program);
void opened(SharedEnd* end);
void closed(const SharedEnd* end);
}  // namespace share_detail

// The bytes port `com`'s line just gave its UART, in order.
inline void share_line_received(unsigned com, std::span<const std::uint8_t> bytes) {
  if (share_detail::shared && com == 0) share_detail::received(bytes);
}

// The bytes port `com`'s line just gave its UART, to both taps: the session log's and
// the share's. Every line calls this once a read.
inline void tell_taps_received(unsigned com, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  log_port_received(com, bytes);
  share_line_received(com, bytes);
}

// The line that refused a client's byte may take one now; `after_the_program` when a
// byte of the program's waits too: it is given a moment to go first, so that a client
// that keeps the line full cannot hold a key up until the program's time-out.
inline void share_line_ready(unsigned com, bool after_the_program = false) {
  if (share_detail::shared && com == 0) share_detail::ready(after_the_program);
}

// Port `com`'s line from its opening to its end: the one the clients' bytes go to, for COM1.
inline void share_line_opened(unsigned com, SharedEnd& end) {
  if (com == 0) share_detail::opened(&end);
}
inline void share_line_closed(unsigned com, const SharedEnd& end) {
  if (com == 0) share_detail::closed(&end);
}

}  // namespace host

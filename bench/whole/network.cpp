// The whole program on a network serial port: COM1 as rfc2217: and as tcp: through
// ser2net on a pty of the bench's own. Delays both ways and line-to-screen throughput
// for each, side by side. Prints its figures.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ser2net.h"
#include "delays.h"
#include "support/session.h"

namespace {

using kolven::testing::Pty;
using kolven::testing::Ser2net;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;
using kolven::bench::key_to_line;
using kolven::bench::line_to_screen;
using kolven::bench::Spread;

const char* const report_end = "     Valeur du time_out 2\r\n\r\n";

// `total` bytes from the far end, 0xFF among them (doubled on a telnet line), counted
// on the screen in order.
double throughput(Pty& line, int console, std::size_t total, bool& intact) {
  // One byte in 64 is 0xFF and the rest are letters: index 62 gives 'K', 63 gives 0xFF and 64
  // gives 'M'.
  auto at = [](std::size_t i) { return static_cast<char>(i % 64 == 63 ? 0xFF : 'A' + i % 26); };
  std::string pattern;
  for (std::size_t i = 0; i < 64 * 1024; ++i) pattern.push_back(at(i));
  std::size_t sent = 0;
  std::size_t shown = 0;
  intact = true;
  const int flags = fcntl(line.master.get(), F_GETFL);
  // Sending and reading share one thread, so a write that blocked on a full line would stop the
  // reading that lets the line empty. The old flags go back before the return.
  fcntl(line.master.get(), F_SETFL, flags | O_NONBLOCK);
  const auto t0 = Clock::now();
  std::vector<char> buf(65536);
  while (shown < total) {
    if (sent < total) {
      // The position wraps at the end of the pattern, and the check below wraps the same way.
      // 65536 is no multiple of 26, so byte 65536 is 'A' again, where at(65536) would give 'Q'.
      const std::size_t off = sent % pattern.size();
      const ssize_t n = write(line.master.get(), pattern.data() + off, std::min(pattern.size() - off, total - sent));
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    pollfd p{console, POLLIN, 0};
    // No wait while bytes remain to be sent, so the next write is tried at once. After that, 2 s
    // without output ends the loop, and those 2 s count in the elapsed time and lower the figure.
    if (poll(&p, 1, sent < total ? 0 : 2000) <= 0) {
      if (sent >= total) break;
      continue;
    }
    const ssize_t n = read(console, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // One lost byte shifts those behind it and can make them differ too, so just the first
      // difference is printed.
      if (buf[i] != at(shown % pattern.size()) && intact) {
        intact = false;
        std::fprintf(stderr, "first difference at byte %zu: 0x%02x for 0x%02x\n", shown,
                     static_cast<unsigned char>(buf[i]), static_cast<unsigned char>(at(shown % pattern.size())));
      }
      ++shown;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  fcntl(line.master.get(), F_SETFL, flags);
  if (shown != total) {
    intact = false;
    std::fprintf(stderr, "%zu bytes of %zu shown\n", shown, total);
  }
  return static_cast<double>(shown) / (1024.0 * 1024.0) / seconds;
}

// The prefix in `kind` chooses the protocol kolven speaks and `accepter` the one ser2net answers
// in, so the two must agree.
bool run(const char* kind, const char* accepter) {
  TempDir dir;
  Pty line = Pty::open_new();
  Ser2net server(dir, line.slave, accepter);
  if (!server.start()) {
    std::fprintf(stderr, "ser2net did not start: %s\n", server.log().c_str());
    return false;
  }
  Session s(KOLVEN_BINARY, {std::string("KOLVEN_COM1=") + kind + ":" + server.address()});
  if (!s.wait_for(report_end)) {
    std::fprintf(stderr, "kolven did not start: %s\n", s.errors().c_str());
    return false;
  }
  s.settle(200);  // the negotiation and the settings are over
  const Spread in = line_to_screen(line, s.console_fd(), 1000);
  const Spread out = key_to_line(s, line, 1000);
  bool intact = false;
  const std::size_t total = 4U << 20;
  const double mib = throughput(line, s.console_fd(), total, intact);
  std::printf(
      "%-8s line -> screen median %4.0f us p99 %4.0f us; key -> line median %4.0f us p99 %4.0f us; "
      "line -> screen %.2f MiB/s over %zu MiB, %s\n",
      kind, in.median, in.p99, out.median, out.p99, mib, total >> 20, intact ? "intact" : "BYTES LOST OR OUT OF ORDER");
  s.type("\x1bx");
  // The wait comes first in the expression, so the program is waited for even when bytes were
  // lost.
  return s.wait_exit() == 0 && intact;
}

}  // namespace

int main() {
  std::printf("through ser2net on a pty, 127.0.0.1:\n");
  // Both runs end before their results are combined, so a failed tcp run does not skip rfc2217.
  const bool tcp = run("tcp", "tcp");
  const bool rfc2217 = run("rfc2217", "telnet(rfc2217),tcp");
  return tcp && rfc2217 ? 0 : 1;
}

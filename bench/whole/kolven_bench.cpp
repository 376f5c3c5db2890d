// The whole program with COM1 on a pseudo-terminal: delays both ways, line-to-screen
// throughput with nothing lost, idle CPU and peak memory. Prints its figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "delays.h"
#include "support/session.h"

namespace {

using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;
using Clock = std::chrono::steady_clock;
using kolven::bench::key_to_line;
using kolven::bench::line_to_screen;
using kolven::bench::Spread;

const char* const report_end = "     Valeur du time_out 2\r\n\r\n";

// Sends `total` bytes from the far end as fast as the line takes them, and counts what
// reaches the screen, checking the order.
double throughput(Pty& line, int console, std::size_t total, bool& intact) {
  std::string pattern;
  for (int i = 0; i < 4096; ++i) pattern.push_back(static_cast<char>('A' + i % 26));
  std::size_t sent = 0;
  std::size_t shown = 0;
  intact = true;
  // Never blocked on the line: a full ring holds the line back, and a blocked write here
  // would stop this loop reading the screen that kolven is waiting to write.
  const int flags = fcntl(line.master.get(), F_GETFL);
  fcntl(line.master.get(), F_SETFL, flags | O_NONBLOCK);
  const auto t0 = Clock::now();
  char buf[65536];
  while (shown < total) {
    if (sent < total) {
      const ssize_t n = write(line.master.get(), pattern.data() + sent % 26,
                              std::min<std::size_t>(pattern.size() - 26, total - sent));
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    pollfd p{console, POLLIN, 0};
    if (poll(&p, 1, sent < total ? 0 : 1000) <= 0) {
      if (sent >= total) break;
      continue;
    }
    const ssize_t n = read(console, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != static_cast<char>('A' + shown % 26)) intact = false;
      ++shown;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  fcntl(line.master.get(), F_SETFL, flags);
  if (shown != total) intact = false;
  return static_cast<double>(shown) / (1024.0 * 1024.0) / seconds;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0;
  double stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

}  // namespace

int main() {
  TempDir locks;
  Pty line = Pty::open_new();
  Session s(KOLVEN_BINARY, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()});
  if (!s.wait_for(report_end)) {
    std::fprintf(stderr, "kolven did not start: %s\n", s.errors().c_str());
    return 1;
  }
  const int console = s.console_fd();

  const double cpu0 = cpu_seconds(s.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle = (cpu_seconds(s.pid()) - cpu0) / 10.0 * 100.0;
  std::printf("idle CPU over 10 s:        %.2f %% of one core\n", idle);

  const Spread in = line_to_screen(line, console, 2000);
  std::printf("line -> screen delay:      median %.0f us, p99 %.0f us\n", in.median, in.p99);
  const Spread out = key_to_line(s, line, 2000);
  std::printf("key -> line delay:         median %.0f us, p99 %.0f us\n", out.median, out.p99);

  bool intact = false;
  const std::size_t total = 16U << 20;
  const double mib = throughput(line, console, total, intact);
  std::printf("line -> screen throughput: %.2f MiB/s over %zu MiB, %s\n", mib, total >> 20,
              intact ? "nothing lost, in order" : "BYTES LOST OR OUT OF ORDER");

  std::printf("peak RSS:                  %ld KiB\n", peak_rss_kib(s.pid()));
  s.type("\x1bx");
  return s.wait_exit() == 0 && intact ? 0 : 1;
}

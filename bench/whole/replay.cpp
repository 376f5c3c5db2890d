// A long trace replayed at full speed (every row at one stamp) beside the same bytes
// flooded from a pty: line-to-screen throughput, CPU per MiB and peak RSS of each, the
// screen checked byte-exact. The trace is written first, as --log-format hex lays it out.
//
//   kolven_replay [--mib N] [--rounds N] [--kolven PATH]      (default 8 MiB, 3 rounds)
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "probe.h"
#include "support/session.h"
#include "support/trace.h"

namespace {

using kolven::bench::Clock;
using kolven::bench::offer;
using kolven::bench::Proc;
using kolven::bench::seconds_since;
using kolven::bench::StreamCheck;
using kolven::bench::Text;
using kolven::testing::Launch;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;

constexpr double mib = 1024.0 * 1024.0;
constexpr std::size_t row_bytes = 16;
const std::string report_end = "     Valeur du time_out 2\r\n\r\n";

struct Options {
  std::size_t bytes = 8U << 20;
  int rounds = 3;
  std::string kolven = KOLVEN_BINARY;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--mib") o.bytes = static_cast<std::size_t>(std::atoi(argv[i + 1])) << 20U;
    else if (name == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (name == "--kolven") o.kolven = argv[i + 1];
  }
  return o;
}

struct Figures {
  double mib_per_s = 0;
  double cpu_per_mib = 0;
  long peak_rss_kib = 0;
  bool exact = false;
};

// Reads the screen until `check` has every byte sent (or the screen is quiet for 10 s);
// the pty's writer, when there is one, is pumped meanwhile.
Figures measure(Session& s, StreamCheck& check, std::size_t total, const std::function<void()>& pump) {
  const Proc proc(s.pid());
  const double cpu0 = proc.cpu_seconds();
  const auto t0 = Clock::now();
  auto last = t0;
  std::string got;
  while (check.missing_bytes() != 0 && seconds_since(last) < 10) {
    pump();
    got.clear();
    if (kolven::bench::take(s.console_fd(), got, 1) > 0) {
      check.arrived(got);
      last = Clock::now();
    }
  }
  Figures f;
  const double seconds = std::chrono::duration<double>(last - t0).count();
  f.mib_per_s = static_cast<double>(total) / mib / seconds;
  f.cpu_per_mib = (proc.cpu_seconds() - cpu0) / (static_cast<double>(total) / mib);
  f.peak_rss_kib = proc.peak_rss_kib();
  f.exact = check.exact();
  return f;
}

Figures replay(const Options& o, const std::string& trace, const std::string& data) {
  TempDir locks;
  Session s(Launch{o.kolven, {"replay:" + trace}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  StreamCheck check;
  check.sent(report_end);
  check.sent(data);
  // The report comes first: the clock starts as the trace's first bytes may.
  std::string head;
  while (head.find(report_end) == std::string::npos && kolven::bench::take(s.console_fd(), head, 5000) > 0) {
  }
  const std::size_t at = head.find(report_end);
  if (at == std::string::npos) return {};
  check.arrived(head.substr(at));
  Figures f = measure(s, check, data.size(), [] {});
  s.type("\x1bx");
  s.wait_exit();
  return f;
}

Figures flood(const Options& o, const std::string& data) {
  TempDir locks;
  Pty line = Pty::open_new();
  Session s(Launch{o.kolven, {line.slave}, {"KOLVEN_LOCK_DIR=" + locks.path()}});
  if (!s.wait_for(report_end)) return {};
  kolven::bench::set_nonblocking(line.master.get());
  StreamCheck check;
  check.sent(data);
  std::size_t sent = 0;
  Figures f = measure(s, check, data.size(), [&] {
    if (sent < data.size()) sent += offer(line.master.get(), std::string_view(data).substr(sent, 65536));
  });
  s.type("\x1bx");
  s.wait_exit();
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  TempDir dir;
  const std::string trace = dir / "long.hex";
  // Text without line feeds, so that the screen shows each byte as it is.
  Text text(kolven::bench::printable(), false);
  const std::string data = text.next(o.bytes / row_bytes * row_bytes);
  {
    std::ofstream out(trace, std::ios::binary);
    for (std::size_t at = 0; at < data.size(); at += row_bytes) {
      out << kolven::testing::trace_row(0, '<', std::string_view(data).substr(at, row_bytes));
    }
  }
  std::array<std::vector<double>, 2> speed;
  std::array<std::vector<double>, 2> cpu;
  std::array<std::vector<double>, 2> rss;
  bool exact = true;
  for (int round = 0; round < o.rounds; ++round) {
    // Each round starts with the other one.
    for (int k = 0; k < 2; ++k) {
      const int which = (round + k) % 2;
      const Figures f = which == 0 ? replay(o, trace, data) : flood(o, data);
      speed[which].push_back(f.mib_per_s);
      cpu[which].push_back(f.cpu_per_mib);
      rss[which].push_back(static_cast<double>(f.peak_rss_kib));
      exact = exact && f.exact;
    }
  }
  std::printf("%zu MiB of data, a trace of %zu rows (%.0f MiB), median of %d rounds\n", data.size() >> 20U,
              data.size() / row_bytes, static_cast<double>(std::ifstream(trace, std::ios::ate).tellg()) / mib,
              o.rounds);
  std::printf("%-30s %14s %14s %8s\n", "", "replay:FILE", "pty flood", "ratio");
  std::printf("%-30s %10.2f MiB/s %10.2f MiB/s %7.2fx\n", "line -> screen throughput", median(speed[0]),
              median(speed[1]), median(speed[0]) / median(speed[1]));
  std::printf("%-30s %12.3f s %12.3f s %7.2fx\n", "CPU per MiB of it", median(cpu[0]), median(cpu[1]),
              median(cpu[0]) / median(cpu[1]));
  std::printf("%-30s %10.0f KiB %10.0f KiB %7.2fx\n", "peak RSS", median(rss[0]), median(rss[1]),
              median(rss[0]) / median(rss[1]));
  std::printf("%-30s %14s\n", "screens byte-exact", exact ? "all" : "NOT ALL");
  return exact ? 0 : 1;
}

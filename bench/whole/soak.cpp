// A long run both ways at full speed: the far end sends text as fast as the line takes
// it while keys are typed as fast as the console takes them. Every stream must arrive
// byte-exact with nothing lost (line to screen, keys to line, keys' echo on the
// screen), and the resident memory must not grow.
//
//   kolven_soak [--seconds N] [--kolven PATH]      (default 600 s)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "support/session.h"

namespace {

using kolven::bench::Clock;
using kolven::bench::drain;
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
constexpr std::size_t chunk_size = 4096;
constexpr double quiet_seconds = 10;  // after the senders stop, what has not come by then is lost

// Keys are lower-case letters and line text is none, so the screen's two sources can be
// told apart byte by byte.
std::string line_alphabet() {
  std::string s;
  for (char c = ' '; c <= '~'; ++c) {
    if (std::islower(static_cast<unsigned char>(c)) == 0) s.push_back(c);
  }
  return s;
}
bool is_key(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// A source that keeps `fd` as full as it will take; what it sends is expected in each
// of `checks`.
class Sender {
 public:
  Sender(int fd, Text text, std::vector<StreamCheck*> checks)
      : fd_(fd), text_(std::move(text)), checks_(std::move(checks)) {}
  void pump() {
    if (!sending_) return;
    if (pending_.empty()) pending_ = text_.next(chunk_size);
    const std::size_t n = offer(fd_, pending_);
    for (StreamCheck* c : checks_) c->sent(std::string_view(pending_).substr(0, n));
    pending_.erase(0, n);
  }
  void stop() { sending_ = false; }
  bool wants_room() const { return sending_; }

 private:
  int fd_;
  Text text_;
  std::vector<StreamCheck*> checks_;
  std::string pending_;
  bool sending_ = true;
};

struct Streams {
  StreamCheck line_to_screen{true};
  StreamCheck keys_to_line;
  StreamCheck echo;

  bool complete() const {
    return line_to_screen.missing_bytes() == 0 && keys_to_line.missing_bytes() == 0 && echo.missing_bytes() == 0;
  }
  bool exact() const { return line_to_screen.exact() && keys_to_line.exact() && echo.exact(); }
};

// Reads what is there on both ends; true if anything came.
bool collect(int screen, int line, Streams& s) {
  char buf[65536];
  bool any = false;
  for (ssize_t n; (n = read(screen, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) (is_key(buf[i]) ? s.echo : s.line_to_screen).arrived(buf[i]);
    any = true;
  }
  for (ssize_t n; (n = read(line, buf, sizeof buf)) > 0;) {
    s.keys_to_line.arrived(std::string_view(buf, static_cast<std::size_t>(n)));
    any = true;
  }
  return any;
}

void report(const char* name, const StreamCheck& c) {
  std::printf("%-16s sent %10zu  arrived %10zu  lost %zu (%zu gaps)  wrong %zu\n", name, c.sent_bytes(),
              c.arrived_bytes(), c.lost_bytes(), c.gaps(), c.wrong_bytes());
  if (!c.exact()) std::printf("  first fault %s\n", c.first_wrong().c_str());
}

struct Options {
  double seconds = 600;
  std::string kolven = KOLVEN_BINARY;
};

// The command line, or nothing when it is not understood.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool usage = argc % 2 == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") o.seconds = std::max(1.0, std::atof(argv[i + 1]));
    else if (a == "--kolven") o.kolven = argv[i + 1];
    else usage = true;
  }
  if (usage) return std::nullopt;
  return o;
}

// Resident memory at the run's marks, in KiB.
struct Memory {
  long start = -1;
  long warm = -1;  // once warmed up
  long end = -1;
  long peak = -1;
};

void note_progress(double t, const Streams& streams, const Proc& proc) {
  std::printf("%5.0f s: line -> screen %7.1f MiB, keys -> line %7.1f MiB, RSS %ld KiB\n", t,
              static_cast<double>(streams.line_to_screen.arrived_bytes()) / mib,
              static_cast<double>(streams.keys_to_line.arrived_bytes()) / mib, proc.rss_kib());
  std::fflush(stdout);
}

// Both senders at full speed for `seconds`, then on until every stream is complete or
// nothing came for quiet_seconds; the memory once warmed up. How long it ran.
double run_both_ways(int screen, int far, const Proc& proc, double seconds, double warm_up, Streams& streams,
                     Memory& memory) {
  Sender from_far(far, Text(line_alphabet(), true, 11), {&streams.line_to_screen});
  Sender keys(screen, Text("abcdefghijklmnopqrstuvwxyz", false, 5), {&streams.keys_to_line, &streams.echo});
  const double every = std::max(10.0, std::min(60.0, seconds / 10));
  double next_note = every;
  const auto t0 = Clock::now();
  auto last_byte = t0;
  bool stopped = false;
  while (!(stopped && (streams.complete() || seconds_since(last_byte) > quiet_seconds))) {
    const double t = seconds_since(t0);
    if (!stopped && t >= seconds) {
      from_far.stop();
      keys.stop();
      stopped = true;
    }
    if (memory.warm < 0 && t >= warm_up) memory.warm = proc.rss_kib();
    if (t >= next_note) {
      note_progress(t, streams, proc);
      next_note += every;
    }
    from_far.pump();
    keys.pump();
    if (collect(screen, far, streams)) last_byte = Clock::now();
    pollfd p[2] = {{screen, static_cast<short>(POLLIN | (keys.wants_room() ? POLLOUT : 0)), 0},
                   {far, static_cast<short>(POLLIN | (from_far.wants_room() ? POLLOUT : 0)), 0}};
    poll(p, 2, 100);
  }
  return seconds_since(t0);
}

// The figures, and whether the run passed.
bool summarize(const Streams& streams, const Memory& memory, double warm_up, double ran, int status) {
  std::printf("bytes (a line feed arrives on the screen as CR LF, two bytes):\n");
  report("line -> screen", streams.line_to_screen);
  report("keys -> line", streams.keys_to_line);
  report("keys' echo", streams.echo);
  std::printf("RSS: start %ld KiB, after %.0f s %ld KiB, end %ld KiB (peak %ld KiB); ran %.0f s; exit status %d\n",
              memory.start, warm_up, memory.warm, memory.end, memory.peak, ran, status);
  const bool grew = memory.end > memory.warm;
  const bool ok = streams.exact() && !grew && status == 0;
  std::printf("soak: %s\n", ok ? "nothing lost, byte-exact, RSS did not grow"
                               : (streams.exact() ? "RSS GREW OR BAD EXIT" : "BYTES LOST OR WRONG"));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: kolven_soak [--seconds N] [--kolven PATH]\n");
    return 2;
  }

  TempDir locks;
  Pty line = Pty::open_new();
  Session s(Launch{options->kolven, {}, {"KOLVEN_COM1=" + line.slave, "KOLVEN_LOCK_DIR=" + locks.path()}});
  const int screen = s.console_fd();
  const int far = line.master.get();
  kolven::bench::set_nonblocking(far);
  kolven::bench::set_nonblocking(screen);
  const Proc proc(s.pid());
  if (!kolven::bench::wait_ready(far, screen, '#')) {
    std::fprintf(stderr, "soak: kolven did not start: %s\n", s.errors().c_str());
    return 1;
  }
  drain(far, 100);
  Memory memory;
  memory.start = proc.rss_kib();
  std::printf("soak: %.0f s both ways at full speed; RSS at start %ld KiB\n", options->seconds, memory.start);
  std::fflush(stdout);

  Streams streams;
  const double warm_up = std::min(10.0, options->seconds / 6);
  const double ran = run_both_ways(screen, far, proc, options->seconds, warm_up, streams, memory);
  memory.end = proc.rss_kib();
  memory.peak = proc.peak_rss_kib();
  s.type("\x1bx");
  const int status = s.wait_exit(10);
  return summarize(streams, memory, warm_up, ran, status) ? 0 : 1;
}

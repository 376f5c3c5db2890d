// kolven beside picocom, each with its console on a pty and its line on a pty that this
// program holds. Rounds interleave the programs, each round in another order; each
// figure is the median of the rounds, printed for each with the ratio to picocom. With
// --against, an earlier build of kolven runs in the same rounds, and the table gives
// this build's figures over that one's too: on a shared host, only figures taken in one
// run, interleaved, compare. picocom runs twice a round: as it starts by default, and
// with its local echo (-c), which does the same work a key as kolven (the echo, then the
// byte on the line): the key -> line delay is judged against that one.
//
// Before the rounds, each program is run under callgrind (when valgrind is there) with
// a flood of two sizes and with two counts of bytes at the line's own pace, one at a
// time, and with two counts of keys typed one at a time, each awaited on the line: the
// difference of the two totals over the difference of the bytes is what a byte (or a
// key) costs in user instructions, a figure that the host's load does not move.
//
//   kolven_peers [--rounds N] [--kolven PATH] [--against PATH]... [--picocom PATH]
//                [--idle SECONDS] [--slow SECONDS] [--mib N] [--samples N]
//                [--instructions yes|no|only] [--profiles DIR] [--smaps DIR]
//
// --profiles DIR keeps each callgrind output there (PEER-flood|paced|keys-BYTES.out), so that
// bench/profile-diff can say which functions one more byte costs. --smaps DIR keeps each
// run's /proc/PID/smaps at its peak there (PEER-ROUND.smaps): where its resident pages are.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "probe.h"
#include "support/session.h"

namespace {

using kolven::bench::Clock;
using kolven::bench::drain;
using kolven::bench::micros;
using kolven::bench::offer;
using kolven::bench::Proc;
using kolven::bench::seconds_since;
using kolven::bench::StreamCheck;
using kolven::bench::take;
using kolven::bench::Text;
using kolven::testing::Launch;
using kolven::testing::Pty;
using kolven::testing::Session;
using kolven::testing::TempDir;

constexpr double mib = 1024.0 * 1024.0;
constexpr double line_bytes_per_second = 1440.0;  // 14400 bit/s, 10 bits a byte
constexpr char ready_mark = '#';

struct Options {
  int rounds = 3;
  std::string kolven = KOLVEN_BINARY;
  std::vector<std::string> against;  // earlier builds' binaries
  std::string picocom;
  double idle_seconds = 10;
  double slow_seconds = 10;
  std::size_t total_mib = 8;
  int samples = 1000;
  std::string instructions = "yes";  // callgrind's figures: yes, no, or only them
  std::string profiles;              // where callgrind's outputs are kept, when asked
  std::string smaps;                 // where each run's /proc/PID/smaps at its peak is kept, when asked
};

// How one program is started on a line and told to quit.
struct Peer {
  std::string name;
  std::string binary;
  bool is_kolven;     // else picocom
  bool echo = false;  // picocom with its local echo
};

bool lf_as_crlf(const Peer& peer) { return peer.is_kolven; }  // its screen shows a line feed as CR LF
std::string quit_keys(const Peer& peer) { return peer.is_kolven ? "\x1bx" : "\x01\x18"; }  // Alt+X; Ctrl+A Ctrl+X

// 14400 is no standard speed, but this picocom sets any speed, as kolven does.
Launch launch(const Peer& peer, const std::string& line, const TempDir& locks) {
  if (peer.is_kolven) return Launch{peer.binary, {}, {"KOLVEN_COM1=" + line, "KOLVEN_LOCK_DIR=" + locks.path()}};
  std::vector<std::string> args{"--baud", "14400", "--quiet"};
  if (peer.echo) args.emplace_back("--echo");
  args.push_back(line);
  return Launch{peer.binary, args, {}};
}

// The measured figures are doubles, even the memory size, so that one type of member pointer in
// Row can reach each of them.
struct Figures {
  double mib_per_second = 0;
  double cpu_per_mib = 0;
  double idle_wakeups_per_second = 0;
  double idle_cpu_percent = 0;
  double slow_cpu_percent = 0;
  double line_to_screen_us = 0;
  double key_to_line_us = 0;
  double peak_rss_kib = 0;
  bool exact = false;
};

// With an even count this is the upper of the two middle values: {1, 2, 3, 4} gives 3. No samples
// give NAN, which fails each comparison, so an aim that compares it comes out as MISSED.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits up to a second for at least one byte.
bool some(int fd, std::string& got) {
  // `got` must come in empty, or the loop ends at once and reports a byte that was there before.
  const auto t0 = Clock::now();
  while (got.empty() && seconds_since(t0) < 1.0) take(fd, got, 100);
  return !got.empty();
}

double line_to_screen(int line, int screen, int samples, StreamCheck& check) {
  std::vector<double> d;
  for (int i = 0; i < samples; ++i) {
    std::string got;
    const auto t0 = Clock::now();
    // offer() gives the count the line took, so a byte it refused is not expected on the screen.
    // The clock starts before the write, which therefore counts in the delay.
    check.sent(std::string_view("L", offer(line, "L")));
    // A byte that never shows ends the sampling. It stays recorded in `check` as sent but not
    // arrived, and the median covers the samples taken so far.
    if (!some(screen, got)) break;
    d.push_back(micros(Clock::now() - t0));
    check.arrived(got);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return median(d);
}

// The screen is read after each key too, for a program that echoes keys.
double key_to_line(Session& s, int line, int samples, StreamCheck& check) {
  // Here `check` follows the line side: what is typed is what the far end must receive. The screen
  // is emptied outside the timed span and its content is not compared.
  std::vector<double> d;
  for (int i = 0; i < samples; ++i) {
    std::string got;
    const auto t0 = Clock::now();
    s.type("k");
    check.sent("k");
    if (!some(line, got)) break;
    d.push_back(micros(Clock::now() - t0));
    check.arrived(got);
    drain(s.console_fd(), 1);
  }
  return median(d);
}

// Reads what has reached the screen until `check` has all it expects, or nothing came
// for `quiet_seconds`.
void finish(int screen, StreamCheck& check, double quiet_seconds = 5) {
  // The quiet time restarts with each arrival, so slow but steady output is read to its end
  // however long that takes.
  auto last = Clock::now();
  while (check.missing_bytes() > 0 && seconds_since(last) < quiet_seconds) {
    std::string got;
    if (take(screen, got, 100) > 0) {
      check.arrived(got);
      last = Clock::now();
    }
  }
}

// A line at its real speed: one byte every 1/1440 s. Returns the CPU used, % of a core.
double slow_line(const Proc& proc, int line, int screen, double seconds, StreamCheck& check) {
  Text text(kolven::bench::printable(), true, 7);
  const auto interval = std::chrono::duration<double>(1.0 / line_bytes_per_second);
  const double cpu0 = proc.cpu_seconds();
  const auto t0 = Clock::now();
  for (long i = 0;; ++i) {
    // Each due time is counted from t0, not from the byte before, so late wake-ups do not add up:
    // byte 1440 is due at 1 s whatever came earlier. After a delay the due times lie in the past,
    // and bytes go out without waiting until the schedule is met again.
    const auto due = t0 + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i));
    if (seconds_since(t0) >= seconds) break;
    for (;;) {
      const auto left = due - Clock::now();
      if (left <= Clock::duration::zero()) break;
      // The screen is read during the wait, so the program's output does not pile up in the
      // pseudo-terminal and hold it back.
      pollfd p{screen, POLLIN, 0};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // The gap between bytes is about 694 us, less than the 1 ms step of poll(), hence ppoll()
      // with its nanosecond timeout.
      const timespec wait{ns / 1'000'000'000, ns % 1'000'000'000};
      if (ppoll(&p, 1, &wait, nullptr) > 0) {
        std::string got;
        take(screen, got, 0);
        check.arrived(got);
      }
    }
    const std::string byte = text.next(1);
    check.sent(byte.substr(0, offer(line, byte)));
  }
  // CPU and elapsed time are both taken before finish(), whose quiet wait of up to 5 s would
  // otherwise dilute the percentage.
  const double used = proc.cpu_seconds() - cpu0;
  const double elapsed = seconds_since(t0);
  finish(screen, check);
  return used / elapsed * 100.0;
}

// `total` bytes from the far end as fast as the line takes them. Gives MiB/s and the
// CPU seconds per MiB.
std::pair<double, double> flood(const Proc& proc, int line, int screen, std::size_t total, StreamCheck& check) {
  Text text(kolven::bench::printable(), true, 3);
  std::string chunk;
  std::size_t offered = 0;
  const double cpu0 = proc.cpu_seconds();
  const auto t0 = Clock::now();
  auto last = t0;
  // Five seconds without screen output end the flood, so lost bytes cannot hang it.
  while (seconds_since(last) < 5.0) {
    // A new chunk is made once the last one is wholly taken, and the final one is cut so that the
    // sum is exactly `total`.
    if (chunk.empty() && offered < total) chunk = text.next(std::min<std::size_t>(4096, total - offered));
    if (!chunk.empty()) {
      const std::size_t n = offer(line, chunk);
      // The view points into `chunk`, so the bytes must be recorded before erase() moves the
      // remainder to the front.
      check.sent(std::string_view(chunk).substr(0, n));
      chunk.erase(0, n);
      offered += n;
    }
    // With nothing left to send, the line's event mask is 0. Asking for POLLOUT then would make
    // poll() return at once on a writable line and turn the wait into a busy loop.
    pollfd p[2] = {{screen, POLLIN, 0}, {line, static_cast<short>(chunk.empty() ? 0 : POLLOUT), 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      std::string got;
      take(screen, got, 0);
      check.arrived(got);
      last = Clock::now();
      // Both tests are needed: the screen can catch up with what was sent so far while more is
      // still to be offered.
      if (offered == total && check.missing_bytes() == 0) break;
    }
  }
  // Time stops at the last arrival, so the silent 5 s after a loss do not lower the throughput.
  // The CPU reading is taken after the loop and includes whatever was used in that tail.
  const double elapsed = std::chrono::duration<double>(last - t0).count();
  const double used = proc.cpu_seconds() - cpu0;
  const double mebibytes = static_cast<double>(offered) / mib;
  return {mebibytes / elapsed, used / mebibytes};
}

// The instructions a received byte, in a flood and at the line's own pace, and a key
// typed, echoed and sent (callgrind).
struct Instructions {
  double flood = NAN;
  double paced = NAN;
  double key = NAN;
};

// What a counted run is given: a flood of line bytes, line bytes one at a time, or keys
// one at a time.
enum class Given { flood, paced, keys };

// Bytes of the two runs whose difference is counted.
constexpr std::size_t flood_small = 200'000;
constexpr std::size_t flood_large = 600'000;
constexpr std::size_t paced_small = 500;
constexpr std::size_t paced_large = 2'000;
constexpr std::size_t keys_small = 300;
constexpr std::size_t keys_large = 1'200;
// At the line's own pace: each byte waited for on the screen, the next sent this much
// later, so that the program has gone back to its wait.
constexpr auto paced_gap = std::chrono::milliseconds(2);
// A program under callgrind runs some 50 times slower.
constexpr double counted_seconds = 120;

// `count` bytes one at a time, each waited for on the screen.
bool one_at_a_time(int line, int screen, std::size_t count, StreamCheck& check) {
  Text text(kolven::bench::printable(), true, 5);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string byte = text.next(1);
    check.sent(byte.substr(0, offer(line, byte)));
    const auto t0 = Clock::now();
    while (check.missing_bytes() > 0 && seconds_since(t0) < counted_seconds) {
      std::string got;
      if (take(screen, got, 100) > 0) check.arrived(got);
    }
    if (check.missing_bytes() > 0) return false;
    std::this_thread::sleep_for(paced_gap);
  }
  return true;
}

// `count` keys typed one at a time, each waited for on the line, what the screen shows
// of it (an echo) read before the next.
bool keys_one_at_a_time(Session& s, int line, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    s.type("k");
    std::string got;
    const auto t0 = Clock::now();
    while (got.empty() && seconds_since(t0) < counted_seconds) take(line, got, 100);
    if (got != "k") return false;
    std::this_thread::sleep_for(paced_gap);
    drain(s.console_fd(), 0);
  }
  return true;
}

// callgrind's count of every user instruction of the run it wrote to `path`.
std::optional<double> total_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) return std::atof(line.c_str() + 8);
  }
  return std::nullopt;
}

// One run of `peer` under callgrind given `bytes`: line bytes in a flood or one at a
// time, or keys one at a time.
std::optional<double> counted_run(const Peer& peer, const std::string& valgrind, std::size_t bytes, Given given,
                                  const std::string& profiles) {
  const std::string callgrind_control = valgrind.substr(0, valgrind.rfind('/') + 1) + "callgrind_control";
  TempDir dir;
  Pty line = Pty::open_new();
  if (line.slave.empty()) return std::nullopt;
  Launch l = launch(peer, line.slave, dir);
  const std::string out = dir / "callgrind.out";
  // Counted from the first byte on: the start-up (which scans /proc, as large as the
  // host's process list) would make the two runs differ by more than their bytes.
  std::vector<std::string> args{"--tool=callgrind", "-q", "--instr-atstart=no", "--callgrind-out-file=" + out,
                                l.program};
  args.insert(args.end(), l.args.begin(), l.args.end());
  l.program = valgrind;
  l.args = args;
  Session s(l);
  const int screen = s.console_fd();
  kolven::bench::set_nonblocking(line.master.get());
  kolven::bench::set_nonblocking(screen);
  if (!kolven::bench::wait_ready(line.master.get(), screen, ready_mark, counted_seconds)) {
    std::fprintf(stderr, "peers: %s did not start under callgrind: %s\n", peer.name.c_str(), s.errors().c_str());
    return std::nullopt;
  }
  drain(screen, 300);
  drain(line.master.get(), 100);
  const std::string on = callgrind_control + " -i on " + std::to_string(s.pid()) + " >/dev/null 2>&1";
  if (std::system(on.c_str()) != 0) {
    std::fprintf(stderr, "peers: %s: callgrind_control could not start the count\n", peer.name.c_str());
    return std::nullopt;
  }
  StreamCheck check(lf_as_crlf(peer));
  bool exact = false;
  if (given == Given::paced) {
    exact = one_at_a_time(line.master.get(), screen, bytes, check);
  } else if (given == Given::keys) {
    exact = keys_one_at_a_time(s, line.master.get(), bytes);
  } else {
    (void)flood(Proc(s.pid()), line.master.get(), screen, bytes, check);
    exact = check.exact() && check.sent_bytes() == bytes;
  }
  s.type(quit_keys(peer));
  if (!exact || s.wait_exit(counted_seconds) < 0) {
    std::fprintf(stderr, "peers: %s under callgrind: %s\n", peer.name.c_str(),
                 exact ? "did not quit" : "the bytes did not all arrive");
    return std::nullopt;
  }
  if (!profiles.empty()) {
    std::string name = peer.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    const char* kind = given == Given::paced ? "-paced-" : given == Given::keys ? "-keys-" : "-flood-";
    const std::string kept = profiles + "/" + name + kind + std::to_string(bytes) + ".out";
    std::filesystem::copy_file(out, kept, std::filesystem::copy_options::overwrite_existing);
  }
  return total_in(out);
}

// What one more byte costs: the difference of two runs.
double per_byte(const Peer& peer, const std::string& valgrind, std::size_t small, std::size_t large, Given given,
                const std::string& profiles) {
  const std::optional<double> a = counted_run(peer, valgrind, small, given, profiles);
  const std::optional<double> b = counted_run(peer, valgrind, large, given, profiles);
  if (!a || !b) return NAN;
  return (*b - *a) / static_cast<double>(large - small);
}

Instructions count_instructions(const Peer& peer, const std::string& valgrind, const std::string& profiles) {
  Instructions i;
  i.flood = per_byte(peer, valgrind, flood_small, flood_large, Given::flood, profiles);
  i.paced = per_byte(peer, valgrind, paced_small, paced_large, Given::paced, profiles);
  i.key = per_byte(peer, valgrind, keys_small, keys_large, Given::keys, profiles);
  std::printf("callgrind %-10s %7.0f instructions a byte in a flood, %7.0f at the line's pace, %7.0f a key\n",
              peer.name.c_str(), i.flood, i.paced, i.key);
  std::fflush(stdout);
  return i;
}

// The mappings of a process at its peak, for where its pages go (smaps' size reads 0: streamed).
void keep_smaps(pid_t pid, const std::string& to) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ofstream out(to);
  out << in.rdbuf();
}

std::optional<Figures> run(const Peer& peer, const Options& o, const std::string& smaps_to) {
  TempDir locks;
  Pty line = Pty::open_new();
  if (line.slave.empty()) {
    std::fprintf(stderr, "peers: cannot make a pseudo-terminal for the line\n");
    return std::nullopt;
  }
  Session s(launch(peer, line.slave, locks));
  const int screen = s.console_fd();
  kolven::bench::set_nonblocking(line.master.get());
  kolven::bench::set_nonblocking(screen);
  const Proc proc(s.pid());
  if (!kolven::bench::wait_ready(line.master.get(), screen, ready_mark)) {
    std::fprintf(stderr, "peers: %s did not start: %s\n", peer.name.c_str(), s.errors().c_str());
    return std::nullopt;
  }

  Figures f;
  drain(screen, 1000);
  drain(line.master.get(), 100);  // the line's own echo of a mark sent before the program set it raw
  const double cpu0 = proc.cpu_seconds();
  const long woken0 = proc.wakeups();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_seconds));
  f.idle_cpu_percent = (proc.cpu_seconds() - cpu0) / o.idle_seconds * 100.0;
  f.idle_wakeups_per_second = static_cast<double>(proc.wakeups() - woken0) / o.idle_seconds;

  StreamCheck delays_in(lf_as_crlf(peer));
  StreamCheck delays_out;
  StreamCheck slow(lf_as_crlf(peer));
  StreamCheck fast(lf_as_crlf(peer));
  f.line_to_screen_us = line_to_screen(line.master.get(), screen, o.samples, delays_in);
  f.key_to_line_us = key_to_line(s, line.master.get(), o.samples, delays_out);
  drain(screen, 200);
  f.slow_cpu_percent = slow_line(proc, line.master.get(), screen, o.slow_seconds, slow);
  std::tie(f.mib_per_second, f.cpu_per_mib) = flood(proc, line.master.get(), screen, o.total_mib << 20, fast);
  f.peak_rss_kib = static_cast<double>(proc.peak_rss_kib());
  if (!smaps_to.empty()) keep_smaps(s.pid(), smaps_to);
  f.exact = delays_in.exact() && delays_out.exact() && slow.exact() && fast.exact() &&
            fast.sent_bytes() == o.total_mib << 20;
  if (!f.exact) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "peers: %s: streams not byte-exact (wrong/lost: delays in %zu/%zu, out %zu/%zu, "
                 "1440 B/s %zu/%zu, flood %zu/%zu)\n",
                 peer.name.c_str(), delays_in.wrong_bytes(), delays_in.lost_bytes(), delays_out.wrong_bytes(),
                 delays_out.lost_bytes(), slow.wrong_bytes(), slow.lost_bytes(), fast.wrong_bytes(), fast.lost_bytes());
  }

  s.type(quit_keys(peer));
  if (s.wait_exit(5) < 0) std::fprintf(stderr, "peers: %s did not quit on its quit keys\n", peer.name.c_str());
  return f;
}

void print_run(int round, const Peer& peer, const Figures& f) {
  std::printf(
      "round %d %-10s %6.2f MiB/s %6.3f s/MiB | idle %5.2f wakeups/s %5.3f %% | 1440 B/s %5.3f %% | "
      "delay in %4.0f us out %4.0f us | peak %5.0f KiB | %s\n",
      round, peer.name.c_str(), f.mib_per_second, f.cpu_per_mib, f.idle_wakeups_per_second, f.idle_cpu_percent,
      f.slow_cpu_percent, f.line_to_screen_us, f.key_to_line_us, f.peak_rss_kib,
      f.exact ? "byte-exact" : "NOT BYTE-EXACT");
  std::fflush(stdout);
}

struct Row {
  const char* figure;
  double Figures::*field;
  const char* unit;
  const char* format;
  const char* aim;
  // Whether kolven meets the aim, given its median and picocom's.
  bool (*met)(double kolven, double picocom);
  bool higher_is_better;
  bool against_echo = false;  // judged beside picocom with its echo, which does the same work
};

std::string number(const char* format, double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return std::string(buf) + " " + unit;
}

std::string ratio(double a, double b) {
  if (!(b > 0) || std::isnan(a)) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

bool ratio_at_least_1_2(double k, double p) { return k >= 1.2 * p; }
bool ratio_at_most_0_8(double k, double p) { return k <= 0.8 * p; }
bool ratio_at_most_one(double k, double p) { return k <= p; }
bool no_wakeups(double k, double /*p*/) { return k == 0.0; }
bool within_2_5_mib(double k, double /*p*/) { return k <= 2560.0; }
bool no_aim(double /*k*/, double /*p*/) { return true; }

const Row rows[] = {
    {"line -> screen throughput", &Figures::mib_per_second, "MiB/s", "%.2f", ">= 1.2x", ratio_at_least_1_2, true},
    {"CPU per MiB of it", &Figures::cpu_per_mib, "s", "%.3f", "<= 0.8x", ratio_at_most_0_8, false},
    {"idle wakeups", &Figures::idle_wakeups_per_second, "/s", "%.2f", "0 /s", no_wakeups, false},
    {"idle CPU", &Figures::idle_cpu_percent, "%", "%.3f", "-", no_aim, false},
    {"CPU at 1440 B/s", &Figures::slow_cpu_percent, "%", "%.3f", "<= 1.0x", ratio_at_most_one, false},
    {"line -> screen delay, median", &Figures::line_to_screen_us, "us", "%.0f", "<= 1.0x", ratio_at_most_one, false},
    {"key -> line delay, median", &Figures::key_to_line_us, "us", "%.0f", "<= 1.0x -c", ratio_at_most_one, false, true},
    {"peak RSS", &Figures::peak_rss_kib, "KiB", "%.0f", "<= 2560 KiB", within_2_5_mib, false},
};

// Each figure has its own median, so one column of the table can mix values from different rounds.
double median_of(const std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  v.reserve(runs.size());
  for (const Figures& f : runs) v.push_back(f.*field);
  return median(v);
}

// One column per program (this build first, then the earlier builds, then picocom and
// picocom with echo), then each build's ratio to picocom, this build's to picocom with
// echo and to each earlier one; whether this build meets the aim (and is no worse than
// every earlier build).
void print_table(const std::vector<Peer>& peers, const std::vector<std::vector<Figures>>& runs) {
  const std::size_t echo = peers.size() - 1;
  const std::size_t picocom = echo - 1;
  std::printf("\n%-30s", "figure (median of rounds)");
  for (const Peer& p : peers) std::printf(" %14s", p.name.c_str());
  for (std::size_t i = 0; i < picocom; ++i) std::printf(" %10s", (peers[i].name + "/pc").c_str());
  std::printf(" %10s", "now/pc -c");
  for (std::size_t i = 1; i < picocom; ++i) std::printf(" %10s", ("now/" + peers[i].name).c_str());
  std::printf("  %-12s\n", "aim");
  for (const Row& r : rows) {
    std::vector<double> m;
    m.reserve(runs.size());
    for (const auto& f : runs) m.push_back(median_of(f, r.field));
    std::printf("%-30s", r.figure);
    for (const double v : m) std::printf(" %14s", number(r.format, v, r.unit).c_str());
    for (std::size_t i = 0; i < picocom; ++i) std::printf(" %10s", ratio(m[i], m[picocom]).c_str());
    std::printf(" %10s", ratio(m[0], m[echo]).c_str());
    bool no_worse = true;
    for (std::size_t i = 1; i < picocom; ++i) {
      std::printf(" %10s", ratio(m[0], m[i]).c_str());
      no_worse = no_worse && (r.higher_is_better ? m[0] >= m[i] : m[0] <= m[i]);
    }
    const bool met = r.met(m[0], m[r.against_echo ? echo : picocom]);
    std::printf("  %-12s %s%s\n", r.aim, met ? "met" : "MISSED", no_worse ? "" : ", worse than an earlier build");
  }
  std::printf("%-30s", "streams byte-exact");
  for (const auto& f : runs) {
    const auto exact = std::count_if(f.begin(), f.end(), [](const Figures& x) { return x.exact; });
    std::printf(" %9td of %zu", exact, f.size());
  }
  std::printf("\n");
}

void print_instructions(const std::vector<Peer>& peers, const std::vector<Instructions>& counted) {
  if (counted.empty()) return;
  const std::size_t picocom = peers.size() - 2;
  const struct {
    const char* figure;
    double Instructions::*field;
    double aim;
  } lines[] = {
      {"instructions a byte, flood", &Instructions::flood, 350},
      {"instructions a byte, paced", &Instructions::paced, 1000},
      {"instructions a key", &Instructions::key, NAN},
  };
  for (const auto& r : lines) {
    std::printf("%-30s", r.figure);
    for (const Instructions& i : counted) std::printf(" %14.0f", i.*r.field);
    // The same ratio columns as the table above.
    for (std::size_t p = 0; p < picocom; ++p)
      std::printf(" %10s", ratio(counted[p].*r.field, counted[picocom].*r.field).c_str());
    std::printf(" %10s", ratio(counted[0].*r.field, counted[picocom + 1].*r.field).c_str());
    for (std::size_t p = 1; p < picocom; ++p)
      std::printf(" %10s", ratio(counted[0].*r.field, counted[p].*r.field).c_str());
    const double now = counted[0].*r.field;
    if (std::isnan(r.aim)) {
      std::printf("\n");  // no aim of its own: the key's delay is judged in the table above
    } else {
      std::printf("  <= %-9.0f %s\n", r.aim, now <= r.aim ? "met" : "MISSED");
    }
  }
}

// The first `name` on PATH that can be run.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // Without a further colon, find() gives npos and the minimum turns it into the end of the
    // string. For "/usr/bin:/bin" the entries end at 8 and 13, then `start` becomes 14 and the
    // loop stops.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--rounds") o.rounds = std::max(1, std::atoi(v));
    else if (a == "--kolven") o.kolven = v;
    else if (a == "--against") o.against.emplace_back(v);
    else if (a == "--picocom") o.picocom = v;
    else if (a == "--idle") o.idle_seconds = std::max(1.0, std::atof(v));
    else if (a == "--slow") o.slow_seconds = std::max(1.0, std::atof(v));
    else if (a == "--mib") o.total_mib = static_cast<std::size_t>(std::max(1, std::atoi(v)));
    else if (a == "--samples") o.samples = std::max(1, std::atoi(v));
    else if (a == "--instructions" && (std::string(v) == "yes" || std::string(v) == "no" || std::string(v) == "only"))
      o.instructions = v;
    else if (a == "--profiles") o.profiles = v;
    else if (a == "--smaps") o.smaps = v;
    else return false;
  }
  return true;
}

// A build directory (DIR/app/kolven) or a checkout built by bench/peers
// (DIR/build/bench/app/kolven), else PATH itself.
std::string kolven_in(const std::string& path) {
  for (const char* below : {"/app/kolven", "/build/bench/app/kolven", "/build/release/app/kolven"}) {
    std::string candidate = path + below;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return path;
}

// A short name for an earlier build: its directory's last part.
std::string name_of(const std::string& path, std::size_t index) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name.size() > 14) name = "before" + std::to_string(index + 1);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: kolven_peers [--rounds N] [--kolven PATH] [--against PATH]... [--picocom PATH] "
                 "[--idle SECONDS] [--slow SECONDS] [--mib N] [--samples N] "
                 "[--instructions yes|no|only] [--profiles DIR] [--smaps DIR]\n");
    return 2;
  }
  if (o.picocom.empty()) o.picocom = on_path("picocom");
  if (o.picocom.empty() || access(o.picocom.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "peers: picocom not found (apt-get install picocom)\n");
    return 2;
  }
  std::vector<Peer> peers{{"now", o.kolven, true}};
  for (std::size_t i = 0; i < o.against.size(); ++i) {
    const std::string binary = kolven_in(o.against[i]);
    if (access(binary.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "peers: %s: no kolven there (a build directory, a built checkout or the binary)\n",
                   o.against[i].c_str());
      return 2;
    }
    peers.push_back({name_of(o.against[i], i), binary, true});
  }
  peers.push_back({"picocom", o.picocom, false});
  peers.push_back({"picocom -c", o.picocom, false, true});
  for (const Peer& p : peers) std::printf("%-10s %s\n", p.name.c_str(), p.binary.c_str());
  std::vector<Instructions> counted;
  if (o.instructions != "no") {
    const std::string valgrind = on_path("valgrind");
    if (valgrind.empty()) std::printf("valgrind not found: no instructions a byte (apt-get install valgrind)\n");
    for (const Peer& p : peers) {
      if (!valgrind.empty()) counted.push_back(count_instructions(p, valgrind, o.profiles));
    }
    if (o.instructions == "only") {
      print_instructions(peers, counted);
      return 0;
    }
  }
  std::printf("%d rounds; each: idle %.0f s, %d delay samples each way, %.0f s at 1440 B/s, %zu MiB flood\n\n",
              o.rounds, o.idle_seconds, o.samples, o.slow_seconds, o.total_mib);
  std::vector<std::vector<Figures>> runs(peers.size());
  bool exact = true;
  for (int round = 0; round < o.rounds; ++round) {
    // Each round starts with another program, and every other round goes backwards.
    for (std::size_t turn = 0; turn < peers.size(); ++turn) {
      const std::size_t shifted = (turn + static_cast<std::size_t>(round)) % peers.size();
      const std::size_t i = round % 2 == 0 ? shifted : peers.size() - 1 - shifted;
      std::string smaps_to;
      if (!o.smaps.empty()) {
        std::string name = peers[i].name;
        std::replace(name.begin(), name.end(), ' ', '_');
        smaps_to = o.smaps + "/" + name + "-" + std::to_string(round + 1) + ".smaps";
      }
      const std::optional<Figures> f = run(peers[i], o, smaps_to);
      if (!f) return 1;
      print_run(round + 1, peers[i], *f);
      runs[i].push_back(*f);
      exact = exact && f->exact;
    }
  }
  print_table(peers, runs);
  print_instructions(peers, counted);
  return exact ? 0 : 1;
}

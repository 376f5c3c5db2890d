// Cost of the console's key test: the CPU share of an idle kbhit() loop over 5 s, and the
// delay from a key written into a pseudo-terminal to kbhit() reporting it. Both run in a
// child that has the pseudo-terminal as its console and the process start-up of kolven.
// Then the key decoder's throughput, with Google Benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/include/console.h"
#include "platform/host/console/keys.h"
#include "platform/host/process/process.h"

namespace {

constexpr auto idle_run = std::chrono::seconds(5);
constexpr int latency_samples = 400;

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: console on the pseudo-terminal, then the idle loop, then one timestamp per
// key as kbhit() reports it.
[[noreturn]] void child(const char* slave, int report) {
  setsid();
  const int tty = open(slave, O_RDWR);
  if (tty < 0) _exit(126);
  ioctl(tty, TIOCSCTTY, 0);
  dup2(tty, STDIN_FILENO);
  dup2(tty, STDOUT_FILENO);
  host::keep_standard_descriptors_open();
  host::register_exit_step(nullptr);
  host::install_signal_handlers();
  host::set_console_modes(std::nullopt);

  // Idle until the parent types a key after idle_run.
  const double cpu_before = cpu_seconds();
  long calls = 0;
  while (kbhit() == 0) ++calls;
  (void)getch();
  const double idle_cpu = cpu_seconds() - cpu_before;
  write_all(report, &idle_cpu, sizeof idle_cpu);
  write_all(report, &calls, sizeof calls);

  for (int i = 0; i < latency_samples; ++i) {
    while (kbhit() == 0) {
    }
    const std::int64_t seen = monotonic_ns();
    (void)getch();
    write_all(report, &seen, sizeof seen);
  }
  // The same keys met by a bare poll() and read() on the raw terminal: the
  // pseudo-terminal's own delay, for comparison.
  for (int i = 0; i < latency_samples; ++i) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (poll(&p, 1, -1) <= 0) {
    }
    const std::int64_t seen = monotonic_ns();
    char key = 0;
    if (read(STDIN_FILENO, &key, 1) != 1) _exit(1);
    write_all(report, &seen, sizeof seen);
  }
  _exit(0);
}

// Delays in microseconds from a key written into `master` to the child's timestamp.
bool key_delays(int master, int report, std::vector<double>& delays_us) {
  for (int i = 0; i < latency_samples; ++i) {
    // A pause of 0-30 ms: the key finds the child busy in its loop or deep in its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 30'000));
    const std::int64_t sent = monotonic_ns();
    if (!write_all(master, "k", 1)) return false;
    std::int64_t seen = 0;
    if (!read_all(report, &seen, sizeof seen)) return false;
    delays_us.push_back(static_cast<double>(seen - sent) / 1000.0);
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

int measure_under_pty() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("bench_console: pseudo-terminal");
    return 1;
  }
  const std::string slave = ptsname(master);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) child(slave.c_str(), report[1]);
  close(report[1]);

  std::this_thread::sleep_for(idle_run);
  if (!write_all(master, "x", 1)) return 1;
  double idle_cpu = 0;
  long calls = 0;
  if (!read_all(report[0], &idle_cpu, sizeof idle_cpu) || !read_all(report[0], &calls, sizeof calls)) return 1;
  const double seconds = std::chrono::duration<double>(idle_run).count();
  std::printf("idle kbhit() loop: %.3f%% of one core over %.0f s (%ld calls, %.1f per second)\n",
              idle_cpu / seconds * 100.0, seconds, calls, static_cast<double>(calls) / seconds);

  std::srand(1);
  std::vector<double> delays_us;
  std::vector<double> bare_us;
  if (!key_delays(master, report[0], delays_us) || !key_delays(master, report[0], bare_us)) return 1;
  const auto show = [](const char* what, const std::vector<double>& v) {
    std::printf("%s: median %.1f us, p99 %.1f us, max %.1f us (%d keys)\n", what, percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0), latency_samples);
  };
  show("key written to kbhit() reporting it", delays_us);
  show("the same with a bare poll() and read()", bare_us);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  close(report[0]);
  return 0;
}

void BM_DecodeTypingWithKeys(benchmark::State& state) {
  const std::string input = "hello, world\r\x1bOP\x1b[1;5A\x1bx\x7f\x1b[15~";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  host::keys::Decoder decoder;
  const host::Time now{};
  for (auto _ : state) {
    decoder.feed(bytes, now);
    while (decoder.has_key()) benchmark::DoNotOptimize(decoder.take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DecodeTypingWithKeys);

}  // namespace

int main(int argc, char** argv) {
  if (const int failed = measure_under_pty(); failed != 0) return failed;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

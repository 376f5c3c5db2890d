// A small program with the process start-up of kolven, run by the console tests as the
// session of a pseudo-terminal. What it does is chosen by its first argument:
//   keys N [query]  (optionally asks the cursor position first) prints the next N key
//                   bytes from getch() in hex
//   order           printf and cout mixed, then returns
//   exit STATUS     atexit A then B, buffered output, exit(STATUS)
//   wait            an exit handler, then a key-test loop until a signal ends it
//   pipe            an exit handler, then prints and tests keys until SIGPIPE ends it
//   idle            tests keys until an alarm after 2 s ends it, then prints the keys
//                   seen and the CPU time used
//   fault           waits for a key, prints a line that the console defers, then raises
//                   SIGSEGV
//   masked          with interrupts disabled, SIGINT as Ctrl+C gives it and every kind
//                   of delivery point but the key test, then "between", enable(),
//                   "after"
// With PROBE_SIGNAL_AT_RAW=N in the environment, signal N is raised the moment the
// terminal is first made raw, as if it came in the first instants of a run.
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "platform/dos/include/console.h"
#include "platform/dos/include/pcio.h"

namespace {

void say(int fd, const char* text) {
  const ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;
}

int next_key() {
  while (kbhit() == 0) {
  }
  return getch();
}

int keys(int count, bool query) {
  if (query) {
    std::printf("\x1b[6n");
    std::fflush(stdout);
  }
  std::printf("ready\n");
  for (int i = 0; i < count; ++i) {
    std::printf("%02x ", next_key());
    std::fflush(stdout);
  }
  return 0;
}

int order() {
  std::printf("report line 1\n");
  std::printf("report line 2\n");
  std::cout << 'c' << std::flush;
  std::printf("a");
  std::cout << "b";
  std::printf("c\n");
  std::cout << '\n' << std::flush;
  std::cout << '\r' << std::flush;
  std::cout << "tail" << std::endl;
  std::printf("at exit");
  return 0;
}

[[noreturn]] void exit_with(int status) {
  std::atexit([] { say(STDOUT_FILENO, "A"); });
  std::atexit([] { say(STDOUT_FILENO, "B"); });
  std::printf("buffered\n then");
  std::exit(status);
}

void note_exit_handler() {
  std::atexit([] { say(STDERR_FILENO, "exit handler ran\n"); });
}

[[noreturn]] void wait_for_signal() {
  note_exit_handler();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (kbhit() != 0) (void)getch();
  }
}

[[noreturn]] void print_into_pipe() {
  note_exit_handler();
  say(STDERR_FILENO, "ready\n");
  for (;;) {
    std::printf("line\n");
    (void)kbhit();
  }
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double idle_cpu_before = 0;
int idle_keys = 0;

void report_idle() {
  std::printf("keys=%d cpu_ms=%d\n", idle_keys, static_cast<int>((cpu_seconds() - idle_cpu_before) * 1000));
}

// The alarm ends the loop as any ending signal does, through exit: the report is an
// exit handler.
int idle() {
  idle_cpu_before = cpu_seconds();
  std::atexit(report_idle);
  alarm(2);
  for (;;) {
    if (kbhit() != 0) {
      (void)getch();
      ++idle_keys;
    }
  }
}

int fault() {
  std::printf("ready\n");
  std::fflush(stdout);
  (void)next_key();
  std::printf("deferred\n");
  std::raise(SIGSEGV);
  return 0;
}

// Ctrl+C between disable() and enable(): a port access, time() and the output are not
// where it takes effect; enable() is.
[[noreturn]] void masked() {
  note_exit_handler();
  (void)disable();
  std::raise(SIGINT);
  constexpr unsigned short com1_lsr = 0x3FD;
  constexpr unsigned short scratch = 0x3FF;
  for (int i = 0; i < 1000; ++i) {
    (void)inportb(com1_lsr);
    outportb(scratch, 0);
    (void)std::time(nullptr);
  }
  std::printf("between\n");
  std::fflush(stdout);
  (void)disable();  // the pairs do not nest: still disabled
  (void)enable();
  std::printf("after\n");
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

// The link wraps tcsetattr for this probe only (see CMakeLists.txt).
extern "C" {
int __real_tcsetattr(int fd, int actions, const termios* settings);  // NOLINT(bugprone-reserved-identifier)

int __wrap_tcsetattr(int fd, int actions, const termios* settings) {  // NOLINT(bugprone-reserved-identifier)
  const int result = __real_tcsetattr(fd, actions, settings);
  static bool raised = false;
  if (raised || (settings->c_lflag & ICANON) != 0) return result;
  raised = true;
  if (const char* number = std::getenv("PROBE_SIGNAL_AT_RAW")) std::raise(std::atoi(number));
  return result;
}
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int number = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "keys") return keys(number, argc > 3 && std::string(argv[3]) == "query");
  if (mode == "order") return order();
  if (mode == "exit") exit_with(number);
  if (mode == "wait") wait_for_signal();
  if (mode == "pipe") print_into_pipe();
  if (mode == "idle") return idle();
  if (mode == "fault") return fault();
  if (mode == "masked") masked();
  std::fprintf(stderr, "console_probe: unknown mode '%s'\n", mode.c_str());
  return 2;
}

#include "platform/host/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/console_mode.h"
#include "platform/pc/immortal.h"
#include "platform/host/terminal_queries.h"
#include "platform/host/text_output.h"
#include "platform/pc/board.h"

namespace host {

namespace {

struct ProcessConsole {
  TerminalQueries queries;
  ConsoleModes modes;
  Keyboard keyboard{STDIN_FILENO, InputMode::poll_first, &queries};
};

ProcessConsole& console() {
  static pc::Immortal<ProcessConsole> instance;
  return instance.get();
}

// Signals that end the process through exit(), acted on in the main flow at the next
// delivery point, so that the system's exit handlers put the line back.
struct EndingSignal {
  int number;
  const char* name;
  const char* what;
  int status;
};
constexpr std::array<EndingSignal, 5> ending_signals = {{
    {SIGINT, "SIGINT", "interrupted", -1},
    {SIGQUIT, "SIGQUIT", "interrupted", -1},  // Ctrl+\ stands for Ctrl+Break
    {SIGTERM, "SIGTERM", "terminated", 128 + SIGTERM},
    {SIGHUP, "SIGHUP", "hung up", 128 + SIGHUP},
    {SIGPIPE, "SIGPIPE", "output closed", 128 + SIGPIPE},
}};

// Processor exceptions: nothing of the process can be trusted any more, so only the
// terminal is put back, with async-signal-safe calls.
struct Fault {
  int number;
  const char* message;
};
constexpr std::array<Fault, 4> faults = {{
    {SIGSEGV, "kolven: processor exception (SIGSEGV)\n"},
    {SIGBUS, "kolven: processor exception (SIGBUS)\n"},
    {SIGFPE, "kolven: processor exception (SIGFPE)\n"},
    {SIGILL, "kolven: processor exception (SIGILL)\n"},
}};
constexpr int fault_status = 255;

// Set by the signal handlers (besides the signal noted); the board's delivery hook
// acts on it in the main flow.
volatile std::sig_atomic_t attention = 0;
volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t continued = 0;
bool ending = false;

void note_signal(int number) {
  if (noted_signal == 0) noted_signal = number;
  attention = 1;
}

void note_continued(int /*number*/) {
  continued = 1;
  attention = 1;
}

const EndingSignal* ending_signal(int number) {
  for (const EndingSignal& s : ending_signals) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

// The board calls this at a delivery point with IF set. Once the process is ending,
// later signals (a second Ctrl+C, SIGPIPE from the last output) change nothing.
void act_on_signal() {
  attention = 0;
  if (continued != 0) {
    continued = 0;
    if (!ending) console().modes.reapply();
  }
  const EndingSignal* s = ending_signal(noted_signal);
  if (s == nullptr || ending) return;
  ending = true;
  if (s->number == SIGPIPE) std::signal(SIGPIPE, SIG_IGN);  // what is left to write may meet it again
  write_pending_console_output();
  std::fprintf(stderr, "kolven: %s (%s)\n", s->what, s->name);
  std::exit(s->status);
}

void on_fault(int number) {
  console().modes.restore();
  for (const Fault& f : faults) {
    if (f.number == number) {
      const ssize_t ignored = ::write(STDERR_FILENO, f.message, std::strlen(f.message));
      (void)ignored;
    }
  }
  _exit(fault_status);
}

// abort() keeps its meaning: the handler puts the terminal back and returns, and the
// signal, reset to its default, then ends the process as usual.
void on_abort(int /*number*/) { console().modes.restore(); }

// A fault may be a stack overflow: its handler needs a stack of its own.
void give_faults_a_stack() {
  constexpr std::size_t size = std::size_t{64} * 1024;
  static std::array<char, size> stack;
  stack_t s{};
  s.ss_sp = stack.data();
  s.ss_size = stack.size();
  if (sigaltstack(&s, nullptr) != 0) std::perror("kolven: signal stack");
}

void handle(int number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(number, &action, nullptr) != 0) {
    std::fprintf(stderr, "kolven: signal %d: cannot install a handler: %s\n", number, std::strerror(errno));
  }
}

void install_signal_handlers() {
  // SA_RESTART spares other code its EINTR; poll() is interrupted all the same, which
  // is what ends the idle wait.
  for (const EndingSignal& s : ending_signals) handle(s.number, note_signal, SA_RESTART);
  handle(SIGCONT, note_continued, SA_RESTART);
  give_faults_a_stack();
  // SA_RESETHAND: a fault inside the handler itself ends the process at once.
  for (const Fault& f : faults) handle(f.number, on_fault, SA_ONSTACK | SA_RESETHAND);
  handle(SIGABRT, on_abort, SA_ONSTACK | SA_RESETHAND);
}

// The board's delivery hook: every delivery point with IF set.
void at_delivery_point() {
  if (attention != 0) act_on_signal();
}

// Registered before main, so it runs after all of the system's exit handlers: the
// standard output goes out, then the lines close (removing their lock files), then the
// terminal is as it was.
void exit_step() {
  std::fflush(nullptr);
  if (ConsoleWriter* out = console_output()) out->stop_deferring();
  pc::board().detach_all();
  if (const auto failed = console().modes.restore(); failed.what != nullptr) {
    std::fprintf(stderr, "kolven: %s: cannot put the terminal settings back: %s\n", failed.what,
                 std::strerror(failed.error));
  }
}

// A standard descriptor that was closed at start is opened on /dev/null, so that no
// line or file opened later takes its number and is read as the keyboard or written as
// the screen.
void keep_standard_descriptors_open() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

Keyboard& keyboard() { return console().keyboard; }

void note_exit_started() { ending = true; }

void start_process() {
  keep_standard_descriptors_open();
  ProcessConsole& c = console();
  if (std::atexit(exit_step) != 0) std::fputs("kolven: cannot register the exit step\n", stderr);
  for (const std::string& error : c.modes.apply()) std::fprintf(stderr, "kolven: %s\n", error.c_str());
  c.keyboard.set_mode(c.modes.input_mode());
  install_text_streams(c.queries, c.modes.stderr_on_raw_output());
  install_signal_handlers();
  pc::board().set_delivery_hook(at_delivery_point);
}

}  // namespace host

#include "platform/host/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/host/console/console_mode.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/core/fault_cleanup.h"
#include "platform/host/console/messages.h"
#include "platform/host/console/terminal_queries.h"
#include "platform/host/log/session_log.h"
#include "platform/host/console/text_output.h"
#include "platform/host/lines/fd_line.h"
#include "platform/common/immortal.h"

namespace host {

namespace {

struct ProcessConsole {
  TerminalQueries queries;
  ConsoleModes modes;
  Keyboard keyboard{STDIN_FILENO, InputMode::poll_first, &queries};
};

ProcessConsole& console() {
  static common::Immortal<ProcessConsole> instance;
  return instance.get();
}

// Every signal whose default action ends the process (but the processor exceptions) is
// noted by its handler and acted on in the main flow at the next delivery point, through
// exit(): the system's exit handlers put the line back, the exit step the console.
// SIGTRAP and SIGSYS would dump core, yet neither says that memory is damaged (kill, a
// breakpoint instruction, a refused system call, and the handler returns to sound
// code), so they end as SIGTERM does.
struct EndingSignal {
  int number;
  const char* name;
  const char* what;
};
constexpr std::array<EndingSignal, 17> ending_signals = {{
    {SIGINT, "SIGINT", "interrupted"},
    {SIGQUIT, "SIGQUIT", "interrupted"},  // Ctrl+\ stands for Ctrl+Break
    {SIGTERM, "SIGTERM", "terminated"},
    {SIGHUP, "SIGHUP", "hung up"},
    {SIGPIPE, "SIGPIPE", "output closed"},
    {SIGUSR1, "SIGUSR1", "user signal 1"},
    {SIGUSR2, "SIGUSR2", "user signal 2"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGVTALRM, "SIGVTALRM", "virtual timer expired"},
    {SIGPROF, "SIGPROF", "profiling timer expired"},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
    {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
    {SIGIO, "SIGIO", "I/O possible"},
    {SIGPWR, "SIGPWR", "power failure"},
    {SIGSYS, "SIGSYS", "bad system call"},
    {SIGTRAP, "SIGTRAP", "trace/breakpoint trap"},
    {SIGSTKFLT, "SIGSTKFLT", "stack fault"},
}};
// The real-time signals, SIGRTMIN to SIGRTMAX, end the process too.

// Ctrl+C and Ctrl+\ are the console's break keys: exit(-1), status 255, as on DOS.
// Any other signal gives 128 + its number, as a shell reports a process it killed.
int exit_status(int number) { return number == SIGINT || number == SIGQUIT ? -1 : 128 + number; }

// Once a signal is noted, an alarm goes off every second until the process has ended:
// a console write that began just before the signal came would otherwise wait for ever
// on a screen that nobody reads.
constexpr unsigned watchdog_seconds = 1;

// Processor exceptions: nothing of the process can be trusted any more, so only what
// can be done with async-signal-safe calls on plain data is done.
struct Fault {
  int number;
  const char* message;
};
constexpr std::array<Fault, 4> faults = {{
    {SIGSEGV, "processor exception (SIGSEGV)"},
    {SIGBUS, "processor exception (SIGBUS)"},
    {SIGFPE, "processor exception (SIGFPE)"},
    {SIGILL, "processor exception (SIGILL)"},
}};
constexpr int fault_status = 255;

// What the handlers share with the main flow: sig_atomic_t flags, and a plain pointer
// set before any handler is installed (a handler must not build the console on first
// use, as console() would). `attention` is set by the signal handlers (besides the
// signal noted); the board's delivery hook acts on it in the main flow.
volatile std::sig_atomic_t attention = 0;
volatile std::sig_atomic_t noted_signal = 0;
volatile std::sig_atomic_t continued = 0;
ConsoleModes* modes_at_fault = nullptr;
bool ending = false;  // main flow only
void (*lines_at_exit)() = nullptr;

// Handler of the ending signals. Touches only sig_atomic_t flags (noted_signal,
// attention, the console output's give-up flag), calls alarm(), which leaves errno
// alone, and writes a byte to the event loop's wake pipe (keeping errno) so that a wait
// about to begin ends at once. Handlers may nest (none blocks another): then either
// signal is the one noted, and both have set the same flags.
void note_signal(int number) {
  if (noted_signal == 0) {
    noted_signal = number;
    give_up_blocked_output();
    alarm(watchdog_seconds);
  } else if (number == SIGALRM) {
    alarm(watchdog_seconds);  // the watchdog, or another alarm: keep watching
  }
  attention = 1;
  EventLoop::wake();
}

// Handler of SIGCONT. Touches only the sig_atomic_t flags continued and attention, and
// the wake pipe.
void note_continued(int /*number*/) {
  continued = 1;
  attention = 1;
  EventLoop::wake();
}

const EndingSignal* ending_signal(int number) {
  for (const EndingSignal& s : ending_signals) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

// "terminated (SIGTERM)", "real-time signal (SIGRTMIN+3)"
std::string ending_message(int number) {
  if (const EndingSignal* s = ending_signal(number)) return std::string(s->what) + " (" + s->name + ")";
  if (number == SIGRTMIN) return "real-time signal (SIGRTMIN)";
  return "real-time signal (SIGRTMIN+" + std::to_string(number - SIGRTMIN) + ")";
}

// At a delivery point with IF set. Once the process is ending, later signals (a second
// Ctrl+C, SIGPIPE from the last output) change nothing.
void act_on_signal() {
  attention = 0;
  if (continued != 0) {
    continued = 0;
    if (!ending) console().modes.reapply();
  }
  const int number = noted_signal;
  if (number == 0 || ending) return;
  ending = true;
  if (number == SIGPIPE) std::signal(SIGPIPE, SIG_IGN);  // what is left to write may meet it again
  say(ending_message(number));
  std::exit(exit_status(number));
}

// What both fault handlers do, with async-signal-safe calls on plain data only: the
// standard output's deferred bytes in its fixed buffer go out, to the screen and the
// session log (poll, write, clock_gettime, each write bounded); the console settings
// saved at start are put back through modes_at_fault (tcsetattr, fcntl); the files
// noted in fault_cleanup's fixed slots are removed while still as made (getpid, open,
// fstat, read, close, readlink, unlink).
void put_back_at_fault() noexcept {
  write_pending_console_output_at_fault();
  if (modes_at_fault != nullptr) modes_at_fault->restore_at_fault();
  remove_files_at_fault();
}

// Handler of the processor exceptions: put_back_at_fault(), the message built on the
// stack and written to standard error (say_at_fault: memcpy, strlen, poll, write), then
// _exit. Nothing else of the process is trusted: its heap and objects may be damaged.
void on_fault(int number) {
  put_back_at_fault();
  for (const Fault& f : faults) {
    if (f.number == number) say_at_fault(f.message);
  }
  _exit(fault_status);
}

// abort() keeps its meaning: the handler does put_back_at_fault() and returns, with errno
// as it found it; the signal, reset to its default, then ends the process as usual. It is
// raised again first: one sent with kill() is not repeated as abort() repeats its own,
// and the process would go on with its lock files gone and its terminal given back.
void on_abort(int number) {
  const int saved_errno = errno;
  put_back_at_fault();
  (void)std::raise(number);
  errno = saved_errno;
}

// A fault may be a stack overflow: its handler needs a stack of its own.
void give_faults_a_stack() {
  constexpr std::size_t size = std::size_t{64} * 1024;
  static std::array<char, size> stack;
  stack_t s{};
  s.ss_sp = stack.data();
  s.ss_size = stack.size();
  if (sigaltstack(&s, nullptr) != 0) say(system_failure("signal stack"));
}

void handle(int number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (sigaction(number, &action, nullptr) != 0) {
    say(system_failure("signal " + std::to_string(number) + ": cannot install a handler"));
  }
}

// An ending signal that the program inherits as ignored stays ignored, as is the Unix
// custom: nohup's SIGHUP, the SIGINT and SIGQUIT of a shell's background job. SIGALRM
// is taken all the same: it is the ending's own watchdog.
void handle_unless_ignored(int number) {
  struct sigaction found {};
  if (number != SIGALRM && sigaction(number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) return;
  handle(number, note_signal, 0);
}

}  // namespace

void install_signal_handlers() {
  (void)event_loop();  // its wake pipe, before any handler may write to it
  // No SA_RESTART for the ending signals: a write blocked on a screen that nobody reads
  // must return, so that the process can end. Host calls retry EINTR (retry_eintr), the
  // console write gives up once a signal is noted, and the wake pipe ends the idle wait.
  for (const EndingSignal& s : ending_signals) handle_unless_ignored(s.number);
  for (int n = SIGRTMIN; n <= SIGRTMAX; ++n) handle_unless_ignored(n);
  handle(SIGCONT, note_continued, SA_RESTART);
  give_faults_a_stack();
  // SA_RESETHAND: a fault inside the handler itself ends the process at once.
  for (const Fault& f : faults) handle(f.number, on_fault, SA_ONSTACK | SA_RESETHAND);
  handle(SIGABRT, on_abort, SA_ONSTACK | SA_RESETHAND);
}

namespace {

// Registered before main, so it runs after all of the system's exit handlers: the
// standard output goes out, then the lines close (removing their lock files), then the
// shell's prompt is given a line of its own, then the terminal is as it was.
void exit_step() {
  std::fflush(nullptr);
  write_screen(ScreenOccasion::exit_step);
  if (lines_at_exit != nullptr) lines_at_exit();
  end_screen_line_at_exit();
  if (const Result<void> restored = console().modes.restore(); !restored.ok()) say(restored.failure());
  alarm(0);  // the watchdog of an ending signal: nothing of ours is left to wait for
}

}  // namespace

Keyboard& keyboard() { return console().keyboard; }

void note_exit_started() {
  ending = true;
  note_log_ending();
}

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

void register_exit_step(void (*close_lines)()) {
  lines_at_exit = close_lines;
  modes_at_fault = &console().modes;
  if (std::atexit(exit_step) != 0) say("cannot register the exit step");
}

void set_console_modes(const std::optional<QuietEnding>& quiet_ending) {
  ProcessConsole& c = console();
  for (const Failure& failure : c.modes.apply()) say(failure);
  c.keyboard.set_mode(c.modes.input_mode());
  if (quiet_ending && quiet_ending->from_start) {
    c.keyboard.end_when_quiet(quiet_ending->quiet, Keyboard::QuietFrom::first_look);
  } else if (quiet_ending && isatty(STDIN_FILENO) == 0) {
    c.keyboard.end_when_quiet(quiet_ending->quiet, Keyboard::QuietFrom::end_of_input);
  }
  const WriterLinks links{log_screen_output, log_screen_output_at_fault, [](const Failure& failure) { say(failure); },
                          screen_log_wanted()};
  for (const Failure& failure : install_text_streams(c.queries, c.modes.stderr_on_raw_output(), links)) say(failure);
}

// A lost line found again is back once the keys typed meanwhile are used up and no more
// come; the keyboard's answer to a quit habit says where the keys went, COM1's line.
void let_lines_ask_the_keyboard() {
  set_typed_keys([] {
    Keyboard& keys = console().keyboard;
    return TypedKeys{keys.holds_keys(), keys.keys_taken(), keys.last_came()};
  });
  console().keyboard.set_keys_go_nowhere([] { return sends_nowhere(0); });
}

void act_on_noted_signal() {
  if (attention != 0) act_on_signal();
}

const volatile std::sig_atomic_t& signal_attention() { return attention; }

}  // namespace host

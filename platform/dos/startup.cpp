// Process start-up, run before main from the init array, which glibc calls with the
// command line: the one place that wires the process, every step in the order it must
// come, the command line first.
#include "delivery.h"
#include "platform/host/console/text_output.h"
#include "platform/host/lines/line_factory.h"
#include "platform/host/log/session_log.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/process/process.h"
#include "platform/host/process/start_request.h"
#include "platform/pc/board.h"

#include <malloc.h>

#include <array>
#include <csignal>
#include <memory>
#include <type_traits>
#include <utility>

namespace {

// What the event loop watches of each port's line, from plugging in to the exit step.
std::array<host::Watched*, pc::com_ports> watched_lines{};

void close_lines() {
  for (host::Watched*& line : watched_lines) {
    if (line != nullptr) host::event_loop().remove(*line);
    line = nullptr;
  }
  pc::board().detach_all();
}

void write_screen_before_wait() { host::write_screen(host::ScreenOccasion::before_wait); }

// COM1's line; under --wait, looked for each second, as a lost line is, until it is
// there. Meanwhile the process sleeps in the event loop, and a signal ends the wait as it
// ends the program (the exit step puts the terminal back).
host::PortLine open_com1(const host::Com1Choice& com1) {
  host::SaidReasons said;
  for (;;) {
    const host::Time next = host::Clock::now() + host::wait_interval;
    host::PortAttempt attempt = host::try_port_from_env(0, com1, said);
    if (!attempt.not_there_yet) return std::move(attempt.port);
    while (host::Clock::now() < next) {
      (void)host::event_loop().wait(-1, next);
      host::act_on_noted_signal();
    }
  }
}

// Every port opened from the environment, COM1 first, so that what opening says comes
// before anything the program prints; each attached to the board and its line added to
// the event loop.
void plug_ports_from_env(pc::Board& board, const host::Com1Choice& com1) {
  for (unsigned com = 0; com < pc::com_ports; ++com) {
    host::PortLine port = com == 0 ? open_com1(com1) : host::open_port_from_env(com);
    if (!port) continue;
    board.attach(com, std::move(port.line));
    if (port.watched != nullptr) host::event_loop().add(*port.watched);
    watched_lines.at(com) = port.watched;
  }
}

void start_up(int argc, char** argv, char** /*envp*/) {
  // The command line: --help and its like, and a refused one, end the process here,
  // before anything else is touched or printed; a session log is opened.
  const host::StartRequest request = host::take_command_line(argc, argv);
  pc::Board& board = pc::board();
  // Standard descriptors: none closed, so no line or file takes the screen's number.
  host::keep_standard_descriptors_open();
  // The exit step, registered first so that it runs last: output out, lines closed.
  host::register_exit_step(close_lines);
  // Signals: handled before anything is changed that a signal would have to put back.
  host::install_signal_handlers();
  // The delivery hook: a signal noted is acted on at the next delivery point.
  static_assert(std::is_same_v<std::sig_atomic_t, int>, "the board's hook flag is an int");
  board.set_delivery_hook(host::act_on_noted_signal, &host::signal_attention());
  // So does a wait of a line's own outside the loop (a connect at start-up).
  host::event_loop().set_signal_action(host::act_on_noted_signal);
  // Before every wait the screen is written: nothing waits on it while the program does.
  host::event_loop().set_before_wait(write_screen_before_wait);
  // Console modes: raw keyboard, DOS text-mode output, the session log after the screen,
  // the quiet end that the command line asked for.
  host::set_console_modes(request.quiet_ending);
  // The session log's capture of the port: written out when the event loop next looks.
  host::watch_port_log();
  // A lost line found again is back only once the keys typed meanwhile are used up.
  host::let_lines_ask_the_keyboard();
  // Plugging ports: every KOLVEN_COMn line (COM1's from the command line when it names
  // one) opened now, its messages before the banner; COM1's awaited first under --wait.
  plug_ports_from_env(board, request.com1);
  // Holding lines: the far end's bytes wait in the host until the program set its port up.
  dos::hold_lines_until_set_up();
  // The heap that the start-up's checks used and freed (the reads of /proc and of the
  // line's directories) goes back to the system, so that the session does not keep it.
  (void)malloc_trim(0);
}

// Before every other static initialiser (none in the program has a priority): the exit
// step is then registered before any other exit work and so runs after all of it, and
// the console is ready for anything that prints early. Priorities up to 100 are kept for
// the toolchain.
[[gnu::section(".init_array.00101"), gnu::used]] void (*const start_up_entry)(int, char**, char**) = start_up;

}  // namespace

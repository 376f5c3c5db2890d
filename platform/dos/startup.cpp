// Process start-up, run before main as a static initialiser: the one place that wires
// the process, every step in the order it must come.
#include "delivery.h"
#include "platform/host/console/text_output.h"
#include "platform/host/lines/line_factory.h"
#include "platform/host/loop/event_loop.h"
#include "platform/host/process/process.h"
#include "platform/pc/board.h"

#include <memory>
#include <utility>

namespace {

void close_lines() { pc::board().detach_all(); }

void write_screen_before_wait() { host::write_screen(host::ScreenOccasion::before_wait); }

// COM1's line; under --wait, looked for each second, as a lost line is, until it is
// there. Meanwhile the process sleeps in the event loop, and a signal ends the wait as it
// ends the program (the exit step puts the terminal back).
std::unique_ptr<pc::LineBackend> open_com1() {
  for (;;) {
    const host::Time next = host::Clock::now() + host::wait_interval;
    host::PortAttempt attempt = host::try_port_from_env(0);
    if (!attempt.not_there_yet) return std::move(attempt.line);
    while (host::Clock::now() < next) {
      (void)host::event_loop().wait(-1, next);
      host::act_on_noted_signal();
    }
  }
}

// Every port opened from the environment, COM1 first, so that what opening says comes
// before anything the program prints.
void plug_ports_from_env(pc::Board& board) {
  for (unsigned com = 0; com < pc::com_ports; ++com) {
    if (auto line = com == 0 ? open_com1() : host::open_port_from_env(com)) board.attach(com, std::move(line));
  }
}

struct StartUp {
  StartUp() {
    pc::Board& board = pc::board();
    // Standard descriptors: none closed, so no line or file takes the screen's number.
    host::keep_standard_descriptors_open();
    // The exit step, registered first so that it runs last: output out, lines closed.
    host::register_exit_step(close_lines);
    // Signals: handled before anything is changed that a signal would have to put back.
    host::install_signal_handlers();
    // The delivery hook: a signal noted is acted on at the next delivery point.
    board.set_delivery_hook(host::act_on_noted_signal);
    // So does a wait of a line's own outside the loop (a connect at start-up).
    host::event_loop().set_signal_action(host::act_on_noted_signal);
    // Before every wait the screen is written: nothing waits on it while the program does.
    host::event_loop().set_before_wait(write_screen_before_wait);
    // Console modes: raw keyboard, DOS text-mode output, the session log after the screen.
    host::set_console_modes();
    // Plugging ports: every KOLVEN_COMn line opened now, its messages before the banner;
    // COM1's awaited first under --wait.
    plug_ports_from_env(board);
    // Holding lines: the far end's bytes wait in the host until the program set its port up.
    dos::hold_lines_until_set_up();
  }
};

// Before every other static initialiser: the exit step is then registered before any
// other exit work and so runs after all of it, and the console is ready for anything
// that prints early.
[[gnu::init_priority(101)]] const StartUp start_up;

}  // namespace

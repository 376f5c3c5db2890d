// The console's terminal settings and descriptor flags for the run, and putting them
// back at exit, after a fault included.
#pragma once

#include <termios.h>

#include <array>
#include <vector>

#include "platform/host/core/failure.h"

namespace host {

// How the keyboard side may read standard input without blocking.
enum class InputMode {
  raw_terminal,  // our raw mode with VMIN 0: a read returns at once, 0 bytes meaning none yet
  nonblocking,   // a read never blocks (O_NONBLOCK, or a regular file); 0 bytes mean the end
  poll_first,    // untouched descriptor: ask poll() before reading; 0 bytes mean the end
};

class ConsoleModes {
 public:
  // Raw keyboard on a terminal standard input (no echo, no line editing, no CR-to-NL,
  // no XON/XOFF, no suspend key; Ctrl+C and Ctrl+\ signal, and no other key, whatever
  // the terminal's isig, intr and quit were), the terminal's output translation off on
  // standard output's terminal, non-blocking reads on any other standard input. What
  // failed is in the result, one entry each; the run goes on.
  std::vector<Failure> apply();

  // Puts back everything apply() changed; a second call does nothing. Whatever fails,
  // the rest is still put back; the first failure is the result.
  Result<void> restore();
  // The same from a signal handler, failures unsaid. Async-signal-safe.
  void restore_at_fault() noexcept;

  // Sets again what apply() set, after the process was stopped and continued (a shell
  // may have put its own settings on the terminal meanwhile). The saved settings stay.
  void reapply() noexcept;

  InputMode input_mode() const { return input_mode_; }
  // Standard error is the terminal whose output translation is off.
  bool stderr_on_raw_output() const { return stderr_on_raw_output_; }

 private:
  struct SavedTerminal {
    int fd = -1;
    const char* name = "";
    termios settings{};  // as found, put back at exit
    termios applied{};   // as set for the run
    bool changed = false;
  };
  struct SavedFlags {
    int fd = -1;
    int flags = 0;
    bool changed = false;
  };

  // What take_terminal() switches off: the keyboard's line discipline, the output's
  // translation.
  struct Raw {
    bool input = false;
    bool output = false;
  };

  void apply_input(std::vector<Failure>& errors, bool output_is_same);
  void apply_output(std::vector<Failure>& errors, bool output_is_same);
  // Saves the settings of terminal `fd` (`name` in a message) in `saved` and sets them
  // raw as `raw` says.
  Result<void> take_terminal(SavedTerminal& saved, int fd, const char* name, Raw raw);
  // restore() on plain data: the errno of the first failure and the name of what failed
  // (`failed`), or 0.
  int put_back(const char*& failed) noexcept;

  std::array<SavedTerminal, 2> terminals_{};  // standard input's, standard output's if another
  SavedFlags input_flags_{};
  InputMode input_mode_ = InputMode::poll_first;
  bool stderr_on_raw_output_ = false;
};

}  // namespace host

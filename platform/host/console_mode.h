// The console's terminal settings and descriptor flags for the run, and putting them
// back at exit, after a fault included.
#pragma once

#include <termios.h>

#include <array>
#include <string>
#include <vector>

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
  // no XON/XOFF, no suspend key; Ctrl+C and Ctrl+\ still signal), the terminal's output
  // translation off on standard output's terminal, non-blocking reads on any other
  // standard input. Each failure gives one line in the result; the run goes on.
  std::vector<std::string> apply();

  // What could not be put back: the descriptor's name and errno, or what = nullptr.
  struct RestoreFailure {
    const char* what = nullptr;
    int error = 0;
  };
  // Puts back everything apply() changed. Async-signal-safe; a second call does nothing.
  RestoreFailure restore() noexcept;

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

  void apply_input(std::vector<std::string>& errors, bool output_is_same);
  void apply_output(std::vector<std::string>& errors, bool output_is_same);

  std::array<SavedTerminal, 2> terminals_{};  // standard input's, standard output's if another
  SavedFlags input_flags_{};
  InputMode input_mode_ = InputMode::poll_first;
  bool stderr_on_raw_output_ = false;
};

}  // namespace host

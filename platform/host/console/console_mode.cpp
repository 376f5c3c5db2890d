#include "platform/host/console/console_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace host {

namespace {

constexpr const char* input_name = "standard input";
constexpr const char* output_name = "standard output";

Failure failure(const char* what, const char* doing) { return system_failure(std::string(what) + ": cannot " + doing); }

// Two descriptors on the same terminal share one set of settings.
bool same_device(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

// The keyboard as a PC's: every byte as typed, at once. Ctrl+C and Ctrl+\ are the break
// keys and raise their signals whatever the terminal was set to (a program that left it
// raw, another intr key): ISIG on, with these two and no other. IEXTEN goes, or Ctrl+V
// and Ctrl+O could be eaten. VMIN 0 and VTIME 0 make a read return at once with what is
// there.
void make_raw_input(termios& t) {
  constexpr cc_t ctrl_c = 0x03;
  constexpr cc_t ctrl_backslash = 0x1C;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | INPCK | PARMRK);
  t.c_cc[VINTR] = ctrl_c;
  t.c_cc[VQUIT] = ctrl_backslash;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

// The program writes CR LF itself (DOS text mode): the terminal must add nothing.
void make_raw_output(termios& t) { t.c_oflag &= ~static_cast<tcflag_t>(OPOST); }

}  // namespace

std::vector<Failure> ConsoleModes::apply() {
  std::vector<Failure> errors;
  const bool output_is_same = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && same_device(STDIN_FILENO, STDOUT_FILENO);
  apply_input(errors, output_is_same);
  apply_output(errors, output_is_same);
  const bool output_raw = terminals_[0].changed ? output_is_same : terminals_[1].changed;
  stderr_on_raw_output_ = output_raw && isatty(STDERR_FILENO) && same_device(STDOUT_FILENO, STDERR_FILENO);
  return errors;
}

void ConsoleModes::apply_input(std::vector<Failure>& errors, bool output_is_same) {
  if (isatty(STDIN_FILENO)) {
    const Raw raw{true, output_is_same};
    if (auto taken = take_terminal(terminals_[0], STDIN_FILENO, input_name, raw); !taken.ok()) {
      errors.push_back(taken.failure());
    } else {
      input_mode_ = InputMode::raw_terminal;
    }
    return;
  }
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return;  // closed: poll reports it, and there are no keys
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    input_mode_ = InputMode::nonblocking;  // reads of a file never wait
    return;
  }
  const int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    input_flags_ = {STDIN_FILENO, flags, false};
    std::atomic_signal_fence(std::memory_order_seq_cst);
    input_flags_.changed = true;  // before the change, as for the terminal settings
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) input_flags_.changed = false;
  }
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && !input_flags_.changed)) {
    errors.push_back(failure(input_name, "make reads non-blocking"));
    return;
  }
  input_mode_ = InputMode::nonblocking;
}

void ConsoleModes::apply_output(std::vector<Failure>& errors, bool output_is_same) {
  if (output_is_same || !isatty(STDOUT_FILENO)) return;
  if (auto taken = take_terminal(terminals_[1], STDOUT_FILENO, output_name, Raw{false, true}); !taken.ok()) {
    errors.push_back(taken.failure());
  }
}

Result<void> ConsoleModes::take_terminal(SavedTerminal& saved, int fd, const char* name, Raw raw) {
  if (tcgetattr(fd, &saved.settings) != 0) return failure(name, "read the terminal settings");
  termios set = saved.settings;
  if (raw.input) make_raw_input(set);
  if (raw.output) make_raw_output(set);
  // Noted as changed before it is: a fault signal that comes as the settings change
  // finds them to put back (putting back what was not yet changed does no harm).
  saved.fd = fd;
  saved.name = name;
  saved.applied = set;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  saved.changed = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (tcsetattr(fd, TCSANOW, &set) != 0) {
    const int error = errno;
    saved.changed = false;
    errno = error;
    return failure(name, raw.input ? "set the terminal to raw mode" : "switch off the output translation");
  }
  return {};
}

void ConsoleModes::reapply() noexcept {
  for (const SavedTerminal& t : terminals_) {
    if (t.changed) (void)tcsetattr(t.fd, TCSANOW, &t.applied);
  }
}

int ConsoleModes::put_back(const char*& failed) noexcept {
  int error = 0;
  const auto note = [&](const char* what) {
    if (error != 0) return;
    error = errno;
    failed = what;
  };
  // TCSANOW: draining first could wait for ever on a terminal nobody reads.
  for (SavedTerminal& t : terminals_) {
    if (!t.changed) continue;
    t.changed = false;
    if (tcsetattr(t.fd, TCSANOW, &t.settings) != 0) note(t.name);
  }
  if (input_flags_.changed) {
    input_flags_.changed = false;
    if (fcntl(input_flags_.fd, F_SETFL, input_flags_.flags) != 0) note(input_name);
  }
  return error;
}

Result<void> ConsoleModes::restore() {
  const char* failed = nullptr;
  if (const int error = put_back(failed)) {
    return system_failure(std::string(failed) + ": cannot put the terminal settings back", error);
  }
  return {};
}

void ConsoleModes::restore_at_fault() noexcept {
  const char* failed = nullptr;
  (void)put_back(failed);
}

}  // namespace host

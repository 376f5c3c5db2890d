// Runs a program as a person would: its console on a pseudo-terminal that the test
// holds, standard error in a file, and helpers to type, watch the screen and wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kolven::testing {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pseudo-terminal pair: the test keeps the master, a program opens the slave.
struct Pty {
  Fd master;
  std::string slave;

  static Pty open_new() {
    Pty p;
    p.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (p.master.get() < 0 || grantpt(p.master.get()) != 0 || unlockpt(p.master.get()) != 0) return p;
    p.slave = ptsname(p.master.get());
    return p;
  }
};

// A temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string templ = "/tmp/kolven-test-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What the file at `path` holds now; empty when it cannot be read.
inline std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ports' variables as the test's environment may have them are none of its business.
inline void unset_every_port() {
  for (const char* name : {"KOLVEN_COM1", "KOLVEN_COM2", "KOLVEN_COM3", "KOLVEN_COM4"}) ::unsetenv(name);
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what `fd` has within `timeout_ms`, appending to `into`. False on end of file/error.
inline bool read_some(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// Reads from `fd` into `into` until it contains `needle` or `seconds` have passed.
inline bool read_until(int fd, std::string& into, std::string_view needle, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (into.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!read_some(fd, into, 20)) return into.find(needle) != std::string::npos;
  }
  return true;
}

// Where the program's standard input and output go; its console is always the pty.
enum class Input { terminal, null_device, open_pipe, closed };
enum class Output { terminal, pipe, closed_pipe };

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE added to the test's environment
  Input input = Input::terminal;
  Output output = Output::terminal;
  bool errors_on_terminal = false;   // standard error on the pty too, rather than in a file
  bool controlling_terminal = true;  // false: a session of its own without one (setsid, a service)
  // The console's settings as the program finds them, changed from a new pty's (stty).
  std::function<void(termios&)> console_set_up = nullptr;
};

class Session {
 public:
  explicit Session(const Launch& launch) : console_(Pty::open_new()) {
    stderr_path_ = dir_ / "stderr";
    if (launch.console_set_up) {
      termios t = settings();
      launch.console_set_up(t);
      tcsetattr(console_.master.get(), TCSANOW, &t);
    }
    before_ = settings();
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (launch.input == Input::open_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (launch.output != Output::terminal && pipe2(out_pipe, O_CLOEXEC) != 0) return;
    // Made before the fork: a test's other threads may hold the allocator's lock at that
    // moment, and the child then makes no call that is not async-signal-safe.
    const Exec exec(launch);
    pid_ = fork();
    if (pid_ == 0) start_child(launch, exec, in_pipe[0], out_pipe[1]);
    if (launch.input == Input::open_pipe) {
      close(in_pipe[0]);
      input_.reset(in_pipe[1]);
    }
    if (launch.output != Output::terminal) {
      close(out_pipe[1]);
      output_pipe_.reset(out_pipe[0]);
      if (launch.output == Output::closed_pipe) output_pipe_.reset();
    }
  }
  Session(const std::string& program, const std::vector<std::string>& env) : Session(Launch{program, {}, env}) {}
  ~Session() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes into the terminal, as typed.
  void type(std::string_view keys) { write_all(console_.master.get(), keys); }
  // Bytes into the standard input pipe; close_input() gives it its end.
  void feed(std::string_view bytes) { write_all(input_.get(), bytes); }
  void close_input() { input_.reset(); }
  // The terminal's master closed, as a terminal window is: the program's console hangs up.
  void hang_up() { console_.master.reset(); }
  // The reading end of the standard output pipe closed: the program's next write fails.
  void close_output() { output_pipe_.reset(); }
  // Drops what was read so far, so that a flood does not pile up.
  void forget_output() { output_.clear(); }

  // Waits until the output (terminal or pipe) shows `needle`, anywhere in all of it.
  bool wait_for(std::string_view needle, double seconds = 10) {
    return read_until(output_fd(), output_, needle, seconds);
  }
  // Reads whatever arrives during `ms` milliseconds.
  void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) read_some(output_fd(), output_, 10);
  }
  // Reads what the output holds right now, without waiting for more.
  void take_ready() {
    for (std::size_t had = std::string::npos; had != output_.size();) {
      had = output_.size();
      if (!read_some(output_fd(), output_, 0)) return;
    }
  }
  const std::string& output() const { return output_; }
  // What came after `marker`, or everything when it did not come.
  std::string output_after(std::string_view marker) const {
    const auto at = output_.find(marker);
    return at == std::string::npos ? output_ : output_.substr(at + marker.size());
  }

  // The exit status, or -1 when the program has not ended within `seconds` (or a
  // signal ended it). Reads the rest of the output meanwhile, unless `reading` is false:
  // a screen that nobody reads.
  int wait_exit(double seconds = 10, bool reading = true) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (reading) read_some(output_fd(), output_, 10);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        wait_status_ = status;
        if (reading) drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

  std::string errors() const { return contents(stderr_path_); }
  // Whether standard error comes to hold `text` within `seconds`.
  bool errors_show(const std::string& text, double seconds = 10) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (errors().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  termios settings() const {
    termios t{};
    tcgetattr(console_.master.get(), &t);
    return t;
  }
  const termios& settings_before() const { return before_; }
  pid_t pid() const { return pid_; }
  // waitpid's status once wait_exit() has seen the end, else -1: tells a signal's end.
  int wait_status() const { return wait_status_; }
  int console_fd() const { return console_.master.get(); }
  // The program's console: the slave of the test's pty.
  const std::string& console_path() const { return console_.slave; }

 private:
  int output_fd() const { return output_pipe_.get() >= 0 ? output_pipe_.get() : console_.master.get(); }
  // Whatever the program wrote before it ended.
  void drain() {
    for (std::size_t had = std::string::npos; had != output_.size();) {
      had = output_.size();
      if (!read_some(output_fd(), output_, 20)) return;
    }
  }

  // What execve() is given: the program, its arguments, the test's environment with
  // Launch::env's NAME=VALUE in place of any NAME it had (a bare NAME takes NAME away).
  struct Exec {
    explicit Exec(const Launch& launch) : program(launch.program), args(launch.args) {
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      for (const std::string& wanted : launch.env) {
        const std::string name = wanted.substr(0, wanted.find('='));
        std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (wanted.find('=') != std::string::npos) env.push_back(wanted);
      }
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
  };

  [[noreturn]] void start_child(const Launch& launch, const Exec& exec, int in_fd, int out_fd) {
    // The program starts as from a person's shell, whatever started the test: no signal
    // left ignored or blocked (a test that wants one ignored says so, as with nohup).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int n = 1; n < NSIG; ++n) {
      if (n != SIGKILL && n != SIGSTOP) signal(n, SIG_DFL);
    }
    setsid();
    const int tty = open(console_.slave.c_str(), O_RDWR | (launch.controlling_terminal ? 0 : O_NOCTTY));
    if (tty < 0) _exit(126);
    if (launch.controlling_terminal) ioctl(tty, TIOCSCTTY, 0);
    if (launch.input == Input::terminal) dup2(tty, STDIN_FILENO);
    if (launch.input == Input::null_device) dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (launch.input == Input::open_pipe) dup2(in_fd, STDIN_FILENO);
    if (launch.input == Input::closed) close(STDIN_FILENO);
    dup2(launch.output == Output::terminal ? tty : out_fd, STDOUT_FILENO);
    const int err = launch.errors_on_terminal ? tty : open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(127);
  }

  TempDir dir_;
  Pty console_;
  Fd input_;
  Fd output_pipe_;
  std::string stderr_path_;
  termios before_{};
  pid_t pid_ = -1;
  bool exited_ = false;
  int wait_status_ = -1;
  std::string output_;
};

inline bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace kolven::testing

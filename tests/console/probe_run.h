// Runs the console probe as the session of a pseudo-terminal that the test holds, its
// standard error in a file; standard input and output on the terminal or elsewhere.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/session.h"

namespace console_test {

using kolven::testing::Fd;
using kolven::testing::Pty;
using kolven::testing::TempDir;

enum class Input { terminal, null_device, open_pipe, closed };
enum class Output { terminal, pipe, closed_pipe };

class ProbeRun {
 public:
  explicit ProbeRun(std::vector<std::string> args, Input in = Input::terminal, Output out = Output::terminal)
      : console_(Pty::open_new()) {
    before_ = settings();
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (in == Input::open_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (out != Output::terminal && pipe2(out_pipe, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) start_child(args, in, out, in_pipe[0], out_pipe[1]);
    if (in == Input::open_pipe) {
      close(in_pipe[0]);
      input_.reset(in_pipe[1]);
    }
    if (out != Output::terminal) {
      close(out_pipe[1]);
      output_pipe_.reset(out_pipe[0]);
      if (out == Output::closed_pipe) output_pipe_.reset();
    }
  }
  ~ProbeRun() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // Bytes into the terminal, as typed.
  void type(std::string_view keys) { kolven::testing::write_all(console_.master.get(), keys); }
  // Bytes into the standard input pipe; close_input() gives it its end.
  void feed(std::string_view bytes) { kolven::testing::write_all(input_.get(), bytes); }
  void close_input() { input_.reset(); }

  // Waits until the output (terminal or pipe) shows `needle`.
  bool wait_for(std::string_view needle, double seconds = 10) {
    return kolven::testing::read_until(output_fd(), output_, needle, seconds);
  }
  const std::string& output() const { return output_; }
  // What came after `marker`, or everything when it did not come.
  std::string output_after(std::string_view marker) const {
    const auto at = output_.find(marker);
    return at == std::string::npos ? output_ : output_.substr(at + marker.size());
  }

  // The exit status, or -1 when it did not exit within `seconds` (or a signal ended it).
  int wait_exit(double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      kolven::testing::read_some(output_fd(), output_, 10);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }

  std::string errors() const {
    std::ifstream in(dir_ / "stderr", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  termios settings() const {
    termios t{};
    tcgetattr(console_.master.get(), &t);
    return t;
  }
  const termios& settings_before() const { return before_; }
  pid_t pid() const { return pid_; }

 private:
  int output_fd() const { return output_pipe_.get() >= 0 ? output_pipe_.get() : console_.master.get(); }
  // Whatever the probe wrote before it ended.
  void drain() {
    for (std::size_t had = std::string::npos; had != output_.size();) {
      had = output_.size();
      if (!kolven::testing::read_some(output_fd(), output_, 20)) return;
    }
  }

  [[noreturn]] void start_child(const std::vector<std::string>& args, Input in, Output out, int in_fd, int out_fd) {
    setsid();
    const int tty = open(console_.slave.c_str(), O_RDWR);
    if (tty < 0) _exit(126);
    ioctl(tty, TIOCSCTTY, 0);
    if (in == Input::terminal) dup2(tty, STDIN_FILENO);
    if (in == Input::null_device) dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (in == Input::open_pipe) dup2(in_fd, STDIN_FILENO);
    if (in == Input::closed) close(STDIN_FILENO);
    dup2(out == Output::terminal ? tty : out_fd, STDOUT_FILENO);
    const int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    std::string program = CONSOLE_PROBE;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  TempDir dir_;
  Pty console_;
  Fd input_;
  Fd output_pipe_;
  termios before_{};
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string output_;
};

inline bool same_settings(const termios& a, const termios& b) { return kolven::testing::same_settings(a, b); }

// Bytes as the probe prints them: two hex digits and a space each.
inline std::string hex(std::string_view bytes) {
  std::string s;
  constexpr std::string_view digits = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    s += digits[b >> 4];
    s += digits[b & 0x0F];
    s += ' ';
  }
  return s;
}

}  // namespace console_test

// Runs a piece of a test in a forked child, for behaviour that ends the process: its
// standard output, a report written by its own exit-time checker, and its exit status.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace kolven::testing {

struct ChildOutcome {
  int status = -1;       // exit status, or -1 if it did not exit normally
  std::string output;    // what it wrote to standard output
  std::string report;    // what it wrote to the report descriptor
  double seconds = 0.0;  // wall-clock time it ran
};

inline std::string drain(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return all;
}

// `body` gets the report descriptor. If it returns, the child exits with status 0.
inline ChildOutcome run_in_child(const std::function<void(int report_fd)>& body) {
  int out_pipe[2];
  int report_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(report_pipe) != 0) return {};
  std::fflush(nullptr);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out_pipe[0]);
    close(report_pipe[0]);
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[1]);
    body(report_pipe[1]);
    std::exit(0);
  }
  close(out_pipe[1]);
  close(report_pipe[1]);
  ChildOutcome outcome;
  outcome.output = drain(out_pipe[0]);
  outcome.report = drain(report_pipe[0]);
  close(out_pipe[0]);
  close(report_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  outcome.seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                    static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

inline void write_report(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kolven::testing

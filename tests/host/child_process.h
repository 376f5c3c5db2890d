// A child process of the test that stays alive until the test ends, for holders of a
// lock or a flock.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "platform/host/core/descriptor.h"

namespace host::testing {

class LiveChild {
 public:
  // Runs `setup` in the child, tells the parent it is done, and waits to be killed.
  explicit LiveChild(const std::function<void()>& setup = [] {}) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      setup();
      const char done = 1;
      (void)::write(ready[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    const Descriptor from_child(ready[0]);
    char done = 0;
    (void)retry_eintr([&] { return ::read(from_child.get(), &done, 1); });
  }
  ~LiveChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Gives the calling process the command name that /proc/PID/comm shows, as a holder
// other than the test would have.
inline void named(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

// The PID of a process that has ended: a child that exits at once, reaped.
inline pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace host::testing

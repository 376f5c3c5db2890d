#include "platform/host/core/quiet_write.h"

#include <csignal>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace host {

namespace {

// The signal that a write failing with `error` raised on its caller, or 0.
int own_signal(int error) {
  if (error == EFBIG) return SIGXFSZ;
  if (error == EPIPE) return SIGPIPE;
  return 0;
}

// Takes `number` if it is pending and held back. The kernel raises a write's signal on
// the writing thread, and sigtimedwait takes a thread's own pending signals before
// those sent to the whole process: a kill from outside at the same moment is left.
void take_pending(int number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  const timespec now{};
  while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
  }
}

}  // namespace

ssize_t write_quietly(int fd, const void* data, std::size_t size, OwnSignals quiet) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGXFSZ);
  if (quiet == OwnSignals::file_size_and_pipe) sigaddset(&held, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0) {
    const int number = own_signal(error);
    if (number != 0 && sigismember(&held, number) == 1 && sigismember(&before, number) == 0) take_pending(number);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

}  // namespace host

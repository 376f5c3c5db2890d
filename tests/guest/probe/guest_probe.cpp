// Runs inside the guest of the serial-driver test, beside kolven: sets up and reads
// back the kernel's own serial port, and says what it found as key=value words on
// standard output, for the guest's init to pass on to the test.
//
//   guest_probe preset DEVICE              9600 bit/s, 7 data bits, even parity, 2 stop
//                                          bits, HUPCL: all that kolven must change
//   guest_probe wait DEVICE LOCK PID SPEED until LOCK names PID and DEVICE runs at SPEED
//   guest_probe framing DEVICE             speed= data= parity= stop= hupcl=
//   guest_probe holders DEVICE             what a second opener meets: flock= user-open=
//   guest_probe as-user UID PROGRAM ARG... PROGRAM run as UID (root passes TIOCEXCL)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/tty_probe.h"

namespace {

using kolven::testing::read_framing;
using kolven::testing::TtyFraming;

// The uid a second opener takes: any but root's.
constexpr uid_t nobody = 65534;

std::string error_name(int err) {
  switch (err) {
    case EBUSY: return "EBUSY";
    case EWOULDBLOCK: return "EWOULDBLOCK";
    case EACCES: return "EACCES";
    case EPERM: return "EPERM";
    default: return std::to_string(err);
  }
}

int open_device(const char* path) { return ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }

// Opening a serial port raises DTR and RTS; the checks that read them do so before.
TtyFraming framing_of(const char* path) {
  const int fd = open_device(path);
  if (fd < 0) return {};
  const TtyFraming f = read_framing(fd);
  ::close(fd);
  return f;
}

int preset(const char* path) {
  const int fd = open_device(path);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  const bool ok = kolven::testing::set_framing(fd, 9600, 7, true, true, true);
  ::close(fd);
  return ok ? 0 : 1;
}

std::string lock_owner(const char* lock) {
  std::ifstream in(lock);
  std::string pid;
  in >> pid;
  return pid;
}

int wait_taken(const char* path, const char* lock, std::string_view pid, unsigned speed) {
  // The test bounds the whole guest; a look every 10 ms costs the guest little.
  while (lock_owner(lock) != pid || framing_of(path).speed != speed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int framing(const char* path) {
  const TtyFraming f = framing_of(path);
  if (!f.ok) {
    std::printf("framing=unreadable\n");
    return 1;
  }
  const char* parity = !f.parenb ? "none" : f.cmspar ? (f.parodd ? "mark" : "space") : (f.parodd ? "odd" : "even");
  std::printf("speed=%u data=%u parity=%s stop=%u hupcl=%s\n", f.speed, f.data_bits, parity, f.cstopb ? 2U : 1U,
              f.hupcl ? "on" : "off");
  return 0;
}

std::string flock_by_root(const char* path) {
  const int fd = open_device(path);
  if (fd < 0) return "open-" + error_name(errno);
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const int err = errno;
  ::close(fd);
  return taken ? "taken" : error_name(err);
}

// Another user's open, in a child of that uid: TIOCEXCL stops all but root.
std::string open_by_user(const char* path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    const int fd = open_device(path);
    ::_exit(fd >= 0 ? 0 : errno == EBUSY ? 3 : errno == EACCES ? 4 : 5);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "unknown";
  switch (WEXITSTATUS(status)) {
    case 0: return "opened";
    case 2: return "no-setuid";
    case 3: return "EBUSY";
    case 4: return "EACCES";
    default: return "failed";
  }
}

int holders(const char* path) {
  std::printf("flock=%s user-open=%s\n", flock_by_root(path).c_str(), open_by_user(path).c_str());
  return 0;
}

int as_user(char** argv) {
  const auto uid = static_cast<uid_t>(std::strtoul(argv[0], nullptr, 10));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::perror("setuid");
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "preset" && argc == 3) return preset(argv[2]);
  if (command == "wait" && argc == 6) {
    return wait_taken(argv[2], argv[3], argv[4], static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  }
  if (command == "framing" && argc == 3) return framing(argv[2]);
  if (command == "holders" && argc == 3) return holders(argv[2]);
  if (command == "as-user" && argc >= 4) return as_user(argv + 2);
  std::fprintf(stderr, "guest_probe: unknown command line\n");
  return 2;
}

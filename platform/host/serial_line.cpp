#include "platform/host/serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "platform/host/termios2.h"
#include "platform/host/tty_settings.h"

namespace host {

namespace {

// TIOCMGET bits to the UART's modem inputs.
struct ModemBit {
  int tiocm;
  std::uint8_t msr;
};
constexpr std::array<ModemBit, 4> modem_inputs = {{
    {TIOCM_CTS, pc::modem_in::cts},
    {TIOCM_DSR, pc::modem_in::dsr},
    {TIOCM_RI, pc::modem_in::ri},
    {TIOCM_CD, pc::modem_in::dcd},
}};

// What a null-modem cable shows while the far end is there.
constexpr std::uint8_t null_modem = pc::modem_in::cts | pc::modem_in::dsr | pc::modem_in::dcd;

int modem_ioctl(int fd, unsigned long request, int bits) {
  return retry_eintr([&] { return ::ioctl(fd, request, &bits); });
}

}  // namespace

Result<OpenDevice> open_device(const std::string& path) {
  // Looked at before opening: opening a FIFO or some other special file has effects
  // of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_failure("cannot open");
  if (!S_ISCHR(st.st_mode)) return Failure{"not a terminal device"};

  auto lock = LockFile::take(path);
  if (!lock.ok()) return lock.failure();
  Descriptor fd(retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd) return system_failure("cannot open");
  if (!::isatty(fd.get())) return Failure{"not a terminal device"};
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return Failure{"in use by another program (it holds a flock on it)"};
    return system_failure("cannot lock");
  }
  if (retry_eintr([&] { return ::ioctl(fd.get(), TIOCEXCL); }) != 0) return system_failure("cannot take exclusive use");
  if (const int err = termios2::make_raw(fd.get())) return system_failure("cannot set raw mode", err);
  return OpenDevice{std::move(fd), lock.take()};
}

Result<std::unique_ptr<SerialLine>> SerialLine::open(unsigned com, const std::string& path) {
  auto device = open_device(path);
  if (!device.ok()) return device.failure();
  return std::make_unique<SerialLine>(com, path, device.take());
}

SerialLine::SerialLine(unsigned com, std::string path, OpenDevice device)
    : FdLine(com, std::move(device.fd)), path_(std::move(path)), lock_(std::move(device.lock)) {
  refresh_modem_status();
}

SerialLine::~SerialLine() { give_back(); }

// The device keeps the speed, framing and modem lines the program gave it, as a real
// UART would; only exclusive use ends here, before the descriptor (and its flock) goes.
void SerialLine::give_back() {
  if (!lost()) ::ioctl(fd(), TIOCNXCL);
}

void SerialLine::on_lost() {
  give_back();
  lock_ = LockFile{};
  break_on_ = false;
}

void SerialLine::push_settings() {
  if (const std::string error = put_tty_settings(fd(), wanted(), break_on_); !error.empty()) say(com(), error);
}

void SerialLine::push_modem_control() {
  if (!modem_ioctls_ || !wanted().control) return;
  const pc::ModemControl c = *wanted().control;
  const int raise = (c.dtr ? TIOCM_DTR : 0) | (c.rts ? TIOCM_RTS : 0);
  const int drop = (c.dtr ? 0 : TIOCM_DTR) | (c.rts ? 0 : TIOCM_RTS);
  for (const auto& [request, bits] : {std::pair{TIOCMBIS, raise}, std::pair{TIOCMBIC, drop}}) {
    if (bits == 0 || modem_ioctl(fd(), request, bits) == 0) continue;
    if (errno == ENOTTY || errno == EINVAL) {
      modem_ioctls_ = false;
      return;
    }
    say(com(), std::string("cannot set DTR/RTS: ") + std::strerror(errno));
    return;
  }
}

std::uint8_t SerialLine::sample_modem_status() {
  if (!modem_ioctls_) return null_modem;
  int bits = 0;
  if (retry_eintr([&] { return ::ioctl(fd(), TIOCMGET, &bits); }) != 0) {
    modem_ioctls_ = false;  // a pty, or a device without modem lines
    return null_modem;
  }
  std::uint8_t lines = 0;
  for (const ModemBit& m : modem_inputs) {
    if (bits & m.tiocm) lines |= m.msr;
  }
  return lines;
}

// A device that went away comes back under its path only once the old descriptor is
// closed; it is opened afresh, and the base puts the UART's settings back on it.
Descriptor SerialLine::reconnect(bool due) {
  if (!due) return {};
  auto device = open_device(path_);
  if (!device.ok()) return {};
  OpenDevice d = device.take();
  lock_ = std::move(d.lock);
  modem_ioctls_ = true;
  return std::move(d.fd);
}

}  // namespace host

#include "platform/host/lines/serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/host/console/messages.h"
#include "platform/host/lines/device_users.h"
#include "platform/host/lines/termios2.h"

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

// Who holds the flock that refused the device, when /proc/locks shows it.
std::string flock_refusal(const struct stat& device) {
  const pid_t holder = flock_holder(device);
  if (holder == 0) return "in use by another program (it holds a flock on it)";
  return in_use_by(holder, "flock on the device");
}

// Another process that has the device open without a lock takes some of what arrives:
// said once, when the line is first opened.
void say_also_open(unsigned com, const std::string& path, dev_t device) {
  const std::vector<pid_t> others = processes_with_open(device, ::getpid());
  if (others.empty()) return;
  say(com, printable(path) + " is also open in " + processes_text(others) + ": each byte goes to one of you");
}

int modem_ioctl(int fd, unsigned long request, int bits) {
  return retry_eintr([&] { return ::ioctl(fd, request, &bits); });
}

}  // namespace

ReopenRule reopen_rule(bool path_is_link, dev_t device, const std::string& real_path) {
  const unsigned m = major(device);
  const bool pty = (m >= pty_slave_majors.first && m <= pty_slave_majors.last) || real_path.starts_with(pty_slave_dir);
  // A link to a pty is the far end's own (an emulator's, socat's), re-pointed by its
  // maker; a link to a real device (udev's by-id names) is that device's other name.
  if (path_is_link) return pty ? ReopenRule::as_linked : ReopenRule::same_driver;
  return pty ? ReopenRule::never : ReopenRule::same_driver;
}

Result<void> may_come_back(ReopenRule rule, dev_t before, const struct stat& now) {
  if (rule == ReopenRule::never) return Failure{"a pseudo-terminal's path is not reopened"};
  if (!S_ISCHR(now.st_mode)) return Failure{"not a terminal device"};
  if (rule == ReopenRule::same_driver && major(now.st_rdev) != major(before)) {
    return Failure{"now a device of another driver (major " + std::to_string(major(now.st_rdev)) + ", was " +
                   std::to_string(major(before)) + ")"};
  }
  return {};
}

Result<void> may_follow_link(const std::optional<LinkState>& before, const LinkState& now) {
  if (before && now.same_as(*before)) {
    return Failure{"the link still names " + printable(now.target) + " as when the line was opened"};
  }
  return {};
}

Result<OpenDevice> open_device(const std::string& path,
                               const std::function<Result<void>(const ResolvedPath&)>& acceptable) {
  // Judged before any open with effects (opening a FIFO or some other special file has
  // effects of its own), on the very object that is then opened: the path may be
  // pointed elsewhere meanwhile.
  auto resolved = resolve_device_path(path);
  if (!resolved.ok()) return resolved.failure();
  const ResolvedPath& what = resolved.value();
  if (auto judged = judge_terminal(path, what, own_terminals(), ::geteuid()); !judged.ok()) return judged.failure();
  if (acceptable) {
    if (auto checked = acceptable(what); !checked.ok()) return checked.failure();
  }

  auto lock = take_lock(what.st.st_rdev, what.real_path);
  if (!lock.ok()) return lock.failure();
  auto opened = open_resolved(what);
  if (!opened.ok()) return opened.failure();
  Descriptor fd = opened.take();
  if (!::isatty(fd.get())) return Failure{"not a terminal device"};
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return Failure{flock_refusal(what.st)};
    return system_failure("cannot lock");
  }
  if (retry_eintr([&] { return ::ioctl(fd.get(), TIOCEXCL); }) != 0) return system_failure("cannot take exclusive use");
  if (auto raw = termios2::make_raw(fd.get()); !raw.ok()) return raw.failure();
  return OpenDevice{std::move(fd), lock.take(), what.st.st_rdev, what.real_path, what.named_link};
}

Result<std::unique_ptr<SerialLine>> SerialLine::open(unsigned com, const std::string& path) {
  // How the user named the device decides where it may come back: as the open found
  // the path, so that it is the path that was opened.
  auto device = open_device(path);
  if (!device.ok()) return device.failure();
  OpenDevice opened = device.take();
  say_also_open(com, path, opened.device);
  const std::optional<LinkState> link = opened.named_link;
  const ReopenRule rule = reopen_rule(link.has_value(), opened.device, opened.real_path);
  auto line = std::make_unique<SerialLine>(com, path, std::move(opened), rule);
  line->link_when_opened_ = link;
  return line;
}

SerialLine::SerialLine(unsigned com, std::string path, OpenDevice device, ReopenRule rule)
    : TtyLine(com, std::move(device.fd)),
      path_(std::move(path)),
      lock_(std::move(device.lock)),
      rule_(rule),
      device_(device.device) {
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
  lock_ = MadePath{};
  forget_break();
  said_.clear();
  if (rule_ == ReopenRule::never) {
    say(com(), path_ + " is not reopened: the system gives a pseudo-terminal's number to the next new terminal");
  }
}

// A pty slave whose master closes reads EIO while the hang-up is under way, end of file
// once it is done (about 1 read in 3000 lands in between, more under load): both are
// its far end gone, and are said as one.
void SerialLine::read_ended(int err) {
  const bool pty = rule_ != ReopenRule::same_driver;
  TtyLine::read_ended(pty && err == EIO ? 0 : err);
}

Result<void> SerialLine::may_follow_now(const ResolvedPath& now) const {
  if (rule_ != ReopenRule::as_linked) return {};
  if (!now.named_link) return Failure{"no longer a symbolic link"};
  return may_follow_link(link_when_opened_, *now.named_link);
}

void SerialLine::say_once(const std::string& text) {
  if (said_.insert(text).second) say(com(), text);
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
    say(com(), system_failure("cannot set DTR/RTS").reason);
    return;
  }
}

std::uint8_t SerialLine::sample_modem_status() {
  if (!modem_ioctls_) return null_modem_lines;
  int bits = 0;
  if (retry_eintr([&] { return ::ioctl(fd(), TIOCMGET, &bits); }) != 0) {
    modem_ioctls_ = false;  // a pty, or a device without modem lines
    return null_modem_lines;
  }
  std::uint8_t lines = 0;
  for (const ModemBit& m : modem_inputs) {
    if (bits & m.tiocm) lines |= m.msr;
  }
  return lines;
}

// A device that went away comes back under its path only once the old descriptor is
// closed; it is opened afresh, and the base puts the UART's settings back on it. Only
// what the user meant comes back (see ReopenRule): a path that names nothing is waited
// for quietly, anything else that is not the line is said once and waited past.
Descriptor SerialLine::reconnect(bool due) {
  if (!due || rule_ == ReopenRule::never) return {};
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  auto device = open_device(path_, [&](const ResolvedPath& now) -> Result<void> {
    if (auto checked = may_come_back(rule_, device_, now.st); !checked.ok()) return checked;
    return may_follow_now(now);
  });
  if (!device.ok()) {
    say_once(path_ + ": not back: " + device.reason() + "; trying again every second");
    return {};
  }
  OpenDevice d = device.take();
  lock_ = std::move(d.lock);
  if (rule_ == ReopenRule::as_linked) link_when_opened_ = std::move(d.named_link);
  modem_ioctls_ = true;
  said_.clear();
  return std::move(d.fd);
}

}  // namespace host

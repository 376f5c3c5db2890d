#include "platform/host/lines/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "platform/host/lines/termios2.h"

namespace host {

namespace {

std::string link_target(const std::string& link) {
  std::array<char, 4096> text{};
  const ssize_t n = ::readlink(link.c_str(), text.data(), text.size() - 1);
  return n > 0 ? std::string(text.data(), static_cast<std::size_t>(n)) : std::string();
}

// A link left by a run of this program that did not end through exit (killed): it
// points into /dev/pts/ at a pty that no longer exists, or at the one just made for
// us, which got the number that run's pty had.
bool stale_pty_link(const std::string& link, const std::string& ours) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  const std::string target = link_target(link);
  if (target == ours) return true;
  return target.starts_with(pty_slave_dir) && ::access(target.c_str(), F_OK) != 0 && errno == ENOENT;
}

}  // namespace

Result<MadePath> make_pty_link(const std::string& link, const std::string& target) {
  const SignalsHeld held;  // noted for a fault's removal before any signal can come
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno != EEXIST) return system_failure("cannot make the link " + printable(link));
    if (!stale_pty_link(link, target))
      return Failure{printable(link) + " exists and is not a link left by an earlier run"};
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
      return system_failure("cannot replace the stale link " + printable(link));
    if (::symlink(target.c_str(), link.c_str()) != 0) return system_failure("cannot make the link " + printable(link));
  }
  return MadePath(link, MadeAs::link, target, "the link " + printable(link));
}

Result<std::unique_ptr<PtyLine>> PtyLine::open(unsigned com, const std::string& link) {
  Descriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master) return system_failure("cannot create a pseudo-terminal");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return system_failure("cannot unlock the pseudo-terminal");
  std::array<char, 128> name{};
  if (const int err = ::ptsname_r(master.get(), name.data(), name.size()))
    return system_failure("cannot name the pseudo-terminal", err);
  const std::string slave = name.data();
  // Settings made through the master are the slave's: raw for the far end.
  if (auto raw = termios2::make_raw(master.get()); !raw.ok()) return raw.failure();
  // Until some slave has been opened and closed, the master cannot tell "nobody there"
  // from "nothing sent"; one open and close here makes it report the hang-up.
  if (Descriptor slave_fd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); !slave_fd) {
    return system_failure("cannot open " + slave);
  }
  MadePath made;
  if (!link.empty()) {
    auto result = make_pty_link(link, slave);
    if (!result.ok()) return result.failure();
    made = result.take();
  }
  return std::make_unique<PtyLine>(com, std::move(master), slave, std::move(made));
}

PtyLine::PtyLine(unsigned com, Descriptor master, std::string slave, MadePath link)
    : TtyLine(com, std::move(master)), slave_(std::move(slave)), link_(std::move(link)) {
  keep_own_deadline();  // the far end is looked for while nobody has it open
  refresh_modem_status();
}

// EIO on the master: nobody has the slave open. Not a loss: the far end may come.
void PtyLine::read_ended(int err) {
  if (err == EIO) {
    refresh_modem_status();
    next_far_end_look_ = Clock::now() + far_end_check;
    return;
  }
  FdLine::read_ended(err);
}

// A line that is ending (said lost once what it gave is shown) is the base's, whether
// the far end is there or not.
std::optional<Time> PtyLine::deadline() const {
  if (lost() || far_end_open_ || ending()) return FdLine::deadline();
  return next_far_end_look_;
}

void PtyLine::deadline_reached(Time now, bool loop_waits) {
  if (lost() || far_end_open_ || ending()) {
    FdLine::deadline_reached(now, loop_waits);
    return;
  }
  refresh_modem_status();
  if (far_end_open_) read_when_asked();
  next_far_end_look_ = now + far_end_check;
}

// With nobody on the far end the bytes go nowhere, as on a cable with nothing on it,
// rather than waiting in the pty for whoever opens it next. The far end may have come
// since it was last looked at, so that is looked at again first.
ssize_t PtyLine::write_byte(std::uint8_t byte) {
  if (!far_end_open_) {
    refresh_modem_status();
    if (!far_end_open_) return 1;
    read_when_asked();
  }
  return FdLine::write_byte(byte);
}

void PtyLine::look_for_far_end() {
  pollfd p{fd(), POLLIN, 0};
  if (retry_eintr([&] { return ::poll(&p, 1, 0); }) >= 0) far_end_open_ = (p.revents & POLLHUP) == 0;
}

std::uint8_t PtyLine::sample_modem_status() {
  look_for_far_end();
  return far_end_open_ ? null_modem_lines : 0;
}

}  // namespace host

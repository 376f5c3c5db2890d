// A new pseudo-terminal for another program to open, with an optional symbolic link to
// its slave. On this line the UART sees what a null-modem cable would: CTS, DSR and DCD
// while the far end has the slave open.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/host/failure.h"
#include "platform/host/fd_line.h"

namespace host {

// A symbolic link that this process made, removed again by the process that made it.
class PtyLink {
 public:
  PtyLink() = default;
  PtyLink(PtyLink&& other) noexcept;
  PtyLink& operator=(PtyLink&& other) noexcept;
  PtyLink(const PtyLink&) = delete;
  PtyLink& operator=(const PtyLink&) = delete;
  ~PtyLink();

  // Makes `link` point at `target`. An existing `link` is replaced only when it is a
  // symbolic link into /dev/pts/ whose pty is gone, or that names `target` itself (a
  // link left by a run that was killed, its pty number given to us again); anything
  // else there is refused, since it may be another program's.
  static Result<PtyLink> make(const std::string& link, const std::string& target);

 private:
  PtyLink(std::string link, std::string target, pid_t owner)
      : link_(std::move(link)), target_(std::move(target)), owner_(owner) {}
  void remove();

  std::string link_;
  std::string target_;
  pid_t owner_ = 0;
};

class PtyLine final : public FdLine {
 public:
  // `master` is set up already; `slave` is its path.
  PtyLine(unsigned com, Descriptor master, std::string slave, PtyLink link);
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;
  ~PtyLine() override = default;

  // A new pty in raw mode, and LINK to it when `link` is not empty.
  static Result<std::unique_ptr<PtyLine>> open(unsigned com, const std::string& link);

  const std::string& slave_path() const { return slave_; }
  // While nobody has the slave open the master reports a hang-up, which would end every
  // wait at once: it is left out of the wait then, and looked at again every
  // far_end_check for someone opening the slave.
  static constexpr std::chrono::milliseconds far_end_check{200};
  int dry_fd() const override { return far_end_open_ ? FdLine::dry_fd() : -1; }
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now) override;

 private:
  void read_ended(int err) override;
  ssize_t write_byte(std::uint8_t byte) override;
  void push_settings() override;
  std::uint8_t sample_modem_status() override;

  std::string slave_;
  PtyLink link_;
  bool far_end_open_ = false;
  bool break_on_ = false;
  Time next_far_end_look_{};
};

}  // namespace host

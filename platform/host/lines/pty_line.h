// A new pseudo-terminal for another program to open, with an optional symbolic link to
// its slave. On this line the UART sees what a null-modem cable would: CTS, DSR and DCD
// while the far end has the slave open.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/host/core/failure.h"
#include "platform/host/lines/made_path.h"
#include "platform/host/lines/tty_line.h"

namespace host {

// Makes `link` point at `target`, removed again as a MadePath. An existing `link` is
// replaced only when it is a symbolic link into /dev/pts/ whose pty is gone, or that
// names `target` itself (a link left by a run that was killed, its pty number given to
// us again); anything else there is refused, since it may be another program's.
Result<MadePath> make_pty_link(const std::string& link, const std::string& target);

class PtyLine final : public TtyLine {
 public:
  // `master` is set up already; `slave` is its path.
  PtyLine(unsigned com, Descriptor master, std::string slave, MadePath link);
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
  int read_wait_fd() const override { return far_end_open_ ? FdLine::read_wait_fd() : -1; }
  std::optional<Time> deadline() const override;
  void deadline_reached(Time now, bool loop_waits) override;

 private:
  void read_ended(int err) override;
  ssize_t write_byte(std::uint8_t byte) override;
  // The modem inputs are the far end's presence: taking them looks for it
  // (look_for_far_end()) too.
  std::uint8_t sample_modem_status() override;
  // far_end_open_ taken again: the far end is there while the master reports no hang-up.
  void look_for_far_end();

  std::string slave_;
  MadePath link_;
  bool far_end_open_ = false;
  Time next_far_end_look_{};
};

}  // namespace host

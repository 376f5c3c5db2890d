// A host serial device (a USB adapter, a built-in port): raw mode, exclusive use, the
// UART's speed, framing, break and modem lines, and retries when it goes away.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/host/core/failure.h"
#include "platform/host/lines/lock_file.h"
#include "platform/host/lines/made_path.h"
#include "platform/host/lines/terminal_path.h"
#include "platform/host/lines/tty_line.h"

namespace host {

// An open, locked device in raw mode.
struct OpenDevice {
  Descriptor fd;
  MadePath lock;
  dev_t device = 0;                     // its device number
  std::string real_path;                // its path, links resolved
  std::optional<LinkState> named_link;  // the path it was opened by, when that is a link
};

// Where a lost line may come back, fixed when it is first opened. Retrying by path
// alone would open whatever the system puts there next.
enum class ReopenRule {
  never,        // a pseudo-terminal named by its own path: its number goes to the next new terminal
  as_linked,    // a symbolic link to a pseudo-terminal: whatever terminal device its maker points it at
  same_driver,  // any other device path, by-id links included: a character device of the same major only
};

// The rule for a line opened through `path` (`path_is_link` as lstat found it) onto
// `device`, whose path with every link resolved is `real_path`.
ReopenRule reopen_rule(bool path_is_link, dev_t device, const std::string& real_path);

// Whether what the path names now (`now`, as stat found it) is where the line lost
// from `before` may come back; the failure says why not.
Result<void> may_come_back(ReopenRule rule, dev_t before, const struct stat& now);

// Whether a lost line's link (`now`) may be followed to the terminal it names: only once
// it was re-pointed since the line was opened (`before`; its maker may have died and
// the number gone to a new terminal). Whose terminal it may be is judge_terminal()'s.
Result<void> may_follow_link(const std::optional<LinkState>& before, const LinkState& now);

// Opens `path` as a serial line, the one way every open of a line's path goes: resolved
// without side effects, judged (judge_terminal()), then refused when `acceptable`
// fails for what was resolved, or when another program holds it (UUCP lock file,
// flock). Only the object judged is opened. Takes exclusive use (TIOCEXCL).
Result<OpenDevice> open_device(const std::string& path,
                               const std::function<Result<void>(const ResolvedPath&)>& acceptable = {});

class SerialLine final : public TtyLine {
 public:
  SerialLine(unsigned com, std::string path, OpenDevice device, ReopenRule rule);
  ~SerialLine() override;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  static Result<std::unique_ptr<SerialLine>> open(unsigned com, const std::string& path);

 private:
  void push_modem_control() override;
  std::uint8_t sample_modem_status() override;
  Descriptor reconnect(bool due) override;
  void on_lost() override;
  void read_ended(int err) override;
  bool looked_for() const override { return rule_ != ReopenRule::never; }
  void give_back();
  // What the link to a pty names now may be followed, or why not.
  Result<void> may_follow_now(const ResolvedPath& now) const;
  // One line on standard error per reason and loss: the retries go on quietly.
  void say_once(const std::string& text);

  std::string path_;
  MadePath lock_;
  ReopenRule rule_ = ReopenRule::never;
  dev_t device_ = 0;  // what was opened first
  // ReopenRule::as_linked: the link as it was when the line was last opened. Unchanged
  // since, it is not followed: its maker has not pointed it at a new terminal.
  std::optional<LinkState> link_when_opened_;
  std::set<std::string> said_;
  bool modem_ioctls_ = true;  // a pty standing in for the device refuses them (ENOTTY)
};

}  // namespace host

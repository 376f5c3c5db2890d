// A host serial device (a USB adapter, a built-in port): raw mode, exclusive use, the
// UART's speed, framing, break and modem lines, and retries when it goes away.
#pragma once

#include <memory>
#include <string>

#include "platform/host/failure.h"
#include "platform/host/fd_line.h"
#include "platform/host/lock_file.h"

namespace host {

// An open, locked device in raw mode.
struct OpenDevice {
  Descriptor fd;
  LockFile lock;
};

// Opens `path` as a serial line: refused when it is not a terminal device or another
// program holds it (UUCP lock file, flock). Takes exclusive use (TIOCEXCL).
Result<OpenDevice> open_device(const std::string& path);

class SerialLine final : public FdLine {
 public:
  SerialLine(unsigned com, std::string path, OpenDevice device);
  ~SerialLine() override;
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  static Result<std::unique_ptr<SerialLine>> open(unsigned com, const std::string& path);

 private:
  void push_settings() override;
  void push_modem_control() override;
  std::uint8_t sample_modem_status() override;
  Descriptor reconnect(bool due) override;
  void on_lost() override;
  void give_back();

  std::string path_;
  LockFile lock_;
  bool break_on_ = false;
  bool modem_ioctls_ = true;  // a pty standing in for the device refuses them (ENOTTY)
};

}  // namespace host

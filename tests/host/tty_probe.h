// A tty's speed and framing as the kernel holds them, read with TCGETS2 on its own,
// apart from the code under test.
#pragma once

namespace host::testing {

struct TtyFraming {
  unsigned speed = 0;  // output speed, bit/s
  bool cstopb = false;
  bool parodd = false;
  bool cmspar = false;
  bool ok = false;
};

// A pty master gives its slave's settings.
TtyFraming read_framing(int fd);

}  // namespace host::testing

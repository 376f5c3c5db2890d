// Speed and framing of a terminal device as the kernel holds them (termios2).
#pragma once

namespace kolven::testing {

struct LineSettings {
  unsigned speed = 0;      // bits per second, any value
  unsigned data_bits = 0;  // 5 to 8
  bool two_stop_bits = false;
  bool parity = false;
  bool ok = false;
};

LineSettings read_line_settings(int fd);

}  // namespace kolven::testing

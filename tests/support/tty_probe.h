// A tty's speed and framing as the kernel holds them, read with TCGETS2 on its own,
// apart from the code under test.
#pragma once

namespace kolven::testing {

struct TtyFraming {
  unsigned speed = 0;      // output speed, bit/s
  unsigned data_bits = 0;  // 5 to 8
  bool parenb = false;
  bool cstopb = false;
  bool parodd = false;
  bool cmspar = false;
  bool raw = false;    // no echo, no line editing, no signals, no CR/NL mapping, no XON/XOFF, no output processing
  bool hupcl = false;  // closing drops DTR and RTS
  bool local = false;  // CLOCAL and CREAD
  bool ok = false;
};

// A pty master gives its slave's settings.
TtyFraming read_framing(int fd);

// Sets HUPCL, as a serial device has it after boot (a pty starts without it).
bool set_hupcl(int fd);

// Sets speed, data bits, parity (even when `parenb`), two stop bits when `cstopb`, and
// HUPCL; the rest of the settings are kept.
bool set_framing(int fd, unsigned speed, unsigned data_bits, bool parenb, bool cstopb, bool hupcl);

}  // namespace kolven::testing

// Speed and framing of a host terminal device through the kernel's termios2, which
// takes any speed (14400 has no B constant). The kernel header it needs clashes with
// <termios.h>, so this interface names no termios type and termios2.cpp is the only
// file that includes it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/host/core/failure.h"
#include "platform/pc/line.h"

namespace host::termios2 {

// The c_cflag bits and the break state of a UART's framing.
struct Cflags {
  std::uint32_t cflag = 0;  // within framing_mask()
  bool send_break = false;
  friend bool operator==(const Cflags&, const Cflags&) = default;
};

// Word length, stop bits, parity and break in termios terms. Pure.
Cflags cflags_for(const pc::Framing& framing);

// The c_cflag bits that cflags_for() decides: CSIZE, CSTOPB, PARENB, PARODD, CMSPAR.
std::uint32_t framing_mask();

// Raw mode for a serial line: no line discipline processing, no flow control, the
// receiver on, modem lines ignored for opening (CLOCAL), and HUPCL off so that closing
// leaves DTR and RTS as the program set them.
Result<void> make_raw(int fd);

// Speed in bit/s (nothing keeps the device's speed) and framing (nothing keeps the
// device's framing).
Result<void> set_line(int fd, std::optional<unsigned> speed, const std::optional<pc::Framing>& framing);

// Starts or ends a break condition.
Result<void> set_break(int fd, bool on);

}  // namespace host::termios2

// The UART's decoded framing as termios c_cflag bits and break, against the kernel's own
// constants: every word length, parity and stop size once.
#include <asm/termbits.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/host/lines/termios2.h"

namespace {

using host::termios2::cflags_for;
using host::termios2::framing_mask;
using pc::Parity;
using pc::StopBits;

struct Case {
  pc::Framing framing;
  std::uint32_t cflag;
};

constexpr std::array<Case, 10> cases = {{
    {{5, Parity::none, StopBits::one, false}, CS5},
    {{6, Parity::none, StopBits::one, false}, CS6},
    {{7, Parity::none, StopBits::one, false}, CS7},
    {{8, Parity::none, StopBits::one, false}, CS8},
    {{8, Parity::none, StopBits::two, false}, CS8 | CSTOPB},
    {{5, Parity::none, StopBits::one_and_half, false}, CS5 | CSTOPB},  // the nearest a tty has
    {{7, Parity::odd, StopBits::one, false}, CS7 | PARENB | PARODD},
    {{7, Parity::even, StopBits::one, false}, CS7 | PARENB},
    {{7, Parity::mark, StopBits::one, false}, CS7 | PARENB | PARODD | CMSPAR},
    {{7, Parity::space, StopBits::one, true}, CS7 | PARENB | CMSPAR},
}};

TEST(TermiosFraming, EachWordLengthParityAndStopSizeAsCflag) {
  for (const Case& c : cases) {
    const auto got = cflags_for(c.framing);
    EXPECT_EQ(got.cflag, c.cflag) << "wanted cflag 0x" << std::hex << c.cflag << ", got 0x" << got.cflag;
    EXPECT_EQ(got.send_break, c.framing.send_break) << "cflag 0x" << std::hex << c.cflag;
    EXPECT_EQ(got.cflag & ~framing_mask(), 0U) << "cflag 0x" << std::hex << c.cflag << ": bits outside the mask";
  }
}

}  // namespace

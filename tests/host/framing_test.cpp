// LCR bits 0-6 to termios c_cflag bits and break: every one of the 128 combinations,
// against the kernel's own constants.
#include <asm/termbits.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "platform/host/lines/termios2.h"

namespace {

using host::termios2::framing_for;
using host::termios2::framing_mask;

struct Field {
  std::uint8_t lcr;
  std::uint32_t cflag;
};

// Word length select: bits 0-1.
constexpr std::array<Field, 4> word_lengths = {{{0x00, CS5}, {0x01, CS6}, {0x02, CS7}, {0x03, CS8}}};
// Parity: bits 3-5 (enable, even select, stick); without enable the others mean nothing.
constexpr std::array<Field, 8> parities = {{
    {0x00, 0},                         // none
    {0x08, PARENB | PARODD},           // odd
    {0x18, PARENB},                    // even
    {0x28, PARENB | PARODD | CMSPAR},  // stick 1 (mark)
    {0x38, PARENB | CMSPAR},           // stick 0 (space)
    {0x10, 0},
    {0x20, 0},
    {0x30, 0},
}};

TEST(LcrFraming, EveryWordLengthStopBitParityAndBreakCombination) {
  unsigned covered = 0;
  for (const Field& word : word_lengths) {
    for (const std::uint8_t stop : {std::uint8_t{0x00}, std::uint8_t{0x04}}) {
      for (const Field& parity : parities) {
        for (const std::uint8_t brk : {std::uint8_t{0x00}, std::uint8_t{0x40}}) {
          const auto lcr = static_cast<std::uint8_t>(word.lcr | stop | parity.lcr | brk);
          const std::uint32_t want = word.cflag | (stop ? CSTOPB : 0U) | parity.cflag;
          const auto got = framing_for(lcr);
          EXPECT_EQ(got.cflag, want) << "LCR 0x" << std::hex << unsigned{lcr} << ": wanted cflag 0x" << want
                                     << ", got 0x" << got.cflag;
          EXPECT_EQ(got.send_break, brk != 0) << "LCR 0x" << std::hex << unsigned{lcr};
          EXPECT_EQ(got.cflag & ~framing_mask(), 0U) << "LCR 0x" << std::hex << unsigned{lcr} << " sets bits outside the mask";
          ++covered;
        }
      }
    }
  }
  EXPECT_EQ(covered, 128U);
}

}  // namespace

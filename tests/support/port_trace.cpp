// inportb and outportb as the driver's and the routine's calls reach them in a test
// program that links this (tests/CMakeLists.txt: kolven_port_trace): traced, then the
// platform's own.
#include "support/port_trace.h"

// The functions as the linker names them.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): linker --wrap names
extern "C" {
unsigned char __real__Z7inportbt(unsigned short port);
void __real__Z8outportbth(unsigned short port, unsigned char value);

unsigned char __wrap__Z7inportbt(unsigned short port) {
  return pc::testing::traced_in(port, [](std::uint16_t p) { return __real__Z7inportbt(p); });
}

void __wrap__Z8outportbth(unsigned short port, unsigned char value) {
  pc::testing::traced_out(port, value, [](std::uint16_t p, std::uint8_t v) { __real__Z8outportbth(p, v); });
}
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

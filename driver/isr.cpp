// The receive interrupt routine. It runs with interrupts disabled, touches only locked
// memory, and calls nothing but the port reads and writes.
#include "zelasync.h"

#include "pcio.h"

namespace {

constexpr unsigned char LsrDataReady = 0x01;
constexpr unsigned short PicCommandPort = 0x20;
constexpr unsigned char PicEndOfInterrupt = 0x20;  // non-specific

}  // namespace

void ZelAsyncProtISR() {
  // On the flat model the data segment is valid at any moment: no selector to load.
  while ((inportb(LSR) & LsrDataReady) != 0) {
    // Read the byte even when it cannot be kept, so the UART drops its request.
    const unsigned char byte = inportb(RDR);
    unsigned int next = RecHead + 1;
    if (next >= ZelAsyncRecSize) next = 0;
    if (next == RecTail) {
      // 32767 bytes wait unread: one more would make the ring read as empty.
      ++RecDropped;
      continue;
    }
    RecBuffer[RecHead] = byte;
    RecHead = next;
  }
  outportb(PicCommandPort, PicEndOfInterrupt);
}

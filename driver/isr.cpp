// The receive interrupt routine. It runs with interrupts disabled, touches only locked
// memory, and calls nothing but the port reads and writes.
#include "zelasync.h"

#include "pcio.h"
#include "ports.h"

void ZelAsyncProtISR() {
  // On the flat model the data segment is valid at any moment: no selector to load.
  while ((inportb(LSR) & LsrDataReady) != 0) {
    unsigned int next = RecHead + 1;
    if (next >= ZelAsyncRecSize) next = 0;
    if (next == RecTail) {
      // 32767 bytes wait unread: one more would make the ring read as empty. The rest
      // stays in the UART, its interrupt off, until ZelAsyncIn has made room.
      outportb(IER, IerNone);
      RecHeld = 1;
      break;
    }
    RecBuffer[RecHead] = inportb(RDR);
    RecHead = next;
  }
  outportb(PicCommandPort, PicEndOfInterrupt);
}

// Port I/O and the interrupt flag, on the emulated board. Each is a call into the
// platform (delivery.h); an access and enable() are delivery points.
#include "pcio.h"

#include "delivery.h"
#include "platform/pc/board.h"

unsigned char inportb(unsigned short port) {
  dos::note_call();
  const unsigned char value = pc::board().in(port);
  dos::access_point();
  return value;
}

void outportb(unsigned short port, unsigned char value) {
  dos::note_call();
  pc::board().out(port, value);
  dos::access_point();
}

int disable() {
  dos::note_call();
  return pc::board().disable();
}

int enable() {
  dos::note_call();
  const int was = pc::board().enable();
  dos::access_point();
  return was;
}

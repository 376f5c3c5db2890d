// Port I/O and the interrupt flag, on the emulated board.
#include "pcio.h"

#include "platform/pc/board.h"

unsigned char inportb(unsigned short port) { return pc::board().in(port); }

void outportb(unsigned short port, unsigned char value) { pc::board().out(port, value); }

int disable() { return pc::board().disable(); }

int enable() { return pc::board().enable(); }

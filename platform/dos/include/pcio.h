// Port I/O and the processor interrupt flag, as the system's modules see them.
#pragma once

// One byte from or to a 16-bit I/O port, in program order.
unsigned char inportb(unsigned short port);
void outportb(unsigned short port, unsigned char value);

// Clear / set the interrupt flag; each returns the previous state (1 enabled, 0 disabled).
int disable();
int enable();

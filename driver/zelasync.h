// Serial port driver: an 8250/16450/16550 UART on one of the four PC COM ports, with
// interrupt-driven reception into a ring and polled transmission.
#pragma once

// Slots of the receive ring; both indices wrap to 0 when they reach it. One slot stays
// free so that a full ring never reads as empty: at most 32767 bytes wait unread.
inline constexpr unsigned int ZelAsyncRecSize = 32768;

// I/O port of each UART register, set from the base address by ZelAsyncInit and written
// by nothing else (0 until then). Offsets 0 and 1 reach the divisor latch while LCR
// bit 7 is set.
extern unsigned short THR;   // base + 0, transmit holding (write)
extern unsigned short RDR;   // base + 0, receive data (read)
extern unsigned short BRDL;  // base + 0, divisor latch low byte
extern unsigned short IER;   // base + 1, interrupt enable
extern unsigned short BRDH;  // base + 1, divisor latch high byte
extern unsigned short FCR;   // base + 2, FIFO control (write-only)
extern unsigned short IIR;   // base + 2, interrupt identification (read-only)
extern unsigned short LCR;   // base + 3, line control
extern unsigned short MCR;   // base + 4, modem control
extern unsigned short LSR;   // base + 5, line status
extern unsigned short MSR;   // base + 6, modem status
extern unsigned short SCR;   // base + 7, scratch

// The receive ring. Only ZelAsyncProtISR writes the buffer and advances RecHead; only
// ZelAsyncIn advances RecTail; the resets set both to 0.
extern unsigned char RecBuffer[ZelAsyncRecSize];
extern unsigned int RecHead;  // slot the interrupt routine fills next
extern unsigned int RecTail;  // slot ZelAsyncIn takes next
// 1 while the ring is full and the interrupt routine has left the UART's received-data
// interrupt off: the bytes wait in the UART (and on a host line, in the host) until
// ZelAsyncIn has made ZelAsyncResumeRoom slots free, or the ring is reset.
extern unsigned char RecHeld;
inline constexpr unsigned int ZelAsyncResumeRoom = 4096;

// Opens COM1..COM3 for 0..2 and COM4 for any other value: installs the receive routine,
// unmasks its line and enables the received-data interrupt. 0 when running, 1 when no
// UART answered (the line and the vector are then given back).
int ZelAsyncInit(unsigned CommPort);
// Masks the line, disables the UART's interrupts and puts the old vector back. Does
// nothing unless the driver runs; also an exit handler.
void ZelAsyncStop();
// Speed in bit/s (0 changes nothing) and line control byte (word length, stop bits,
// parity); bit 7 of Control and the bits above it are ignored.
void ZelAsyncSet(unsigned Baud, unsigned Control);
// 0 = FIFO enabled (receive trigger 4 bytes); 1 = no working FIFO; 2 = no scratch register.
int ZelAsyncFifoInit();
// Waits, without limit, for the transmit holding register to empty, then sends the low
// 8 bits of CharOut.
void ZelAsyncOut(int CharOut);
// 1 while the transmitter still holds a byte, 0 when it takes one.
int ZelAsyncOutStat();
// Writes the modem-control bits DTR, RTS, OUT1 and loopback from Hand; OUT2 stays set.
void ZelAsyncHand(unsigned Hand);
// Always 0.
unsigned ZelAsyncStat();

// The next received byte, 0 to 255, or -1 when the ring is empty. Turns the receive
// interrupt on again once a full ring has room.
int ZelAsyncIn();
// Unread bytes in the ring, 0 to 32767.
int ZelAsyncInStat();
// Discards every unread byte; a receive interrupt held off by a full ring is on again.
void ZelAsyncClear();

// The receive interrupt routine, installed on the port's vector by ZelAsyncInit.
void ZelAsyncProtISR();

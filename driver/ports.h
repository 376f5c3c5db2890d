// The values and bits the driver writes to and reads from its I/O ports: the master
// 8259A's, and the UART's, each under the register it belongs to.
#pragma once

// Master 8259A.
inline constexpr unsigned short PicCommandPort = 0x20;
inline constexpr unsigned char PicEndOfInterrupt = 0x20;  // non-specific
inline constexpr unsigned short PicMaskPort = 0x21;       // interrupt mask register

// 1.8432 MHz crystal divided by 16: the speed at divisor 1.
inline constexpr unsigned UartClock = 115200;

// LCR, line control.
inline constexpr unsigned char LcrDlab = 0x80;  // divisor latch access
inline constexpr unsigned char LcrNoDlab = 0x7F;

// IER, interrupt enable.
inline constexpr unsigned char IerNone = 0x00;
inline constexpr unsigned char IerRxData = 0x01;  // received data available

// IIR, interrupt identification (read).
inline constexpr unsigned char IirNoInterrupt = 0x01;  // no interrupt pending
inline constexpr unsigned char IirFifosOn = 0xC0;      // FIFOs enabled and working

// FCR, FIFO control (write).
inline constexpr unsigned char FcrProbe = 0x0F;     // enable, clear both, DMA mode, trigger 1
inline constexpr unsigned char FcrTrigger4 = 0x43;  // enable, clear receive, trigger 4

// MCR, modem control.
inline constexpr unsigned char McrOut2 = 0x08;  // gates the interrupt onto the bus line
inline constexpr unsigned char McrNoOut2 = 0xF7;

// LSR, line status.
inline constexpr unsigned char LsrDataReady = 0x01;
inline constexpr unsigned char LsrThrEmpty = 0x20;  // transmit holding register empty

// SCR, scratch.
inline constexpr unsigned char ScrProbe = 0x55;

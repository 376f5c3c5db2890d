// 16550A register offsets and bits, with the data sheet's names.
#pragma once

#include <cstdint>

namespace pc::uart {

namespace reg {
inline constexpr std::uint8_t rbr = 0;  // receiver buffer (read, DLAB 0)
inline constexpr std::uint8_t thr = 0;  // transmitter holding (write, DLAB 0)
inline constexpr std::uint8_t dll = 0;  // divisor latch LSB (DLAB 1)
inline constexpr std::uint8_t ier = 1;  // interrupt enable (DLAB 0)
inline constexpr std::uint8_t dlm = 1;  // divisor latch MSB (DLAB 1)
inline constexpr std::uint8_t iir = 2;  // interrupt identification (read)
inline constexpr std::uint8_t fcr = 2;  // FIFO control (write)
inline constexpr std::uint8_t lcr = 3;  // line control
inline constexpr std::uint8_t mcr = 4;  // modem control
inline constexpr std::uint8_t lsr = 5;  // line status
inline constexpr std::uint8_t msr = 6;  // modem status
inline constexpr std::uint8_t scr = 7;  // scratch
}  // namespace reg

namespace ier {
inline constexpr std::uint8_t erbfi = 0x01;  // enable received data available interrupt
inline constexpr std::uint8_t etbei = 0x02;  // enable transmitter holding register empty interrupt
inline constexpr std::uint8_t elsi = 0x04;   // enable receiver line status interrupt
inline constexpr std::uint8_t edssi = 0x08;  // enable modem status interrupt
inline constexpr std::uint8_t writable = 0x0F;
}  // namespace ier

namespace iir {
inline constexpr std::uint8_t no_interrupt = 0x01;    // "0" if interrupt pending
inline constexpr std::uint8_t modem_status = 0x00;    // priority 4
inline constexpr std::uint8_t thr_empty = 0x02;       // priority 3
inline constexpr std::uint8_t rx_data = 0x04;         // priority 2
inline constexpr std::uint8_t rx_line_status = 0x06;  // priority 1 (highest)
inline constexpr std::uint8_t char_timeout = 0x0C;    // priority 2, FIFO mode only
inline constexpr std::uint8_t id_mask = 0x0F;         // bits 3-0: the interrupt's identity
inline constexpr std::uint8_t fifos_enabled = 0xC0;   // bits 7-6
}  // namespace iir

namespace fcr {
inline constexpr std::uint8_t fifo_enable = 0x01;
inline constexpr std::uint8_t rcvr_reset = 0x02;
inline constexpr std::uint8_t xmit_reset = 0x04;
inline constexpr std::uint8_t dma_mode = 0x08;
inline constexpr std::uint8_t trigger_mask = 0xC0;  // receiver trigger: 1, 4, 8, 14 bytes
inline constexpr unsigned trigger_shift = 6;
}  // namespace fcr

namespace lcr {
inline constexpr std::uint8_t wls_mask = 0x03;  // word length select
inline constexpr std::uint8_t stb = 0x04;       // number of stop bits
inline constexpr std::uint8_t pen = 0x08;       // parity enable
inline constexpr std::uint8_t eps = 0x10;       // even parity select
inline constexpr std::uint8_t stick = 0x20;     // stick parity
inline constexpr std::uint8_t sbrk = 0x40;      // set break
inline constexpr std::uint8_t dlab = 0x80;      // divisor latch access bit
}  // namespace lcr

namespace mcr {
inline constexpr std::uint8_t dtr = 0x01;   // data terminal ready
inline constexpr std::uint8_t rts = 0x02;   // request to send
inline constexpr std::uint8_t out1 = 0x04;  // OUT 1
inline constexpr std::uint8_t out2 = 0x08;  // OUT 2, gates the PC card's interrupt line
inline constexpr std::uint8_t loop = 0x10;  // loopback
inline constexpr std::uint8_t writable = 0x1F;
}  // namespace mcr

namespace lsr {
inline constexpr std::uint8_t dr = 0x01;    // data ready
inline constexpr std::uint8_t oe = 0x02;    // overrun error
inline constexpr std::uint8_t pe = 0x04;    // parity error
inline constexpr std::uint8_t fe = 0x08;    // framing error
inline constexpr std::uint8_t bi = 0x10;    // break interrupt
inline constexpr std::uint8_t thre = 0x20;  // transmitter holding register empty
inline constexpr std::uint8_t temt = 0x40;  // transmitter empty
inline constexpr std::uint8_t rx_fifo_error = 0x80;
inline constexpr std::uint8_t errors = oe | pe | fe | bi;
}  // namespace lsr

namespace msr {
inline constexpr std::uint8_t dcts = 0x01;  // delta clear to send
inline constexpr std::uint8_t ddsr = 0x02;  // delta data set ready
inline constexpr std::uint8_t teri = 0x04;  // trailing edge ring indicator
inline constexpr std::uint8_t ddcd = 0x08;  // delta data carrier detect
inline constexpr std::uint8_t cts = 0x10;
inline constexpr std::uint8_t dsr = 0x20;
inline constexpr std::uint8_t ri = 0x40;
inline constexpr std::uint8_t dcd = 0x80;
inline constexpr std::uint8_t deltas = 0x0F;
inline constexpr std::uint8_t lines = 0xF0;  // the modem inputs themselves
}  // namespace msr

}  // namespace pc::uart

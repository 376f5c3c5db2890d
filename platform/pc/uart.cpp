#include "uart.h"

#include <array>
#include <utility>

namespace pc {

using namespace uart;

namespace {
// A line reports its modem inputs in MSR's own layout.
static_assert(modem_in::cts == msr::cts && modem_in::dsr == msr::dsr && modem_in::ri == msr::ri &&
              modem_in::dcd == msr::dcd);
// ... and its receive errors in LSR's.
static_assert(line_error::overrun == lsr::oe && line_error::parity == lsr::pe && line_error::framing == lsr::fe &&
              line_error::break_seen == lsr::bi);
constexpr unsigned five_bits = 5;

Framing framing_of(std::uint8_t bits) {
  Framing f;
  f.data_bits = five_bits + (bits & lcr::wls_mask);
  // The second stop bit is half a bit long with five data bits.
  if (bits & lcr::stb) f.stop_bits = f.data_bits == five_bits ? StopBits::one_and_half : StopBits::two;
  if (bits & lcr::pen) {
    // Stick parity sends the inverse of the even parity select as a fixed bit.
    if (bits & lcr::stick) f.parity = (bits & lcr::eps) ? Parity::space : Parity::mark;
    else f.parity = (bits & lcr::eps) ? Parity::even : Parity::odd;
  }
  f.send_break = (bits & lcr::sbrk) != 0;
  return f;
}
}  // namespace

LineSettings settings_for(std::uint16_t divisor, std::uint8_t lcr) {
  const auto bits = static_cast<std::uint8_t>(lcr & ~lcr::dlab);
  return {divisor, bits, divisor == 0 ? 0 : base_speed / divisor, framing_of(bits)};
}

Uart::Uart(UartKind kind, std::unique_ptr<LineBackend> line) : traits_(traits_of(kind)), line_(std::move(line)) {
  msr_ = modem_inputs();
}

std::uint8_t Uart::read_register(std::uint8_t offset) {
  switch (offset) {
    case reg::rbr: return dlab() ? dll_ : read_rbr();
    case reg::ier: return dlab() ? dlm_ : ier_;
    case reg::iir: return read_iir();
    case reg::lcr: return lcr_;
    case reg::mcr: return mcr_;
    case reg::lsr: return read_lsr();
    case reg::msr: return read_msr();
    case reg::scr:
      // Without a scratch register the address floats high.
      return traits_.scratch ? scr_ : 0xFF;
    default: return 0xFF;
  }
}

void Uart::write(std::uint8_t offset, std::uint8_t value) {
  output_touched_ = true;
  switch (offset) {
    case reg::thr:
      if (dlab()) dll_ = value;
      else write_thr(value);
      break;
    case reg::ier:
      if (dlab()) dlm_ = value;
      else write_ier(value);
      break;
    case reg::fcr: write_fcr(value); break;
    case reg::lcr: write_lcr(value); break;
    case reg::mcr: write_mcr(value); break;
    case reg::scr:
      if (traits_.scratch) scr_ = value;
      break;
    default:  // LSR and MSR are read-only
      break;
  }
}

// Interrupt identification in the data sheet's priority order. Every register access
// that can change the answer is followed by the board looking at interrupt_output().
std::uint8_t Uart::identify() const {
  std::uint8_t id = iir::no_interrupt;
  if ((ier_ & ier::elsi) && lsr_errors_) {
    id = iir::rx_line_status;
  } else if ((ier_ & ier::erbfi) && rx_.size() >= rx_level_) {
    id = iir::rx_data;
  } else if ((ier_ & ier::erbfi) && fifo_mode() && !rx_.empty() && rx_idle_) {
    id = iir::char_timeout;
  } else if ((ier_ & ier::etbei) && thre_interrupt_ && transmitter_empty()) {
    id = iir::thr_empty;
  } else if ((ier_ & ier::edssi) && (msr_ & msr::deltas)) {
    id = iir::modem_status;
  }
  return fifo_mode() ? static_cast<std::uint8_t>(id | iir::fifos_enabled) : id;
}

std::uint8_t Uart::read_iir() {
  const std::uint8_t id = identify();
  // Reading IIR while it names the THRE interrupt clears that interrupt.
  if ((id & iir::id_mask) == iir::thr_empty) {
    thre_interrupt_ = false;
    output_touched_ = true;
  }
  return id;
}

// A byte waits to go out, or an error is shown (and cleared).
std::uint8_t Uart::read_lsr_changing() {
  output_touched_ = true;
  if (!tx_.empty()) (void)flush_tx();
  auto value = static_cast<std::uint8_t>(lsr_errors_ | data_and_transmitter_status());
  if (fifo_mode() && lsr_errors_) value |= lsr::rx_fifo_error;
  lsr_errors_ = 0;
  return value;
}

std::uint8_t Uart::read_msr() {
  output_touched_ = true;
  set_modem_inputs(modem_inputs());
  const std::uint8_t value = msr_;
  msr_ = static_cast<std::uint8_t>(msr_ & ~msr::deltas);
  return value;
}

void Uart::write_thr(std::uint8_t value) {
  thre_interrupt_ = false;
  if (loopback()) {
    // Internal wiring: the transmitter feeds the receiver; a full FIFO overruns.
    if (rx_.size() < rx_capacity()) rx_.push(value);
    else lsr_errors_ |= lsr::oe;
    rx_idle_ = true;
    thre_interrupt_ = true;
    return;
  }
  if (tx_.size() < tx_capacity()) tx_.push(value);  // a write to a full FIFO is lost
  (void)flush_tx();
}

void Uart::write_ier(std::uint8_t value) {
  const bool was_enabled = (ier_ & ier::etbei) != 0;
  ier_ = value & ier::writable;
  // Enabling the THRE interrupt while the holding register is empty raises it at once.
  if (!was_enabled && (ier_ & ier::etbei) && tx_.empty()) thre_interrupt_ = true;
}

void Uart::write_fcr(std::uint8_t value) {
  if (traits_.fifo_size == 0) return;  // no FIFO: the address is IIR only
  const bool enable = (value & fcr::fifo_enable) != 0;
  if (enable != fifo_enabled_) {
    rx_.clear();
    tx_.clear();
  }
  fifo_enabled_ = enable;
  if (enable) {
    if (value & fcr::rcvr_reset) rx_.clear();
    if (value & fcr::xmit_reset) tx_.clear();
    trigger_ = traits_.rx_triggers[(value & fcr::trigger_mask) >> fcr::trigger_shift];
  }
  fifo_capacity_ = enable ? traits_.fifo_size : 1;
  rx_level_ = enable ? trigger_ : 1;
}

void Uart::write_lcr(std::uint8_t value) {
  lcr_ = value;
  // The divisor is taken when DLAB is cleared, so the line never sees half a divisor.
  if (!dlab()) apply_settings();
}

void Uart::write_mcr(std::uint8_t value) {
  mcr_ = value & mcr::writable;
  apply_modem_control();
  set_modem_inputs(modem_inputs());
}

bool Uart::pump() {
  bool changed = !tx_.empty() && flush_tx();
  if (line_->take_modem_change()) {
    set_modem_inputs(modem_inputs());
    changed = true;
  }
  // A THRE interrupt follows the line's readiness, which no register access announces
  // (a line lost, or back): the board looks at it again while one is enabled and due.
  if (thre_due()) changed = true;
  changed = fill_rx() || changed;
  // After the fill: errors come with the bytes they were found among.
  if (const std::uint8_t errors = line_->line_errors() & lsr::errors; errors != 0) {
    lsr_errors_ |= errors;
    changed = true;
  }
  return changed;
}

// The character time-out is raised as soon as the line has nothing more ready: waiting
// four character times, as the part does, would only delay the last bytes of a burst.
bool Uart::fill_rx() {
  if (!wants_bytes()) return false;
  const std::size_t room = rx_capacity() - rx_.size();
  if (room == 0) {
    const bool was_idle = rx_idle_;
    rx_idle_ = false;  // full: the line may well have more
    return was_idle;
  }
  std::array<std::uint8_t, largest_fifo> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled by receive
  const std::size_t got = line_->receive(std::span(bytes).first(room));
  for (std::size_t i = 0; i < got; ++i) rx_.push(bytes[i]);
  bytes_taken_ += got;
  if (total_taken_ != nullptr) *total_taken_ += got;
  const bool was_idle = rx_idle_;
  rx_idle_ = got < room;
  return got != 0 || rx_idle_ != was_idle;
}

// True when something left.
bool Uart::flush_tx() {
  const std::size_t had = tx_.size();
  while (!tx_.empty() && line_->transmit(tx_.front())) tx_.pop();
  if (had != 0 && tx_.empty()) thre_interrupt_ = true;
  return tx_.size() != had;
}

void Uart::apply_settings() {
  const auto divisor = static_cast<std::uint16_t>(dlm_ << 8 | dll_);
  if (divisor == applied_.divisor && (lcr_ & ~lcr::dlab) == applied_.lcr) return;
  const LineSettings wanted = settings_for(divisor, lcr_);
  applied_ = wanted;
  line_->apply(wanted);
}

void Uart::apply_modem_control() {
  // In loopback the modem outputs are forced inactive.
  const ModemControl wanted = loopback() ? ModemControl{}
                                         : ModemControl{(mcr_ & mcr::dtr) != 0, (mcr_ & mcr::rts) != 0};
  if (wanted == applied_control_) return;
  applied_control_ = wanted;
  line_->set_modem_control(wanted);
}

std::uint8_t Uart::modem_inputs() {
  if (!loopback()) return line_->modem_status();
  std::uint8_t lines = 0;
  if (mcr_ & mcr::rts) lines |= msr::cts;
  if (mcr_ & mcr::dtr) lines |= msr::dsr;
  if (mcr_ & mcr::out1) lines |= msr::ri;
  if (mcr_ & mcr::out2) lines |= msr::dcd;
  return lines;
}

void Uart::set_modem_inputs(std::uint8_t lines) {
  const std::uint8_t old = msr_;
  std::uint8_t deltas = old & msr::deltas;
  const std::uint8_t changed = (old ^ lines) & msr::lines;
  if (changed & msr::cts) deltas |= msr::dcts;
  if (changed & msr::dsr) deltas |= msr::ddsr;
  if (changed & msr::dcd) deltas |= msr::ddcd;
  if ((old & msr::ri) && !(lines & msr::ri)) deltas |= msr::teri;
  msr_ = static_cast<std::uint8_t>((lines & msr::lines) | deltas);
}

}  // namespace pc

// The UART and 8259A models on the board under random register reads and writes,
// random line input, modem-line changes, a far end that stalls or is lost, and random
// interrupt handlers. COM1 and COM3 share IRQ 4, COM2 is on IRQ 3; COM4 is empty.
// Input: a byte for the three UART kinds, then operations of a byte and their operands.
//
// Checked: IIR names only a cause that IER enables and that LSR or MSR shows; its FIFO
// bits only on a 16550A with its FIFO on; MSR's delta bits cover every change of its
// lines between two reads; the receive FIFO never holds more than its size, nor is the
// line asked for more; a request reaches the 8259A only from a UART with OUT2 set and
// its interrupt pending; after a delivery point with IF set nothing deliverable is left.
#include <array>
#include <cstdint>
#include <memory>

#include "fuzz/check.h"
#include "platform/pc/board.h"
#include "support/memory_line.h"
#include "platform/pc/pic.h"
#include "platform/pc/uart_regs.h"

namespace {

using fuzz::check;
namespace uart = pc::uart;

constexpr unsigned ports = 3;  // COM1 to COM3 attached
constexpr std::uint16_t empty_com4 = 0x2E8;
constexpr std::size_t fifo_size = 16;

// A memory line that checks what the UART asks of it.
class CheckedLine final : public pc::LineBackend {
 public:
  explicit CheckedLine(std::shared_ptr<pc::MemoryLineState> state) : inner_(std::move(state), &readiness()) {}

  std::size_t receive(std::span<std::uint8_t> room) override {
    check(!room.empty() && room.size() <= fifo_size, "the line is asked for what fits in the FIFO, never more");
    return inner_.receive(room);
  }
  bool transmit(std::uint8_t byte) override { return inner_.transmit(byte); }
  bool ready_to_transmit() const override { return inner_.ready_to_transmit(); }
  void apply(const pc::LineSettings& settings) override { inner_.apply(settings); }
  void set_modem_control(const pc::ModemControl& control) override { inner_.set_modem_control(control); }
  std::uint8_t modem_status() override { return inner_.modem_status(); }
  bool can_hold_back() const override { return inner_.can_hold_back(); }

 private:
  pc::MemoryLine inner_;
};

struct Port {
  std::shared_ptr<pc::MemoryLineState> line;
  pc::UartKind kind;
  std::uint8_t last_msr = 0;  // as last read
};

std::array<Port, ports> plugged;

// The start-up hold, as the platform makes it: lines that can wait are held; a held
// line is let go once its port's received-data interrupt is connected.
void hold_lines(pc::Board& b, bool hold) {
  for (unsigned com = 0; com < ports; ++com) {
    pc::Uart* u = b.uart(com);
    if (u == nullptr || !u->line().can_hold_back()) continue;
    if (hold) u->line().readiness().hold(true);
    else if (u->receive_interrupt_connected()) u->line().readiness().hold(false);
  }
}
// A line lost or back changes what a UART would request; the 8259A sees it at the next
// UART access or pump.
bool readiness_unseen = false;

std::uint16_t base_of(unsigned com) { return pc::com_wiring[com].base; }
pc::Uart& uart_of(unsigned com) { return *pc::board().uart(com); }

void check_msr(Port& p, std::uint8_t msr) {
  const unsigned changed = (p.last_msr ^ msr) & uart::msr::lines;
  if (changed & uart::msr::cts) check(msr & uart::msr::dcts, "a change of CTS shows in DCTS");
  if (changed & uart::msr::dsr) check(msr & uart::msr::ddsr, "a change of DSR shows in DDSR");
  if (changed & uart::msr::dcd) check(msr & uart::msr::ddcd, "a change of DCD shows in DDCD");
  if ((p.last_msr & uart::msr::ri) && !(msr & uart::msr::ri)) check(msr & uart::msr::teri, "RI falling shows in TERI");
  p.last_msr = msr;
}

// A read through the bus, as the program makes it.
bool is_uart_port(std::uint16_t port) {
  for (unsigned com = 0; com < ports; ++com) {
    if ((port & ~7U) == base_of(com)) return true;
  }
  return false;
}

void after_delivery_point(std::uint16_t port) {
  if (is_uart_port(port) || pc::board().interrupts_enabled()) readiness_unseen = false;
}

std::uint8_t bus_in(std::uint16_t port) {
  const std::uint8_t value = pc::board().in(port);
  after_delivery_point(port);
  for (unsigned com = 0; com < ports; ++com) {
    if (port == base_of(com) + uart::reg::msr) check_msr(plugged[com], value);
  }
  if ((port & ~7U) == empty_com4) check(value == 0xFF, "an empty address reads 0xFF");
  return value;
}

// The registers read straight from the model, with no delivery point between them.
void check_registers(unsigned com) {
  pc::Uart& u = uart_of(com);
  Port& p = plugged[com];
  const std::uint8_t lcr = u.read(uart::reg::lcr);
  const std::uint8_t iir = u.read(uart::reg::iir);
  const std::uint8_t lsr = u.read(uart::reg::lsr);
  const std::uint8_t msr = u.read(uart::reg::msr);
  check_msr(p, msr);
  const std::uint8_t mcr = u.read(uart::reg::mcr);
  check((mcr & ~uart::mcr::writable) == 0, "MCR's upper bits read 0");
  const std::uint8_t fifo_bits = iir & uart::iir::fifos_enabled;
  check((iir & 0x30U) == 0, "IIR bits 4 and 5 read 0");
  check(fifo_bits == 0 || (fifo_bits == uart::iir::fifos_enabled && p.kind == pc::UartKind::ns16550a),
        "IIR's FIFO bits both, and only on a 16550A");
  if (lsr & uart::lsr::rx_fifo_error)
    check(fifo_bits != 0 && (lsr & uart::lsr::errors), "LSR bit 7 only for an error in FIFO mode");
  check(((lsr & uart::lsr::temt) != 0) == ((lsr & uart::lsr::thre) != 0), "TEMT and THRE agree (nothing shifts)");
  const unsigned id = iir & uart::iir::id_mask;
  check(id == uart::iir::no_interrupt || id == uart::iir::rx_line_status || id == uart::iir::rx_data ||
            id == uart::iir::char_timeout || id == uart::iir::thr_empty || id == uart::iir::modem_status,
        "IIR names a cause the part has");
  if (id == uart::iir::char_timeout) check(fifo_bits != 0, "a character time-out only in FIFO mode");
  if (lcr & uart::lcr::dlab) return;  // IER's address reaches the divisor latch
  const std::uint8_t ier = u.read(uart::reg::ier);
  check((ier & ~uart::ier::writable) == 0, "IER's upper bits read 0");
  switch (id) {
    case uart::iir::rx_line_status:
      check((ier & uart::ier::elsi) && (lsr & uart::lsr::errors),
            "a line status interrupt: enabled, and LSR shows an error");
      break;
    case uart::iir::rx_data:
    case uart::iir::char_timeout:
      check((ier & uart::ier::erbfi) && (lsr & uart::lsr::dr),
            "a received-data interrupt: enabled, and LSR shows data");
      break;
    case uart::iir::thr_empty:
      check((ier & uart::ier::etbei) && (lsr & uart::lsr::thre), "a THRE interrupt: enabled, and LSR shows THRE");
      break;
    case uart::iir::modem_status:
      check((ier & uart::ier::edssi) && (msr & uart::msr::deltas),
            "a modem status interrupt: enabled, and MSR shows a change");
      break;
    default:  // none pending
      check(!((ier & uart::ier::elsi) && (lsr & uart::lsr::errors)), "an enabled line status error is an interrupt");
      if (fifo_bits == 0)
        check(!((ier & uart::ier::erbfi) && (lsr & uart::lsr::dr)), "enabled data ready is an interrupt");
      break;
  }
}

// Reads the receive FIFO empty, straight from the model.
void drain(unsigned com) {
  pc::Uart& u = uart_of(com);
  if (u.read(uart::reg::lcr) & uart::lcr::dlab) return;  // RBR's address reaches the divisor latch
  const bool fifo = (u.read(uart::reg::iir) & uart::iir::fifos_enabled) != 0;
  std::size_t held = 0;
  while (u.read(uart::reg::lsr) & uart::lsr::dr) {
    (void)u.read(uart::reg::rbr);
    ++held;
    check(held <= (fifo ? fifo_size : 1U), "the receive FIFO holds no more than its size");
  }
}

void check_board() {
  pc::Board& b = pc::board();
  pc::pic::Pic& pic = b.pic();
  std::array<bool, pc::pic::lines> driven{};
  for (unsigned com = 0; com < ports; ++com) {
    pc::Uart& u = uart_of(com);
    if (!u.interrupt_output()) continue;
    check(u.read(uart::reg::mcr) & uart::mcr::out2, "a UART drives its interrupt line only with OUT2 set");
    driven[pc::com_wiring[com].irq] = true;
  }
  for (unsigned line = 0; line < pc::pic::lines && !readiness_unseen; ++line) {
    if (pic.irr() & (1U << line))
      check(driven[line], "an interrupt request only while a UART with OUT2 drives the line");
  }
  if (const auto next = pic.next_deliverable()) {
    const unsigned bit = 1U << *next;
    check((pic.irr() & bit) && !(pic.imr() & bit) && (pic.isr() & (bit | (bit - 1))) == 0,
          "what the 8259A would deliver is requested, unmasked, and nothing as high is in service");
  }
}

void check_delivered() {
  if (pc::board().interrupts_enabled())
    check(!pc::board().pic().next_deliverable(), "a delivery point delivers what is due");
}

// Interrupt handlers a program might install.
void reading_handler() {
  const std::uint16_t com1 = base_of(0);
  (void)bus_in(static_cast<std::uint16_t>(com1 + uart::reg::iir));
  (void)bus_in(static_cast<std::uint16_t>(com1 + uart::reg::rbr));
  pc::board().out(pc::pic::port::command, pc::pic::ocw::non_specific_eoi);
}
void silent_handler() {}  // never sends the end of interrupt

void set_handler(unsigned irq, std::uint8_t choice) {
  const unsigned number = pc::pic::vector_base + irq;
  switch (choice % 4U) {
    case 0: pc::board().set_vector(number, pc::Board::default_vector(number)); break;
    case 1:
      pc::board().set_vector(number, {pc::code_selector, reinterpret_cast<unsigned long>(&reading_handler)});
      break;
    case 2:
      pc::board().set_vector(number, {pc::code_selector, reinterpret_cast<unsigned long>(&silent_handler)});
      break;
    default: pc::board().set_vector(number, {pc::code_selector, 0}); break;
  }
}

// A port address: a register of COM1 to COM4, or the 8259A.
std::uint16_t port_of(std::uint8_t choice) {
  const unsigned n = choice % 34U;
  if (n < 32) return static_cast<std::uint16_t>((n < 24 ? base_of(n / 8) : empty_com4) + n % 8);
  return n == 32 ? pc::pic::port::command : pc::pic::port::imr;
}

void plug_in(std::uint8_t kinds) {
  pc::board().reset();
  unsigned k = kinds;
  for (unsigned com = 0; com < ports; ++com, k /= 3) {
    Port& p = plugged[com];
    p.line = std::make_shared<pc::MemoryLineState>();
    p.line->can_hold_back = (kinds & 0x80U) != 0;
    p.kind = pc::uart_kinds[k % 3].kind;
    p.last_msr = 0;
    pc::board().attach(com, std::make_unique<CheckedLine>(p.line), p.kind);
  }
}

// One operation of the input: `op` is its byte, `com` the port it names; its operands
// come from `in`.
using Operation = void (*)(fuzz::Input& in, std::uint8_t op, unsigned com);

void write_a_port(fuzz::Input& in, std::uint8_t, unsigned) {
  const std::uint16_t port = port_of(in.byte());
  pc::board().out(port, in.byte());
  after_delivery_point(port);
  check_delivered();
}

void read_a_port(fuzz::Input& in, std::uint8_t, unsigned) {
  (void)bus_in(port_of(in.byte()));
  check_delivered();
}

void line_sends(fuzz::Input& in, std::uint8_t, unsigned com) {
  for (const std::uint8_t byte : in.take(in.byte() % 40U)) plugged[com].line->incoming.push_back(byte);
}

void modem_lines_change(fuzz::Input& in, std::uint8_t, unsigned com) {
  plugged[com].line->modem_status = in.byte() & uart::msr::lines;
}

void far_end_stalls_or_goes(fuzz::Input& in, std::uint8_t, unsigned com) {
  Port& p = plugged[com];
  const std::uint8_t how = in.byte();
  p.line->refuse_transmit = (how & 1U) != 0;
  readiness_unseen = readiness_unseen || p.line->lost != ((how & 2U) != 0);
  p.line->lost = (how & 2U) != 0;
}

void flip_the_interrupt_flag(fuzz::Input&, std::uint8_t, unsigned) {
  pc::Board& b = pc::board();
  if (b.interrupts_enabled()) {
    (void)b.disable();
  } else {
    (void)b.enable();
    after_delivery_point(0);
    check_delivered();
  }
}

void look_at_the_registers(fuzz::Input&, std::uint8_t, unsigned com) {
  check_registers(com);
  (void)bus_in(static_cast<std::uint16_t>(base_of(com) + uart::reg::scr));  // the board sees the reads
}

void drain_the_fifo(fuzz::Input&, std::uint8_t, unsigned com) {
  drain(com);
  (void)bus_in(static_cast<std::uint16_t>(base_of(com) + uart::reg::scr));
}

void install_a_handler(fuzz::Input& in, std::uint8_t, unsigned com) { set_handler(pc::com_wiring[com].irq, in.byte()); }

void hold_or_release_lines(fuzz::Input&, std::uint8_t op, unsigned) { hold_lines(pc::board(), (op & 0x40U) != 0); }

void a_delivery_point(fuzz::Input&, std::uint8_t, unsigned) {
  pc::board().delivery_point();
  after_delivery_point(0);
  check_delivered();
}

void look_at_every_port(fuzz::Input&, std::uint8_t, unsigned com) {
  for (unsigned each = 0; each < ports; ++each) check_registers(each);
  (void)bus_in(static_cast<std::uint16_t>(base_of(com) + uart::reg::scr));
}

constexpr std::array<Operation, 12> operations = {
    write_a_port,
    read_a_port,
    line_sends,
    modem_lines_change,
    far_end_stalls_or_goes,
    flip_the_interrupt_flag,
    look_at_the_registers,
    drain_the_fifo,
    install_a_handler,
    hold_or_release_lines,
    a_delivery_point,
    look_at_every_port,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in({data, size});
  plug_in(in.byte());
  readiness_unseen = false;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    operations[op % operations.size()](in, op, (op >> 4U) % ports);
    check_board();
  }
  pc::board().reset();
  return 0;
}

// The receive path whole: the line, the UART's FIFO, the interrupt routine, the ring
// that holds back when full, and ZelAsyncIn, under random arrivals, reads, clears,
// speed changes and windows with interrupts off, against a queue of what was sent.
// Input: a byte for the UART kind and whether the line is held until set-up (with bytes
// sent before it), then operations of a byte and their operands.
//
// Checked: every byte read is the next one sent (nothing lost, made up or reordered);
// the ring holds the oldest unread bytes and no more than 32767; a held ring has been
// full and not yet read down to the room it resumes at; after a delivery point nothing
// waits outside the ring unless the ring holds back or the line is held; at the end
// every byte sent has been read.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "driver/zelasync.h"
#include "fuzz/check.h"
#include "platform/dos/delivery.h"
#include "platform/dos/include/pcio.h"
#include "platform/pc/board.h"
#include "support/memory_line.h"

namespace {

using fuzz::check;

constexpr unsigned ring_most = ZelAsyncRecSize - 1;
constexpr std::size_t most_sent = 70000;  // per input, so that a run stays quick: the ring fills twice
constexpr std::array<unsigned, 4> speeds = {14400, 115200, 300, 57600};
constexpr unsigned loopback_bit = 0x10;  // MCR: the line would not be read at all
constexpr int most_passes = 100000;

struct Path {
  std::shared_ptr<pc::MemoryLineState> line = std::make_shared<pc::MemoryLineState>();
  std::deque<std::uint8_t> unread;  // sent and not yet read, oldest first
  std::uint8_t next = 0;
  std::size_t sent = 0;
  bool held_until_set_up = false;

  void send(std::size_t n) {
    for (std::size_t i = 0; i < n && sent < most_sent; ++i, ++sent) {
      line->incoming.push_back(next);
      unread.push_back(next++);
    }
  }

  // Up to n bytes from the ring; false when it was empty.
  bool read(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int byte = ZelAsyncIn();
      if (byte < 0) return false;
      check(byte <= 0xFF, "a byte is 0 to 255");
      check(!unread.empty(), "no byte is read that was not sent");
      check(static_cast<std::uint8_t>(byte) == unread.front(), "bytes come in the order sent, none lost");
      unread.pop_front();
    }
    return true;
  }

  void check_ring() const {
    const int in_ring = ZelAsyncInStat();
    check(in_ring >= 0 && static_cast<unsigned>(in_ring) <= ring_most, "the ring holds 0 to 32767 bytes");
    check(static_cast<std::size_t>(in_ring) <= unread.size(), "the ring holds only bytes sent and not read");
    // Held from full until reads have made room for more than a burst.
    if (RecHeld != 0)
      check(ring_most - static_cast<unsigned>(in_ring) < ZelAsyncResumeRoom, "the ring holds back only when full");
  }

  // After a delivery point with interrupts on: all that came is in the ring, unless the
  // ring is full or the line still held.
  void check_delivered() const {
    check_ring();
    if (RecHeld != 0 || !pc::board().interrupts_enabled() || pc::board().uart(0)->line().readiness().held()) return;
    check(line->incoming.empty(), "a delivery point takes in all the line has");
    check(static_cast<std::size_t>(ZelAsyncInStat()) == unread.size(),
          "nothing waits in the UART after a delivery point");
  }
};

void open(Path& p, std::uint8_t how, fuzz::Input& in) {
  pc::board().reset();
  p.held_until_set_up = (how & 0x04U) != 0;
  if (p.held_until_set_up) {
    p.line->can_hold_back = true;
    p.send(in.byte());  // sent before set-up, kept by the host
  }
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(p.line), pc::uart_kinds[(how & 0x03U) % 3].kind);
  if (p.held_until_set_up) dos::hold_lines_until_set_up();
  check(ZelAsyncInit(0) == 0, "COM1 has a UART");
  if ((how & 0x08U) == 0) (void)ZelAsyncFifoInit();
  ZelAsyncSet(speeds[(how >> 4U) & 0x03U], 0x03);
  if (!p.held_until_set_up) check(p.line->incoming.empty(), "no byte was sent before set-up");
  p.check_ring();
}

void finish(Path& p) {
  for (int pass = 0; pass < most_passes && !p.unread.empty(); ++pass) {
    dos::release_set_up_lines();
    (void)enable();
    (void)p.read(ring_most);
  }
  check(p.unread.empty(), "every byte sent is read in the end");
  check(p.line->incoming.empty(), "the line has nothing left");
  ZelAsyncStop();
  pc::board().reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in({data, size});
  Path p;
  open(p, in.byte(), in);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    switch (op % 13U) {
      case 0: p.send(in.byte() % 64U); break;
      case 1: p.send(std::size_t{in.byte()} << 8U); break;
      case 2: (void)p.read(in.byte() % 64U); break;
      case 3: (void)p.read(std::size_t{in.byte()} << 8U); break;
      case 4:
        (void)enable();  // a delivery point, as time() and the key test are
        p.check_delivered();
        break;
      case 5: {
        // The ring is cleared of what it holds; what the UART and the line hold stays.
        const int in_ring = ZelAsyncInStat();
        ZelAsyncClear();
        for (int i = 0; i < in_ring; ++i) p.unread.pop_front();
        break;
      }
      case 6: (void)disable(); break;  // until the next call that enables them again
      case 7: ZelAsyncSet(speeds[in.byte() % speeds.size()], 0x03); break;
      case 8: dos::release_set_up_lines(); break;
      case 9: ZelAsyncOut(in.byte()); break;
      case 10: ZelAsyncHand(in.byte() & ~loopback_bit); break;
      // Not ZelAsyncFifoInit: its FIFO resets discard what the UART holds, as set-up must.
      case 11: (void)ZelAsyncOutStat(); break;
      default: (void)inportb(LSR); break;  // a port access: a delivery point when enabled
    }
    p.check_ring();
  }
  finish(p);
  return 0;
}

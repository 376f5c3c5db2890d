// Port I/O and the interrupt flag, on the emulated board. Each is a call into the
// platform (delivery.h); an access and enable() are delivery points.
#include "pcio.h"

#include "delivery.h"
#include "platform/pc/board.h"

namespace {

void after_access(const pc::Board& board) {
  if (board.interrupts_enabled()) dos::access_point();
}

}  // namespace

unsigned char inportb(unsigned short port) {
  dos::note_call();
  pc::Board& board = pc::board();
  const unsigned char value = board.in(port);
  after_access(board);
  return value;
}

void outportb(unsigned short port, unsigned char value) {
  dos::note_call();
  pc::Board& board = pc::board();
  board.out(port, value);
  after_access(board);
}

int disable() {
  dos::note_call();
  return pc::board().disable();
}

int enable() {
  dos::note_call();
  pc::Board& board = pc::board();
  const int was = board.enable();
  after_access(board);
  return was;
}

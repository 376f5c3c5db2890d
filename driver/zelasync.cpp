// UART set-up, transmission, the receive ring and the locking of what the receive
// routine touches.
#include "zelasync.h"

#include <cstdio>

#include "dpmi.h"
#include "pcio.h"
#include "ports.h"
#include "runtime.h"

unsigned short THR = 0;
unsigned short RDR = 0;
unsigned short BRDL = 0;
unsigned short IER = 0;
unsigned short BRDH = 0;
unsigned short FCR = 0;
unsigned short IIR = 0;
unsigned short LCR = 0;
unsigned short MCR = 0;
unsigned short LSR = 0;
unsigned short MSR = 0;
unsigned short SCR = 0;

unsigned char RecBuffer[ZelAsyncRecSize] = {};
unsigned int RecHead = 0;
unsigned int RecTail = 0;
unsigned char RecHeld = 0;

namespace {

constexpr unsigned LowByte = 0xFF;  // only 8 bits of an argument reach a register
constexpr unsigned HighByteShift = 8;

// The receive routine is far shorter than this.
constexpr unsigned long IsrCodeLockSize = 0x1000;

// COM port table: base address, vector of its 8259A line, and the AND / OR masks that
// unmask / mask that line.
struct ComPortRow {
  unsigned short port;
  unsigned char vector;
  unsigned char enable_irq;
  unsigned char disable_irq;
};
constexpr ComPortRow ComPorts[] = {
    {0x3F8, 0x0C, 0xEF, 0x10},  // COM1, IRQ 4
    {0x2F8, 0x0B, 0xF7, 0x08},  // COM2, IRQ 3
    {0x3E8, 0x0C, 0xEF, 0x10},  // COM3, IRQ 4
    {0x2E8, 0x0B, 0xF7, 0x08},  // COM4, IRQ 3: also every number past it
};
constexpr unsigned LastComPort = 3;

unsigned char ZelAsyncStatus = 0;  // 1 while the driver runs
unsigned short Port = 0;
unsigned char VectorNum = 0;
unsigned char EnableIRQ = 0;
unsigned char DisableIRQ = 0;
dpmi_pm_vector ProtVector{};  // what was on VectorNum before set-up
dpmi_pm_vector info{};        // the receive routine's entry

void and_port(unsigned short port, unsigned char mask) {
  outportb(port, static_cast<unsigned char>(inportb(port) & mask));
}

void or_port(unsigned short port, unsigned char bits) {
  outportb(port, static_cast<unsigned char>(inportb(port) | bits));
}

// Segments are flat here, so an object's offset in its segment is its host address.
unsigned long offset_of(const void* object) { return reinterpret_cast<unsigned long>(object); }

using RegionAction = void (*)(const dpmi_mem_region&);

void act_on(RegionAction act, unsigned long base, unsigned long offset, unsigned long size) {
  dpmi_mem_region region{};
  region.address = base + offset;
  region.size = size;
  act(region);
}

// Everything the receive routine touches, always in this order.
void each_interrupt_region(RegionAction act) {
  unsigned long base = 0;
  (void)dpmi_get_segment_base(dpmi_data_selector(), &base);
  act_on(act, base, offset_of(&RDR), sizeof RDR);
  act_on(act, base, offset_of(&LSR), sizeof LSR);
  act_on(act, base, offset_of(&IER), sizeof IER);
  act_on(act, base, offset_of(&RecHead), sizeof RecHead);
  act_on(act, base, offset_of(&RecTail), sizeof RecTail);
  act_on(act, base, offset_of(&RecHeld), sizeof RecHeld);
  act_on(act, base, offset_of(RecBuffer), sizeof RecBuffer);
  (void)dpmi_get_segment_base(dpmi_code_selector(), &base);
  act_on(act, base, reinterpret_cast<unsigned long>(&ZelAsyncProtISR), IsrCodeLockSize);
}

void lock_one(const dpmi_mem_region& region) {
  // A region left unlocked only risks a page fault at interrupt time: go on.
  if (dpmi_lock_region(&region) != 0) std::printf("Error in locking memory\n!");
}

void unlock_one(const dpmi_mem_region& region) { (void)dpmi_unlock_region(&region); }

void lock_interrupt_memory() { each_interrupt_region(lock_one); }

void unlock_interrupt_memory() { each_interrupt_region(unlock_one); }

// Slots the interrupt routine may still fill.
unsigned int ZelAsyncFreeSlots() { return ZelAsyncRecSize - 1 - static_cast<unsigned int>(ZelAsyncInStat()); }

// With interrupts disabled: the receive interrupt on again after a full ring.
void ResumeReception() {
  RecHeld = 0;
  if (ZelAsyncStatus != 0) outportb(IER, IerRxData);
}

void set_register_ports() {
  THR = Port;
  RDR = Port;
  BRDL = Port;
  IER = static_cast<unsigned short>(Port + 1);
  BRDH = static_cast<unsigned short>(Port + 1);
  FCR = static_cast<unsigned short>(Port + 2);
  IIR = static_cast<unsigned short>(Port + 2);
  LCR = static_cast<unsigned short>(Port + 3);
  MCR = static_cast<unsigned short>(Port + 4);
  LSR = static_cast<unsigned short>(Port + 5);
  MSR = static_cast<unsigned short>(Port + 6);
  SCR = static_cast<unsigned short>(Port + 7);
}

}  // namespace

int ZelAsyncInit(unsigned CommPort) {
  const ComPortRow& row = ComPorts[CommPort <= LastComPort ? CommPort : LastComPort];
  Port = row.port;
  VectorNum = row.vector;
  EnableIRQ = row.enable_irq;
  DisableIRQ = row.disable_irq;
  set_register_ports();

  ZelAsyncClear();
  lock_interrupt_memory();
  (void)std::atexit(unlock_interrupt_memory);

  // The UART stays off the interrupt line until its pending conditions are cleared.
  and_port(MCR, McrNoOut2);
  (void)dpmi_get_pm_vector(VectorNum, &ProtVector);
  info.pm_offset = reinterpret_cast<unsigned long>(&ZelAsyncProtISR);
  info.pm_selector = dpmi_code_selector();
  (void)dpmi_set_pm_vector(VectorNum, &info);
  (void)std::atexit(ZelAsyncStop);
  // The line's mask bit as it was, for a failed presence test to put back.
  const unsigned char MaskBefore = inportb(PicMaskPort);
  outportb(PicMaskPort, static_cast<unsigned char>(MaskBefore & EnableIRQ));
  and_port(LCR, LcrNoDlab);

  // The upper bits of IER always read 0 on these UARTs; an empty address reads 0xFF.
  outportb(IER, IerNone);
  if (inportb(IER) != 0) {
    ZelAsyncStatus = 0;
    // Stop does nothing in this state, so give the line and the vector back here: the
    // line's mask bit exactly as it was, masked or not.
    outportb(PicMaskPort, static_cast<unsigned char>((inportb(PicMaskPort) & EnableIRQ) | (MaskBefore & DisableIRQ)));
    (void)dpmi_set_pm_vector(VectorNum, &ProtVector);
    return 1;
  }
  outportb(IER, IerRxData);

  // Read away whatever the UART has pending until IIR says nothing is.
  do {
    (void)inportb(RDR);
    (void)inportb(LSR);
    (void)inportb(MSR);
  } while ((inportb(IIR) & IirNoInterrupt) == 0);

  or_port(MCR, McrOut2);
  ZelAsyncStatus = 1;
  // Bytes taken in since OUT2 came on belong to no one yet.
  ZelAsyncClear();
  return 0;
}

void ZelAsyncStop() {
  if (ZelAsyncStatus == 0) return;
  ZelAsyncStatus = 0;
  or_port(PicMaskPort, DisableIRQ);
  and_port(LCR, LcrNoDlab);
  outportb(IER, IerNone);
  RecHeld = 0;  // nothing is to turn the interrupt on again
  and_port(MCR, McrNoOut2);
  (void)dpmi_set_pm_vector(VectorNum, &ProtVector);
}

void ZelAsyncSet(unsigned Baud, unsigned Control) {
  if (Baud == 0) return;
  const unsigned divisor = UartClock / Baud;
  // While DLAB is set, RDR's port reaches the divisor latch: keep the routine out.
  (void)disable();
  outportb(LCR, static_cast<unsigned char>((Control | LcrDlab) & LowByte));
  outportb(BRDL, static_cast<unsigned char>(divisor & LowByte));
  outportb(BRDH, static_cast<unsigned char>((divisor >> HighByteShift) & LowByte));
  outportb(LCR, static_cast<unsigned char>(Control & LcrNoDlab));
  (void)enable();
}

int ZelAsyncFifoInit() {
  outportb(SCR, ScrProbe);
  if (inportb(SCR) != ScrProbe) return 2;
  outportb(FCR, FcrProbe);
  if ((inportb(IIR) & IirFifosOn) == IirFifosOn) {
    outportb(FCR, FcrTrigger4);
    return 0;
  }
  return 1;
}

void ZelAsyncOut(int CharOut) {
  while ((inportb(LSR) & LsrThrEmpty) == 0) {
  }
  outportb(THR, static_cast<unsigned char>(static_cast<unsigned>(CharOut) & LowByte));
}

int ZelAsyncOutStat() { return (inportb(LSR) & LsrThrEmpty) == 0 ? 1 : 0; }

void ZelAsyncHand(unsigned Hand) { outportb(MCR, static_cast<unsigned char>((Hand & LowByte) | McrOut2)); }

unsigned ZelAsyncStat() { return 0; }

int ZelAsyncIn() {
  // Only the routine moves RecHead, and only forward: a ring found not empty stays so.
  if (RecTail == RecHead) return -1;
  (void)disable();
  const unsigned char byte = RecBuffer[RecTail];
  ++RecTail;
  if (RecTail > ZelAsyncRecSize - 1) RecTail = 0;
  // A full ring left the bytes in the UART: take them again once there is room for
  // more than a burst, so that this does not happen for every byte.
  if (RecHeld != 0 && ZelAsyncFreeSlots() >= ZelAsyncResumeRoom) ResumeReception();
  (void)enable();
  return byte;
}

int ZelAsyncInStat() {
  const unsigned int head = RecHead;
  const unsigned int tail = RecTail;
  return static_cast<int>(head >= tail ? head - tail : head - tail + ZelAsyncRecSize);
}

void ZelAsyncClear() {
  (void)disable();
  RecHead = 0;
  RecTail = 0;
  if (RecHeld != 0) ResumeReception();
  (void)enable();
}

// Receive path through a host bridge: a far end writes into a pty master, the serial
// line on its slave feeds the UART, and the bytes are read through LSR and RBR with one
// polling round each, as the system's loop takes them. The same loop on an in-memory
// line gives the figure without the host. Also the transmit path: THR to the far end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/host/loop/event_loop.h"
#include "platform/host/lines/serial_line.h"
#include "platform/pc/board.h"
#include "support/memory_line.h"
#include "platform/dos/include/pcio.h"

namespace {

constexpr unsigned short lsr = 0x3FD;
constexpr unsigned short rbr = 0x3F8;
constexpr unsigned short thr = 0x3F8;
constexpr std::uint8_t dr = 0x01;
constexpr std::uint8_t thre = 0x20;
constexpr std::size_t chunk = 4096;

// The far end: a pty master, its slave opened as the COM1 device.
struct Bridge {
  host::Descriptor master;
  std::string slave;
  std::string locks = "/tmp/kolven-bench-XXXXXX";

  Bridge() {
    if (::mkdtemp(locks.data()) != nullptr) ::setenv("KOLVEN_LOCK_DIR", locks.c_str(), 1);
    master = host::Descriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    slave = ::ptsname(master.get());
    pc::board().reset();
    auto line = host::SerialLine::open(0, slave);
    if (!line.ok()) {
      std::fprintf(stderr, "bench_bridge: %s: %s\n", slave.c_str(), line.reason().c_str());
      return;
    }
    auto opened = line.take();
    host::event_loop().add(*opened);
    pc::board().attach(0, std::move(opened));
  }
  ~Bridge() {
    pc::board().reset();
    ::rmdir(locks.c_str());
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  bool ok() const { return pc::board().uart(0) != nullptr; }
};

std::uint8_t take_byte() {
  for (;;) {
    if (inportb(lsr) & dr) return inportb(rbr);
    (void)host::event_loop().poll_now(-1);  // ran dry: as a key test does now and then
  }
}

void BM_PtyReceivePerByte(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) {
    state.SkipWithError("no pty line");
    return;
  }
  std::array<std::uint8_t, chunk> data{};
  std::size_t pending = 0;
  for (auto _ : state) {
    if (pending == 0) {
      state.PauseTiming();
      if (::write(bridge.master.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("short write to the pty");
        break;
      }
      pending = data.size();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(take_byte());
    --pending;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtyReceivePerByte);

void BM_MemoryReceivePerByte(benchmark::State& state) {
  pc::board().reset();
  auto line = std::make_shared<pc::MemoryLineState>();
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(line));
  for (auto _ : state) {
    if (line->incoming.empty()) {
      state.PauseTiming();
      line->incoming.assign(chunk, 0x55);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(take_byte());
  }
  state.SetItemsProcessed(state.iterations());
  pc::board().reset();
}
BENCHMARK(BM_MemoryReceivePerByte);

void BM_PtyTransmitPerByte(benchmark::State& state) {
  Bridge bridge;
  if (!bridge.ok()) {
    state.SkipWithError("no pty line");
    return;
  }
  std::array<std::uint8_t, chunk> drain{};
  std::size_t sent = 0;
  for (auto _ : state) {
    while (!(inportb(lsr) & thre)) {
      state.PauseTiming();
      (void)::read(bridge.master.get(), drain.data(), drain.size());
      state.ResumeTiming();
    }
    outportb(thr, 0x55);
    if (++sent % 1024 == 0) {
      state.PauseTiming();
      (void)::read(bridge.master.get(), drain.data(), drain.size());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtyTransmitPerByte);

}  // namespace

BENCHMARK_MAIN();

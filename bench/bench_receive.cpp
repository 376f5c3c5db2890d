// The whole receive path, per byte: line -> UART FIFO -> interrupt routine -> ring ->
// ZelAsyncIn, with COM1 opened as the line controller opens it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "driver/zelasync.h"
#include "platform/pc/board.h"
#include "support/memory_line.h"
#include "platform/dos/include/pcio.h"

namespace {

std::shared_ptr<pc::MemoryLineState> open_com1() {
  pc::board().reset();
  auto line = std::make_shared<pc::MemoryLineState>();
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(line));
  (void)ZelAsyncInit(0);
  (void)ZelAsyncFifoInit();
  ZelAsyncSet(14400, 0x03);
  return line;
}

// Each iteration: a burst arrives on the line and the main flow takes it byte by byte,
// giving the board a delivery point whenever the ring is empty, as the main loop does.
void BM_ReceivePath(benchmark::State& state) {
  auto line = open_com1();
  const auto burst = static_cast<std::size_t>(state.range(0));
  std::uint64_t bytes = 0;
  std::uint8_t next = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i) line->incoming.push_back(next++);
    std::size_t got = 0;
    while (got < burst) {
      const int byte = ZelAsyncIn();
      if (byte < 0) {
        (void)enable();
        continue;
      }
      benchmark::DoNotOptimize(byte);
      ++got;
    }
    bytes += burst;
  }
  ZelAsyncStop();
  pc::board().reset();
  state.SetItemsProcessed(static_cast<std::int64_t>(bytes));
  // Shown as seconds per byte with an SI prefix: "59.7ns" is 59.7 ns per byte.
  state.counters["per_byte"] = benchmark::Counter(static_cast<double>(bytes),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceivePath)->Arg(1)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();

// Cost of the emulated PC's hot paths with nothing pending: one UART register read,
// and a disable/enable pair.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/pc/board.h"
#include "support/memory_line.h"
#include "platform/dos/include/pcio.h"

namespace {

void attach_com1() {
  pc::board().reset();
  pc::board().attach(0, std::make_unique<pc::MemoryLine>(std::make_shared<pc::MemoryLineState>()));
  outportb(0x3F9, 0x01);  // receive interrupt enabled, OUT2 set, line unmasked: the driver's state
  outportb(0x3FC, 0x08);
  outportb(0x21, 0xEF);
}

void BM_InportbLineStatus(benchmark::State& state) {
  attach_com1();
  for (auto _ : state) benchmark::DoNotOptimize(inportb(0x3FD));
  pc::board().reset();
}
BENCHMARK(BM_InportbLineStatus);

void BM_DisableEnablePair(benchmark::State& state) {
  attach_com1();
  for (auto _ : state) {
    benchmark::DoNotOptimize(disable());
    benchmark::DoNotOptimize(enable());
  }
  pc::board().reset();
}
BENCHMARK(BM_DisableEnablePair);

}  // namespace

BENCHMARK_MAIN();

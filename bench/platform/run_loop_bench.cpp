#include <benchmark/benchmark.h>

#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"

// Cost of handing work to a serial queue and waiting for it (the processing queue's sync path).
static void BM_SerialQueueSync(benchmark::State& state) {
  platform::SerialQueue queue("bench.serial");
  int counter = 0;
  for (auto _ : state) queue.sync([&] { ++counter; });
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueSync);

// Cost of posting to and draining the main queue.
static void BM_MainQueuePostAndDrain(benchmark::State& state) {
  auto& loop = platform::RunLoop::main();
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) platform::DispatchQueue::main().async([&] { ++counter; });
    loop.drain();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainQueuePostAndDrain);

#pragma once
// Work cut into bands of rows on the shared concurrent queue.

#include <algorithm>
#include <cstdint>

#include "platform/base/dispatch.h"

namespace umbrix::night {

// Runs fn(first, last) over [0, count) cut into a few bands per thread, with at most `threads`
// threads (0: UMBRIX_THREADS, else one per core), the calling one among them.
template <class Fn>
void inBands(int count, unsigned threads, const Fn& fn) {
  if (count <= 0) return;
  if (threads == 0) threads = platform::threadLimitFromEnvironment();
  struct Work {
    const Fn* fn;
    int count, bands;
  } work{&fn, count, std::clamp(int(threads) * 4, 1, count)};
  platform::ConcurrentQueue::shared().apply(
      work.bands, threads,
      [](void* context, int band) {
        const auto& w = *static_cast<const Work*>(context);
        (*w.fn)(int(std::int64_t(w.count) * band / w.bands),
                int(std::int64_t(w.count) * (band + 1) / w.bands));
      },
      &work);
}

}  // namespace umbrix::night

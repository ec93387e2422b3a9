// Preloaded under valgrind: libhwy (loaded by libavcodec through libjxl) measures its timer in
// its start-up code with rdtscp, an instruction valgrind 3.19 cannot run. These stand in for
// the three timer functions it exports; nothing under test times itself with them.
#include <cstdint>
#include <ctime>

namespace hwy::platform {

std::uint64_t TimerResolution() {
  return 1;
}

double InvariantTicksPerSecond() {
  return 1e9;
}

std::uint64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

}  // namespace hwy::platform

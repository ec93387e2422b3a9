#pragma once
// Records the largest single `operator new` request made while a probe lives, so a test can
// show that a refused picture never had its pixel memory taken.

#include <cstddef>

namespace imagetest {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  std::size_t largestRequest() const;
};

}  // namespace imagetest

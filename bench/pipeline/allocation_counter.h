#pragma once
// Counts every heap allocation of the process (the counting operator new lives in
// allocation_counter.cpp, out of line so that callers never see it inlined).

namespace benchsupport {
long long allocationCount();
}

// Counts heap allocations per thread: the bench build replaces malloc and its
// kin with versions that count and hand on to glibc, so that a benchmark can
// tell how many allocations the calls on its own thread made (libzmq's I/O
// thread is not counted).
#ifndef PELORIN_BENCH_ALLOC_COUNTER_H
#define PELORIN_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace bench {

std::uint64_t allocations_on_this_thread();
// Of those, the ones called straight from code linked into this program (our
// library and the benchmark), not from libzmq or the C++ runtime. operator
// new is replaced too, so that a new in our code is charged to our code.
std::uint64_t program_allocations_on_this_thread();

}  // namespace bench

#endif

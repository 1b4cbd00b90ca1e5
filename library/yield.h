// Giving up the processor without waiting: the one scheduler call of the
// library, with one implementation per platform beside this header
// (yield_posix.cpp, yield_windows.cpp), chosen by CMake.
#ifndef PELORIN_YIELD_H
#define PELORIN_YIELD_H

namespace pelorin {

// Hands the rest of this thread's time slice to another thread that is ready
// to run on the same processor, and returns at once when there is none. A
// caller that polls in a loop calls it after a pass that found nothing, so
// that libzmq's I/O thread, which carries every message, is not kept off a
// processor it shares with the loop until the loop's time slice runs out.
void yield_processor();

}  // namespace pelorin

#endif

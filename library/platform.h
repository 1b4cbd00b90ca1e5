// What the library needs of the operating system, behind one seam:
// platform_posix.cpp and platform_windows.cpp.
#ifndef PELORIN_PLATFORM_H
#define PELORIN_PLATFORM_H

#include <cstdint>

namespace pelorin {

// The calling thread's error code: 0 on a thread that never set one.
// Storing it allocates nothing, so threads that come and go cost nothing.
std::int8_t thread_error_code();
void set_thread_error_code(std::int8_t code);

// Keeps the library mapped until the process ends, whatever the host
// unloads: libzmq's I/O threads run our code and libzmq's for as long as a
// context lives, and a host may unload the library without a deinit.
void pin_library();

// Hands the rest of this thread's time slice to another thread that is ready
// to run on the same processor, and returns at once when there is none. A
// caller that polls in a loop calls it after a pass that found nothing, so
// that libzmq's I/O thread, which carries every message, is not kept off a
// processor it shares with the loop until the loop's time slice runs out.
void yield_processor();

}  // namespace pelorin

#endif

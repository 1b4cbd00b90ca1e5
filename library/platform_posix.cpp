// POSIX side of the platform seam.
#include "platform.h"

#include <sched.h>

namespace pelorin {

namespace {
// Static TLS for the executables; a dlopen'ed libPelorin.so gets its block
// from the dynamic loader, which frees it when the thread ends.
thread_local std::int8_t error_code = 0;
}  // namespace

std::int8_t thread_error_code()
{
    return error_code;
}

void set_thread_error_code(std::int8_t code)
{
    error_code = code;
}

void pin_library()
{
    // libPelorin.so is linked with -z nodelete: dlclose never unmaps it.
}

void yield_processor()
{
    // Nothing to report: with no other thread ready, the call just returns.
    sched_yield();
}

}  // namespace pelorin

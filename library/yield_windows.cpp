#include "yield.h"

#include <windows.h>

namespace pelorin {

void yield_processor()
{
    // SwitchToThread rather than Sleep(0): it also gives way to threads of a
    // lower priority, and returns at once when none is ready on this
    // processor.
    SwitchToThread();
}

}  // namespace pelorin

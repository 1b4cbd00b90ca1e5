#include "yield.h"

#include <sched.h>

namespace pelorin {

void yield_processor()
{
    // Nothing to report: with no other thread ready, the call just returns.
    sched_yield();
}

}  // namespace pelorin

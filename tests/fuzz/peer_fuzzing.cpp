#include "peer_fuzzing.h"

#include "Pelorin.h"

#include <cstdio>
#include <cstdlib>

namespace peer_fuzzing {

void broken(const char *what, long result)
{
    std::fprintf(stderr, "BROKEN PROMISE: %s (result %ld, errno %d)\n", what, result,
                 Pelorin_errno());
    std::abort();
}

bool speaks_zmtp3(Protocol protocol)
{
    return protocol == Protocol::zmtp31 || protocol == Protocol::zmtp30;
}

}  // namespace peer_fuzzing

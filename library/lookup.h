// Host name lookups, each on a thread of its own. libzmq resolves a name
// on its one I/O thread, which every socket of the process shares, and
// zmq_ctx_destroy joins that thread: a DNS that never answers would hold
// every server and the deinit. A client hands libzmq the address instead.
// Internal: nothing here is exported.
#ifndef PELORIN_LOOKUP_H
#define PELORIN_LOOKUP_H

#include "platform.h"
#include "state.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelorin {

enum class LookupState { running, resolved, failed };

// One lookup of one name, shared by its thread and every client waiting
// for it. The thread holds its own reference, so a lookup whose clients
// are gone (destroyed, the context with them) ends on its own and frees
// itself; it touches nothing else of the library's.
struct Lookup {
    char name[HOST_FIELD_SIZE] = {};
    std::mutex lock;
    std::condition_variable ended;
    LookupState state = LookupState::running;
    HostAddress address = {};
};

// How many lookups may run at once in the process. Each holds a thread
// and its stack for as long as its DNS takes; a name asked for again
// while its lookup runs joins that lookup.
constexpr int MAX_RUNNING_LOOKUPS = 16;

// The running lookup of name, or a new one; null when none may start (as
// many are running as may, or no thread could be made).
std::shared_ptr<Lookup> look_up(const char *name);

// Waits up to wait_ms (0: not at all) for the lookup to end; its state
// then, with its address once resolved.
LookupState await_lookup(Lookup &lookup, long wait_ms, HostAddress &address);

}  // namespace pelorin

#endif

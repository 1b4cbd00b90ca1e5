// Host name lookups, each on a thread of its own.
#include "lookup.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace pelorin {

namespace {

// The lookups running now. Never freed: a lookup thread may still be
// inside the resolver when the process ends and static destructors run.
struct RunningLookups {
    std::mutex lock;
    // Guarded by lock. look_up adds an entry before starting its thread, and run_lookup erases it
    // after publishing the result.
    std::vector<std::shared_ptr<Lookup>> lookups;
};

RunningLookups &running_lookups()
{
    static RunningLookups *const running = new RunningLookups;
    return *running;
}

void run_lookup(void *argument)
{
    // Takes over the heap-held reference made in look_up, so the Lookup outlives this function's
    // last use of it even when no client is left.
    const std::unique_ptr<std::shared_ptr<Lookup>> own(
        static_cast<std::shared_ptr<Lookup> *>(argument));
    Lookup &lookup = **own;
    HostAddress address = {};
    const bool found = look_up_host(lookup.name, address);
    {
        // Address and state change under one lock, so a waiter that sees resolved also reads the
        // finished address.
        const std::lock_guard<std::mutex> hold(lookup.lock);
        lookup.address = address;
        lookup.state = found ? LookupState::resolved : LookupState::failed;
    }
    lookup.ended.notify_all();
    // Between the notify and the erase, look_up can still return this entry; its caller then finds
    // the result already there.
    RunningLookups &running = running_lookups();
    const std::lock_guard<std::mutex> hold(running.lock);
    const auto entry = std::find(running.lookups.begin(), running.lookups.end(), *own);
    if (entry != running.lookups.end()) {
        running.lookups.erase(entry);
    }
}

}  // namespace

std::shared_ptr<Lookup> look_up(const char *name)
{
    RunningLookups &running = running_lookups();
    // Held until the thread has started, so two callers asking for the same name cannot both start
    // a lookup.
    const std::lock_guard<std::mutex> hold(running.lock);
    for (const std::shared_ptr<Lookup> &each : running.lookups) {
        if (std::strcmp(each->name, name) == 0) {
            return each;
        }
    }
    if (running.lookups.size() >= MAX_RUNNING_LOOKUPS) {
        return nullptr;
    }
    auto lookup = std::make_shared<Lookup>();
    std::memcpy(lookup->name, name, std::min(std::strlen(name) + 1, sizeof lookup->name));
    lookup->name[sizeof lookup->name - 1] = '\0';
    running.lookups.reserve(MAX_RUNNING_LOOKUPS);
    running.lookups.push_back(lookup);
    auto *for_thread = new std::shared_ptr<Lookup>(lookup);
    if (!start_detached_thread(run_lookup, for_thread)) {
        delete for_thread;
        // The lock has been held since push_back, so the last entry is still this one.
        running.lookups.pop_back();
        return nullptr;
    }
    return lookup;
}

LookupState await_lookup(Lookup &lookup, long wait_ms, HostAddress &address)
{
    std::unique_lock<std::mutex> hold(lookup.lock);
    // The state is tested before any wait, so an ended lookup returns at once and a spurious
    // wake-up does not end the wait early.
    lookup.ended.wait_for(hold, std::chrono::milliseconds(wait_ms),
                          [&lookup] { return lookup.state != LookupState::running; });
    if (lookup.state == LookupState::resolved) {
        address = lookup.address;
    }
    return lookup.state;
}

}  // namespace pelorin

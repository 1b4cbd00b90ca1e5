// Process-wide state and the lifecycle.
#include "state.h"

#include "platform.h"

#include <cerrno>
#include <zmq.h>

namespace pelorin {

std::mutex table_lock;
void *context_handle = nullptr;
ClientSlot client_slots[MAX_CLIENTS];
ServerSlot server_slots[MAX_SERVERS];

namespace {

template <typename Slot, int N>
int count_active(const Slot (&slots)[N])
{
    int active = 0;
    for (const Slot &slot : slots) {
        if (slot.socket.load() != nullptr) {
            ++active;
        }
    }
    return active;
}

template <typename Slot, int N>
int lowest_free(const Slot (&slots)[N])
{
    for (int id = 0; id < N; ++id) {
        if (slots[id].socket.load() == nullptr) {
            return id;
        }
    }
    return -1;
}

}  // namespace

int count_active_clients()
{
    return count_active(client_slots);
}
int count_active_servers()
{
    return count_active(server_slots);
}
int lowest_free_client_slot()
{
    return lowest_free(client_slots);
}
int lowest_free_server_slot()
{
    return lowest_free(server_slots);
}

Outcome init()
{
    std::lock_guard<std::mutex> table(table_lock);
    // A second init keeps the context and every endpoint made under it.
    if (context_handle != nullptr) {
        return succeed(0);
    }
    context_handle = zmq_ctx_new();
    if (context_handle == nullptr) {
        return fail(ERR_CANT_CREATE_CONTEXT, -1);
    }
    // From now on libzmq's I/O threads run inside the library's image.
    pin_library();
    for (ClientSlot &slot : client_slots) {
        slot.socket = nullptr;
    }
    for (ServerSlot &slot : server_slots) {
        slot.socket = nullptr;
    }
    return succeed(0);
}

Outcome deinit()
{
    std::lock_guard<std::mutex> table(table_lock);
    if (count_active_clients() > 0) {
        return fail(ERR_ACTIVE_CLIENTS, -1);
    }
    if (count_active_servers() > 0) {
        return fail(ERR_ACTIVE_SERVERS, -1);
    }
    // Every socket is closed by now, so the destroy hardly waits; a signal
    // of the host's that interrupts it leaves it to be called again. No
    // context (deinit before init, or twice) is a failed destroy.
    if (context_handle == nullptr) {
        return fail(ERR_CANT_DESTROY_CONTEXT, -1);
    }
    int destroyed = zmq_ctx_destroy(context_handle);
    while (destroyed != 0 && zmq_errno() == EINTR) {
        destroyed = zmq_ctx_destroy(context_handle);
    }
    if (destroyed != 0) {
        return fail(ERR_CANT_DESTROY_CONTEXT, -1);
    }
    context_handle = nullptr;
    return succeed(0);
}

}  // namespace pelorin

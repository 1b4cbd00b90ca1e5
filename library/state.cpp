// Process-wide state, the error table, the lifecycle and the error queries.
#include "state.h"
#include "Pelorin.h"

#include <zmq.h>

namespace pelorin {

void *context_handle = nullptr;
ClientSlot client_slots[MAX_CLIENTS];
ServerSlot server_slots[MAX_SERVERS];
std::int8_t last_error = ERR_NONE;

namespace {

struct ErrorText {
    std::int8_t code;
    const char *text;
};

constexpr ErrorText error_texts[] = {
    {ERR_CANT_CREATE_CONTEXT, "CANT CREATE CONTEXT"},
    {ERR_CONTEXT_NOT_EXISTS, "CONTEXT NOT EXISTS"},
    {ERR_MAX_CLIENTS_REACHED, "MAX CLIENTS REACHED"},
    {ERR_CANT_CREATE_CLIENT, "CANT CREATE CLIENT"},
    {ERR_CLIENT_NOT_EXISTS, "CLIENT NOT EXISTS"},
    {ERR_CANT_CREATE_CONNECTION, "CANT CREATE CONNECTION"},
    {ERR_CANT_SEND_REQUEST, "CANT SEND REQUEST"},
    {ERR_NO_RESPONSE_FROM_SERVER, "NO RESPONSE FROM SERVER"},
    {ERR_CANT_CREATE_SERVER, "CANT CREATE SERVER"},
    {ERR_MAX_SERVERS_REACHED, "MAX SERVERS REACHED"},
    {ERR_CANT_BIND_SERVER, "CANT BIND SERVER"},
    {ERR_SERVER_NOT_EXISTS, "SERVER NOT EXISTS"},
    {ERR_CANT_PROCESS_REQUEST, "CANT PROCESS REQUEST"},
    {ERR_CANT_SEND_RESPONSE, "CANT SEND RESPONSE"},
    {ERR_ACTIVE_CLIENTS, "THERE ARE ACTIVE CLIENTS"},
    {ERR_ACTIVE_SERVERS, "THERE ARE ACTIVE SERVERS"},
    {ERR_CANT_DESTROY_CONTEXT, "CANT DESTROY CONTEXT"},
};

template <typename Slot, int N>
int count_active(const Slot (&slots)[N])
{
    int active = 0;
    for (const Slot &slot : slots) {
        if (slot.socket != nullptr) {
            ++active;
        }
    }
    return active;
}

template <typename Slot, int N>
int lowest_free(const Slot (&slots)[N])
{
    for (int id = 0; id < N; ++id) {
        if (slots[id].socket == nullptr) {
            return id;
        }
    }
    return -1;
}

}  // namespace

std::int32_t fail(ErrorCode code, std::int32_t result)
{
    last_error = code;
    return result;
}

std::int32_t succeed(std::int32_t result)
{
    last_error = ERR_NONE;
    return result;
}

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

const char *error_text(std::int8_t code)
{
    for (const ErrorText &row : error_texts) {
        if (row.code == code) {
            return row.text;
        }
    }
    return "NO ERROR";
}

}  // namespace pelorin

using namespace pelorin;

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_init(void)
{
    // A second init keeps the context and every endpoint made under it.
    if (context_handle != nullptr) {
        return succeed(0);
    }
    context_handle = zmq_ctx_new();
    if (context_handle == nullptr) {
        return fail(ERR_CANT_CREATE_CONTEXT, -1);
    }
    for (ClientSlot &slot : client_slots) {
        slot.socket = nullptr;
    }
    for (ServerSlot &slot : server_slots) {
        slot.socket = nullptr;
    }
    return succeed(0);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_deinit(void)
{
    if (count_active_clients() > 0) {
        return fail(ERR_ACTIVE_CLIENTS, -1);
    }
    if (count_active_servers() > 0) {
        return fail(ERR_ACTIVE_SERVERS, -1);
    }
    // No context (deinit before init, or twice) is a failed destroy.
    if (context_handle == nullptr || zmq_ctx_destroy(context_handle) != 0) {
        return fail(ERR_CANT_DESTROY_CONTEXT, -1);
    }
    context_handle = nullptr;
    return succeed(0);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_errno(void)
{
    return last_error;
}

extern "C" PELORIN_API const char *PELORIN_CALL Pelorin_errdesc(void)
{
    return error_text(last_error);
}

// Request clients: create, connect, request with a timeout, destroy.
#include "Pelorin.h"
#include "state.h"

#include <cstring>
#include <zmq.h>

using namespace pelorin;

namespace {

bool client_exists(std::int32_t client_id)
{
    return client_id >= 0 && client_id < MAX_CLIENTS && client_slots[client_id].socket != nullptr;
}

// Copies host and port into the slot (they may be the slot's own fields)
// and connects the slot's socket to them.
bool connect_slot(ClientSlot &slot, const char *host, const char *port)
{
    std::memmove(slot.host, host, std::strlen(host) + 1);
    std::memmove(slot.port, port, std::strlen(port) + 1);
    if (!valid_port(slot.port)) {
        return false;
    }
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_connect_endpoint(endpoint, slot.host, slot.port);
    return zmq_connect(slot.socket, endpoint) == 0;
}

void close_slot(ClientSlot &slot)
{
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_connect_endpoint(endpoint, slot.host, slot.port);
    // Neither result matters: a never-connected client has nothing to
    // disconnect, and linger 0 makes the close drop any unsent request.
    zmq_disconnect(slot.socket, endpoint);
    zmq_close(slot.socket);
    slot.socket = nullptr;
}

// A REQ socket takes a new request only after the reply to the last one.
// When that reply is lost, the only way to send again is a fresh socket on
// the same endpoint; a reply that still arrives then goes to the closed
// socket, so every reply a later call receives answers that call's request.
void rebuild_slot(ClientSlot &slot)
{
    close_slot(slot);
    slot.socket = make_socket(ZMQ_REQ);
    if (slot.socket != nullptr) {
        connect_slot(slot, slot.host, slot.port);
    }
}

}  // namespace

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_create(void)
{
    if (context_handle == nullptr) {
        return fail(ERR_CONTEXT_NOT_EXISTS, -1);
    }
    const int id = lowest_free_client_slot();
    if (id < 0) {
        return fail(ERR_MAX_CLIENTS_REACHED, -1);
    }
    client_slots[id].socket = make_socket(ZMQ_REQ);
    if (client_slots[id].socket == nullptr) {
        return fail(ERR_CANT_CREATE_CLIENT, -1);
    }
    return succeed(id);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_connect(std::int32_t client_id,
                                                                        const char *host,
                                                                        const char *port)
{
    if (!client_exists(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    if (host == nullptr || port == nullptr || !fits(host, HOST_FIELD_SIZE) ||
        !fits(port, PORT_FIELD_SIZE)) {
        return fail(ERR_CANT_CREATE_CONNECTION, -1);
    }
    if (!connect_slot(client_slots[client_id], host, port)) {
        return fail(ERR_CANT_CREATE_CONNECTION, -1);
    }
    return succeed(0);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_request(std::int32_t client_id,
                                                                        const char *request,
                                                                        char *response,
                                                                        std::int32_t response_size,
                                                                        std::int32_t timeout_ms)
{
    if (!client_exists(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    if (request == nullptr || response == nullptr || response_size < 1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    ClientSlot &slot = client_slots[client_id];
    // Without waiting: a connected REQ socket queues the request even while
    // its server is down, and only a socket with no connection at all
    // refuses it, where a waiting send would block for ever.
    if (send_text(slot.socket, request, ZMQ_DONTWAIT) == -1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    const int readable = test_readable(slot.socket, timeout_ms);
    if (readable == -1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    if (readable == 0) {
        rebuild_slot(slot);
        return fail(ERR_NO_RESPONSE_FROM_SERVER, -1);
    }
    const int count = receive_into(slot.socket, response, response_size);
    if (count == -1) {
        return fail(ERR_NO_RESPONSE_FROM_SERVER, -1);
    }
    return succeed(count);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_destroy(std::int32_t client_id)
{
    if (!client_exists(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    close_slot(client_slots[client_id]);
    return succeed(0);
}

// Reply servers: create, test for a request, read it, answer it, destroy.
#include "Pelorin.h"
#include "state.h"
#include "yield.h"

#include <zmq.h>

using namespace pelorin;

namespace {

bool server_exists(std::int32_t server_id)
{
    return server_id >= 0 && server_id < MAX_SERVERS && server_slots[server_id].socket != nullptr;
}

}  // namespace

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_create(const char *port)
{
    // The port is judged before the context, so a bad port reads the same
    // with or without one.
    if (port == nullptr || !fits(port, SERVER_PORT_MAX_LENGTH + 1)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    if (context_handle == nullptr) {
        return fail(ERR_CONTEXT_NOT_EXISTS, -1);
    }
    const int id = lowest_free_server_slot();
    if (id < 0) {
        return fail(ERR_MAX_SERVERS_REACHED, -1);
    }
    // A port that is no port number fails like a refused bind.
    if (!valid_port(port)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_bind_endpoint(endpoint, port);
    void *socket = make_socket(ZMQ_REP);
    if (socket == nullptr) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    if (zmq_bind(socket, endpoint) == -1) {
        zmq_close(socket);
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    server_slots[id].socket = socket;
    return succeed(id);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL
Pelorin_server_request_available(std::int32_t server_id)
{
    if (!server_exists(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, 0);
    }
    // Leaves the error code alone, so a caller polling in a loop can still
    // read the outcome of its last real operation. A failed poll reads as
    // "nothing yet".
    if (test_readable(server_slots[server_id].socket, 0) == 1) {
        return 1;
    }
    yield_processor();
    return 0;
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_get_request(
    std::int32_t server_id, char *request, std::int32_t request_size, std::int32_t /*reserved*/)
{
    if (!server_exists(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    if (request == nullptr || request_size < 1) {
        return fail(ERR_CANT_PROCESS_REQUEST, -1);
    }
    // A REP socket that owes a response refuses the receive at once.
    const int count = receive_into(server_slots[server_id].socket, request, request_size);
    if (count == -1) {
        return fail(ERR_CANT_PROCESS_REQUEST, -1);
    }
    return succeed(count);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL
Pelorin_server_send_response(std::int32_t server_id, const char *response)
{
    if (!server_exists(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    if (response == nullptr) {
        return fail(ERR_CANT_SEND_RESPONSE, -1);
    }
    // The REP socket routes the reply to the client whose request it read
    // last, and refuses a send when no request is waiting for one.
    const int count = send_text(server_slots[server_id].socket, response, 0);
    if (count == -1) {
        return fail(ERR_CANT_SEND_RESPONSE, -1);
    }
    return succeed(count);
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_destroy(std::int32_t server_id)
{
    if (!server_exists(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    // Closing gives up the port; with linger 0 an unsent response is dropped.
    zmq_close(server_slots[server_id].socket);
    server_slots[server_id].socket = nullptr;
    return succeed(0);
}

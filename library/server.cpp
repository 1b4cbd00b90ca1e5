// Reply servers: create, test for a request, read it, answer it, destroy.
#include "server.h"

#include "allowlist.h"
#include "platform.h"
#include "state.h"
#include "wire.h"
#include "zap.h"

#include <cstdlib>
#include <string>
#include <zmq.h>

namespace pelorin {

namespace {

bool valid_server_id(std::int32_t server_id)
{
    return server_id >= 0 && server_id < MAX_SERVERS;
}

// Responses a connection may leave unread before more are dropped: a REQ
// client has one request in flight, and a peer that never reads would
// otherwise hold a thousand. libzmq tells a queue's writer about room every
// half queue, one command between threads each time, so the queue is not
// made smaller than this.
constexpr int UNREAD_RESPONSES_PER_CONNECTION = 16;

// Requests a connection may queue where libzmq has no inbound budget to
// count them; more wait unread in the peer's TCP stream. With a budget the
// queue stays libzmq's own: a small one costs every request a wake-up of
// libzmq's I/O thread, some 13 us per round trip with both threads on one
// processor.
#ifndef ZMQ_INBOUND_BUDGET
constexpr int QUEUED_REQUESTS_WITHOUT_BUDGET = 4;
#endif

#ifdef ZMQ_OUTBOUND_BUDGET
// Replies a peer leaves unread stay in this process until the kernel takes
// them, whatever their count: in bytes, for the connection and for all
// servers, with small replies keeping room however much large ones hold.
bool bound_outbound_traffic(void *socket)
{
    const std::int64_t budget = PELORIN_OUTBOUND_BUDGET;
    const std::int64_t allowance = PELORIN_CONNECTION_ALLOWANCE;
    const std::int64_t per_connection = PELORIN_CONNECTION_OUTBOUND_BUDGET;
    return zmq_setsockopt(socket, ZMQ_OUTBOUND_BUDGET, &budget, sizeof budget) == 0 &&
           zmq_setsockopt(socket, ZMQ_OUTBOUND_ALLOWANCE, &allowance, sizeof allowance) == 0 &&
           zmq_setsockopt(socket, ZMQ_OUTBOUND_PER_CONNECTION, &per_connection,
                          sizeof per_connection) == 0;
}
#else
// The system's libzmq bounds them only in count (ZMQ_SNDHWM).
bool bound_outbound_traffic(void *)
{
    return true;
}
#endif

// Anyone who reaches the port can talk to the server, so what peers send
// is bounded before the bind lets the first one in: one message, the
// responses a connection leaves unread, and, with a libzmq that counts
// them, the bytes and connections of all servers together and this
// server's share of them, with held connections giving way to newcomers;
// without one (the system's libzmq on Linux), the requests a connection
// queues.
bool bound_inbound_traffic(void *socket)
{
    const std::int64_t most = PELORIN_MAX_REQUEST_SIZE;
    const int unread = UNREAD_RESPONSES_PER_CONNECTION;
    if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &most, sizeof most) == -1 ||
        zmq_setsockopt(socket, ZMQ_SNDHWM, &unread, sizeof unread) == -1) {
        return false;
    }
#ifdef ZMQ_INBOUND_BUDGET
    const std::int64_t budget = PELORIN_INBOUND_BUDGET;
    const std::int64_t allowance = PELORIN_CONNECTION_ALLOWANCE;
    const int connections = PELORIN_MAX_CONNECTIONS;
    const std::int64_t budget_share = PELORIN_SERVER_INBOUND_BUDGET;
    const int connections_share = PELORIN_SERVER_MAX_CONNECTIONS;
    const int give_way_ms = PELORIN_IDLE_GIVE_WAY_MS;
    const int stall_ms = PELORIN_STALL_GIVE_WAY_MS;
    return zmq_setsockopt(socket, ZMQ_INBOUND_BUDGET, &budget, sizeof budget) == 0 &&
           zmq_setsockopt(socket, ZMQ_INBOUND_ALLOWANCE, &allowance, sizeof allowance) == 0 &&
           zmq_setsockopt(socket, ZMQ_CONNECTIONS_MAX, &connections, sizeof connections) == 0 &&
           zmq_setsockopt(socket, ZMQ_INBOUND_SHARE, &budget_share, sizeof budget_share) == 0 &&
           zmq_setsockopt(socket, ZMQ_CONNECTIONS_SHARE, &connections_share,
                          sizeof connections_share) == 0 &&
           zmq_setsockopt(socket, ZMQ_CONNECTIONS_GIVE_WAY, &give_way_ms, sizeof give_way_ms) ==
               0 &&
           zmq_setsockopt(socket, ZMQ_INBOUND_STALL, &stall_ms, sizeof stall_ms) == 0;
#else
    const int queued = QUEUED_REQUESTS_WITHOUT_BUDGET;
    return zmq_setsockopt(socket, ZMQ_RCVHWM, &queued, sizeof queued) == 0;
#endif
}

// Peers from elsewhere than list names are closed as libzmq accepts them,
// before the engine that would greet them, count them against the
// connection limit or take their bytes is made. The socket takes IPv6 (and
// IPv4 too, on one dual-stack listener) only when the list names an IPv6
// address; without one it stays IPv4 only, as a server without a list is.
// libzmq reads each filter with the socket's IPv6 setting, so that is set
// first.
bool admit_only(void *socket, const AllowList &list)
{
    const int dual_stack = names_ipv6(list) ? 1 : 0;
    if (zmq_setsockopt(socket, ZMQ_IPV6, &dual_stack, sizeof dual_stack) == -1) {
        return false;
    }
    for (const std::string &filter : accept_filters(list, dual_stack == 1)) {
        if (zmq_setsockopt(socket, ZMQ_TCP_ACCEPT_FILTER, filter.c_str(), filter.size()) == -1) {
            return false;
        }
    }
    return true;
}

#ifndef ZMQ_ZAP_ENFORCE_DOMAIN
// In zmq.h's draft section, though every libzmq 4.3 takes it; one that
// does not fails the setsockopt, and no CURVE server is made.
#define ZMQ_ZAP_ENFORCE_DOMAIN 93
#endif

// A CURVE server admits the keys of its ZAP domain and no other: with
// ZMQ_ZAP_ENFORCE_DOMAIN libzmq refuses every client while no handler
// answers, where it would otherwise admit all who know the server's key.
bool serve_curve(void *socket, int server_id, const ServerKeys &keys)
{
    const int on = 1;
    const std::string domain = zap_domain(server_id);
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &on, sizeof on) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.secret_key.data(), CURVE_KEY_SIZE) ==
               0 &&
           zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, domain.data(), domain.size()) == 0 &&
           zmq_setsockopt(socket, ZMQ_ZAP_ENFORCE_DOMAIN, &on, sizeof on) == 0;
}

// A REP socket bound to endpoint, or null; what was made is closed again
// when a step fails. The caller holds table_lock.
void *make_bound_socket(const char *endpoint, const AllowList *allowed, int server_id,
                        const ServerKeys *keys)
{
    void *socket = make_socket(ZMQ_REP);
    if (socket == nullptr) {
        return nullptr;
    }
    if (!bound_inbound_traffic(socket) || !bound_outbound_traffic(socket) ||
        (allowed != nullptr && !admit_only(socket, *allowed)) ||
        (keys != nullptr && !serve_curve(socket, server_id, *keys)) ||
        zmq_bind(socket, endpoint) == -1) {
        zmq_close(socket);
        return nullptr;
    }
    return socket;
}

}  // namespace

Outcome server_create(const char *port)
{
    // A missing or overlong port is refused even before the context test;
    // a text that is no port number fails later, like a refused bind.
    if (port == nullptr || !fits(port, SERVER_PORT_MAX_LENGTH + 1)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    std::lock_guard<std::mutex> table(table_lock);
    if (context_handle == nullptr) {
        return fail(ERR_CONTEXT_NOT_EXISTS, -1);
    }
    const int id = lowest_free_server_slot();
    if (id < 0) {
        return fail(ERR_MAX_SERVERS_REACHED, -1);
    }
    if (!valid_port(port)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    // Read afresh for every server, so that a mended file counts at once.
    Settings settings;
    if (!load_settings(settings)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_bind_endpoint(endpoint, port);
    const int port_number = static_cast<int>(std::strtol(port, nullptr, 10));
    const ServerKeys *keys = server_keys_for_port(settings, port_number);
    // The keys are there before the first client can knock.
    if (keys != nullptr && !zap_admit(context_handle, id, keys->allowed)) {
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    void *socket = make_bound_socket(endpoint, allowlist_for_port(settings, port_number), id, keys);
    if (socket == nullptr) {
        if (keys != nullptr) {
            zap_forget(id);
        }
        return fail(ERR_CANT_CREATE_SERVER, -1);
    }
    server_slots[id].socket = socket;
    return succeed(id);
}

namespace {

Outcome test_for_request(std::int32_t server_id)
{
    if (!valid_server_id(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, 0);
    }
    ServerSlot &slot = server_slots[server_id];
    const SlotCall call(slot);
    if (call.socket() == nullptr) {
        return fail(ERR_SERVER_NOT_EXISTS, 0);
    }
    // Leaves the error code alone, so a caller polling in a loop can still
    // read the outcome of its last real operation. A failed poll reads as
    // "nothing yet".
    const bool waiting = test_readable(call.socket(), 0) == 1;
    slot.announced = waiting;
    return leave_code(waiting ? 1 : 0);
}

}  // namespace

Outcome server_request_available(std::int32_t server_id)
{
    const Outcome outcome = test_for_request(server_id);
    // Outside the slot's lock, so that a thread waiting for the slot can
    // take it while this one has given way.
    if (outcome.result != 1) {
        yield_processor();
    }
    return outcome;
}

Outcome server_get_request(std::int32_t server_id, char *request, std::int32_t request_size)
{
    if (!valid_server_id(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    ServerSlot &slot = server_slots[server_id];
    const SlotCall call(slot);
    void *const socket = call.socket();
    if (socket == nullptr) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    if (request == nullptr || request_size < 1) {
        return fail(ERR_CANT_PROCESS_REQUEST, -1);
    }
    const bool announced = slot.announced;
    slot.announced = false;
    const int count = receive_into(socket, request, request_size, ZMQ_DONTWAIT);
    if (count >= 0) {
        return succeed(count);
    }
    // A REP socket that owes a response refuses at once. When the caller was
    // told a request is there and none can be read, the REP socket dropped
    // it as malformed (no envelope): report that instead of blocking the
    // caller's thread until some other client writes.
    if (zmq_errno() != EAGAIN || announced) {
        return fail(ERR_CANT_PROCESS_REQUEST, -1);
    }
    // Nothing at all is waiting: wait for a request.
    const Received got = receive_within(slot.use, socket, request, request_size, -1);
    if (got.how == Wait::received) {
        return succeed(got.count);
    }
    if (got.how == Wait::gave_way) {
        // Another thread is destroying this server.
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    return fail(ERR_CANT_PROCESS_REQUEST, -1);
}

Outcome server_send_response(std::int32_t server_id, const char *response)
{
    if (!valid_server_id(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    const SlotCall call(server_slots[server_id]);
    if (call.socket() == nullptr) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    if (response == nullptr) {
        return fail(ERR_CANT_SEND_RESPONSE, -1);
    }
    // The REP socket routes the reply to the client whose request it read
    // last, and refuses a send when no request is waiting for one.
    const int count = send_text(call.socket(), response, 0);
    if (count == -1) {
        return fail(ERR_CANT_SEND_RESPONSE, -1);
    }
    return succeed(count);
}

Outcome server_destroy(std::int32_t server_id)
{
    if (!valid_server_id(server_id)) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    ServerSlot &slot = server_slots[server_id];
    const DestroyIntent intent(slot.use);
    const SlotCall call(slot);
    if (call.socket() == nullptr) {
        return fail(ERR_SERVER_NOT_EXISTS, -1);
    }
    slot.announced = false;
    // Closing gives up the port; with linger 0 an unsent response is dropped.
    std::lock_guard<std::mutex> table(table_lock);
    zmq_close(call.socket());
    slot.socket = nullptr;
    // The last CURVE server gone, the handler's thread ends here.
    zap_forget(server_id);
    return succeed(0);
}

}  // namespace pelorin

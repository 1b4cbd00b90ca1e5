// Request clients: create, connect, request with a timeout, destroy.
#include "client.h"

#include "Pelorin.h"
#include "allowlist.h"
#include "state.h"
#include "wire.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zmq.h>

namespace pelorin {

namespace {

bool valid_client_id(std::int32_t client_id)
{
    return client_id >= 0 && client_id < MAX_CLIENTS;
}

// A client talks to the one endpoint its caller chose, but what answers
// there may be hostile: what it can make the client hold is bounded as a
// server bounds its peers. One reply, all of its parts together, is at most
// PELORIN_MAX_REPLY_SIZE bytes; with a libzmq that counts them, everything
// a connection holds at once (replies and parts, each with its
// bookkeeping, announced or arrived) stays within that and a little more.
// A reply over the bound costs the server its connection, and the request
// times out as for a lost reply.
void *make_client_socket()
{
    void *socket = make_socket(ZMQ_REQ);
    if (socket == nullptr) {
        return nullptr;
    }
    const std::int64_t most = PELORIN_MAX_REPLY_SIZE;
    bool bounded = zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &most, sizeof most) == 0;
#ifdef ZMQ_INBOUND_PER_CONNECTION
    // Room beyond the largest reply for the bookkeeping of its parts (about
    // 100 bytes each) and what the connection keeps of the server's
    // handshake.
    const std::int64_t bookkeeping = 64 * 1024;
    const std::int64_t held = PELORIN_MAX_REPLY_SIZE + bookkeeping;
    bounded =
        bounded && zmq_setsockopt(socket, ZMQ_INBOUND_PER_CONNECTION, &held, sizeof held) == 0;
#endif
    if (!bounded) {
        zmq_close(socket);
        return nullptr;
    }
    return socket;
}

// A CURVE server refuses a client it does not admit, or one with the wrong
// server key, at every try; each try costs the server a decryption, so
// such a client's retries back off from libzmq's 100 ms to this.
constexpr int CURVE_RECONNECT_IVL_MAX_MS = 5000;

// Why a CURVE client was refused, as its monitor tells it.
enum Refusal { not_refused, key_refused, handshake_broken, closed_in_handshake };

const char *refusal_text(int refusal)
{
    switch (refusal) {
    case key_refused:
        return "the server does not admit this client's key (its curve-secret-file)";
    case handshake_broken:
        return "the CURVE handshake failed: the server's answer could not be opened";
    case closed_in_handshake:
        return "the server closed the connection during the CURVE handshake: a wrong "
               "curve-server-key, or a server that speaks no CURVE";
    default:
        return "";
    }
}

// Watches the handshakes of a CURVE client's socket, on an endpoint of its
// own; best effort: a client without it only reports less.
void watch_handshakes(ClientSlot &slot, void *socket)
{
    static std::atomic<unsigned> serial{0};
    const std::string endpoint = "inproc://pelorin.client." + std::to_string(serial++);
    if (zmq_socket_monitor(socket, endpoint.c_str(),
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) == -1) {
        return;
    }
    std::lock_guard<std::mutex> table(table_lock);
    void *watcher = make_socket(ZMQ_PAIR);
    if (watcher != nullptr && zmq_connect(watcher, endpoint.c_str()) == -1) {
        zmq_close(watcher);
        watcher = nullptr;
    }
    slot.monitor = watcher;
}

void stop_watching(ClientSlot &slot, void *socket)
{
    if (slot.monitor == nullptr) {
        return;
    }
    zmq_socket_monitor(socket, nullptr, 0);
    std::lock_guard<std::mutex> table(table_lock);
    zmq_close(slot.monitor);
    slot.monitor = nullptr;
}

// Events a lost reply reads at most: libzmq's retries back off, so a few
// dozen cover the seconds of one timeout.
constexpr int MOST_EVENTS_READ = 64;

// After a lost reply: when the monitor saw the server refuse this client,
// the report beside the settings file gains a line with the reason, once
// per reason.
void report_refusal(ClientSlot &slot)
{
    if (slot.monitor == nullptr) {
        return;
    }
    int refusal = not_refused;
    bool connected = false;
    for (int i = 0; i < MOST_EVENTS_READ; ++i) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, slot.monitor, ZMQ_DONTWAIT) == -1) {
            zmq_msg_close(&frame);
            break;
        }
        std::uint16_t event = 0;
        if (zmq_msg_size(&frame) >= sizeof event) {
            std::memcpy(&event, zmq_msg_data(&frame), sizeof event);
        }
        // The second frame names the endpoint: read and dropped.
        while (zmq_msg_more(&frame) != 0 &&
               zmq_msg_recv(&frame, slot.monitor, ZMQ_DONTWAIT) != -1) {
        }
        zmq_msg_close(&frame);
        if (event == ZMQ_EVENT_CONNECTED) {
            connected = true;
        } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            connected = false;
            refusal = not_refused;
        } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
            refusal = key_refused;
        } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
            refusal = handshake_broken;
        } else if (event == ZMQ_EVENT_DISCONNECTED && connected && refusal == not_refused) {
            refusal = closed_in_handshake;
        }
    }
    if (refusal != not_refused && refusal != slot.last_refusal) {
        report_refused_client(slot.host, slot.port, refusal_text(refusal));
    }
    slot.last_refusal = refusal;
}

// The slot's keys onto socket, before it connects: CURVE for a server the
// settings file names, else NULL, which only a socket that had keys for an
// earlier connect needs to be told.
bool apply_client_keys(const ClientSlot &slot, void *socket)
{
    if (!slot.keys.on) {
        int mechanism = ZMQ_NULL;
        std::size_t size = sizeof mechanism;
        if (zmq_getsockopt(socket, ZMQ_MECHANISM, &mechanism, &size) == -1) {
            return false;
        }
        // libzmq's one way back to NULL: an empty PLAIN user name.
        return mechanism == ZMQ_NULL || zmq_setsockopt(socket, ZMQ_PLAIN_USERNAME, nullptr, 0) == 0;
    }
    const int most_ivl = CURVE_RECONNECT_IVL_MAX_MS;
    return zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, slot.keys.server_key.data(),
                          CURVE_KEY_SIZE) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, slot.keys.public_key.data(),
                          CURVE_KEY_SIZE) == 0 &&
           zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, slot.keys.secret_key.data(),
                          CURVE_KEY_SIZE) == 0 &&
           zmq_setsockopt(socket, ZMQ_RECONNECT_IVL_MAX, &most_ivl, sizeof most_ivl) == 0;
}

// The keys the settings file gives connect (host, port), into the slot;
// false when the file is wrong: a client that spoke in clear where keys
// were meant would be worse than none.
bool take_client_keys(ClientSlot &slot, const char *host, const char *port)
{
    Settings settings;
    if (!load_settings(settings, SettingsReader::client)) {
        return false;
    }
    slot.keys = ClientCurveKeys();
    const ClientKeys *keys =
        valid_port(port)
            ? client_keys_for(settings, host, static_cast<int>(std::strtol(port, nullptr, 10)))
            : nullptr;
    if (keys != nullptr) {
        slot.keys.on = true;
        slot.keys.server_key = keys->server_key;
        slot.keys.public_key = keys->public_key;
        slot.keys.secret_key = keys->secret_key;
    }
    return true;
}

// Copies host and port into the slot (they may be the slot's own fields)
// and connects socket to them. The caller holds the slot's use lock.
bool connect_slot(ClientSlot &slot, void *socket, const char *host, const char *port)
{
    std::memmove(slot.host, host, std::strlen(host) + 1);
    std::memmove(slot.port, port, std::strlen(port) + 1);
    if (!valid_port(slot.port) || !apply_client_keys(slot, socket)) {
        return false;
    }
    if (slot.keys.on && slot.monitor == nullptr) {
        watch_handshakes(slot, socket);
    }
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_connect_endpoint(endpoint, slot.host, slot.port);
    return zmq_connect(socket, endpoint) == 0;
}

void disconnect_slot(const ClientSlot &slot, void *socket)
{
    char endpoint[ENDPOINT_BUFFER_SIZE];
    build_connect_endpoint(endpoint, slot.host, slot.port);
    // The result does not matter: a never-connected client has nothing to
    // disconnect.
    zmq_disconnect(socket, endpoint);
}

// Frees the slot. With linger 0 the close drops any unsent request.
void close_slot(ClientSlot &slot, void *socket)
{
    stop_watching(slot, socket);
    slot.last_refusal = not_refused;
    disconnect_slot(slot, socket);
    std::lock_guard<std::mutex> table(table_lock);
    zmq_close(socket);
    slot.socket = nullptr;
    slot.keys = ClientCurveKeys();
}

// A REQ socket takes a new request only after the reply to the last one.
// When that reply is lost, the only way to send again is a fresh socket on
// the same endpoint; a reply that still arrives then goes to the closed
// socket, so every reply a later call receives answers that call's request.
// The swap happens under table_lock, so no create takes the slot meanwhile
// and no deinit sees it free.
void rebuild_slot(ClientSlot &slot, void *socket)
{
    stop_watching(slot, socket);
    disconnect_slot(slot, socket);
    void *fresh = nullptr;
    {
        std::lock_guard<std::mutex> table(table_lock);
        zmq_close(socket);
        fresh = make_client_socket();
        slot.socket = fresh;
    }
    if (fresh != nullptr) {
        connect_slot(slot, fresh, slot.host, slot.port);
    }
}

}  // namespace

Outcome client_create()
{
    std::lock_guard<std::mutex> table(table_lock);
    if (context_handle == nullptr) {
        return fail(ERR_CONTEXT_NOT_EXISTS, -1);
    }
    const int id = lowest_free_client_slot();
    if (id < 0) {
        return fail(ERR_MAX_CLIENTS_REACHED, -1);
    }
    void *socket = make_client_socket();
    if (socket == nullptr) {
        return fail(ERR_CANT_CREATE_CLIENT, -1);
    }
    client_slots[id].socket = socket;
    return succeed(id);
}

Outcome client_connect(std::int32_t client_id, const char *host, const char *port)
{
    if (!valid_client_id(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    ClientSlot &slot = client_slots[client_id];
    const SlotCall call(slot);
    if (call.socket() == nullptr) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    if (host == nullptr || port == nullptr || !fits(host, HOST_FIELD_SIZE) ||
        !fits(port, PORT_FIELD_SIZE)) {
        return fail(ERR_CANT_CREATE_CONNECTION, -1);
    }
    if (!take_client_keys(slot, host, port) || !connect_slot(slot, call.socket(), host, port)) {
        return fail(ERR_CANT_CREATE_CONNECTION, -1);
    }
    return succeed(0);
}

Outcome client_request(std::int32_t client_id, const char *request, char *response,
                       std::int32_t response_size, std::int32_t timeout_ms)
{
    if (!valid_client_id(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    ClientSlot &slot = client_slots[client_id];
    const SlotCall call(slot);
    void *const socket = call.socket();
    if (socket == nullptr) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    if (request == nullptr || response == nullptr || response_size < 1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    // Without waiting: a connected REQ socket queues the request even while
    // its server is down, and only a socket with no connection at all
    // refuses it, where a waiting send would block for ever.
    if (send_text(socket, request, ZMQ_DONTWAIT) == -1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    const Received reply = receive_within(slot.use, socket, response, response_size, timeout_ms);
    switch (reply.how) {
    case Wait::received:
        return succeed(reply.count);
    case Wait::timed_out:
        report_refusal(slot);
        rebuild_slot(slot, socket);
        return fail(ERR_NO_RESPONSE_FROM_SERVER, -1);
    case Wait::poll_failed:
        return fail(ERR_CANT_SEND_REQUEST, -1);
    case Wait::receive_failed:
        return fail(ERR_NO_RESPONSE_FROM_SERVER, -1);
    case Wait::gave_way:
        break;
    }
    // Another thread is destroying this client; the reply will not come.
    return fail(ERR_CLIENT_NOT_EXISTS, -1);
}

Outcome client_destroy(std::int32_t client_id)
{
    if (!valid_client_id(client_id)) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    ClientSlot &slot = client_slots[client_id];
    const DestroyIntent intent(slot.use);
    const SlotCall call(slot);
    if (call.socket() == nullptr) {
        return fail(ERR_CLIENT_NOT_EXISTS, -1);
    }
    close_slot(slot, call.socket());
    return succeed(0);
}

}  // namespace pelorin

// Request clients: create, connect, request with a timeout, destroy.
#include "client.h"

#include "Pelorin.h"
#include "allowlist.h"
#include "lookup.h"
#include "platform.h"
#include "state.h"
#include "wire.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// The part of host that names the server: what follows a source address
// and its ';', as libzmq reads "source;server". libzmq resolves a source
// without asking any DNS.
const char *server_part(const char *host)
{
    const char *delimiter = std::strrchr(host, ';');
    return delimiter == nullptr ? host : delimiter + 1;
}

// True when libzmq reads server as an address of its own, in brackets or
// with a zone or not, and never asks a resolver for it.
bool numeric_server(const char *server)
{
    char text[HOST_FIELD_SIZE];
    std::snprintf(text, sizeof text, "%s", server);
    std::size_t length = std::strlen(text);
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        std::memmove(text, text + 1, length - 2);
        text[length - 2] = '\0';
    }
    if (char *zone = std::strrchr(text, '%')) {
        *zone = '\0';
    }
    return numeric_host(text);
}

// The characters libzmq's connect admits in an endpoint's host (its quick
// check in socket_base.cpp). A name reaches libzmq only as its address, so
// a host libzmq would refuse is refused here, at the connect, as before.
bool endpoint_host_admitted(const char *host)
{
    const auto first = [](unsigned char c) { return std::isalnum(c) != 0 || c == '[' || c == ':'; };
    const auto other = [](unsigned char c) {
        return std::isalnum(c) != 0 || (c != '\0' && std::strchr(".-:%;[]_*", c) != nullptr);
    };
    if (host[0] == '\0') {
        return true;
    }
    if (!first(static_cast<unsigned char>(host[0]))) {
        return false;
    }
    return std::all_of(host + 1, host + std::strlen(host),
                       [&other](char c) { return other(static_cast<unsigned char>(c)); });
}

bool connect_endpoint(const ClientSlot &slot, void *socket)
{
    if (slot.endpoint_ipv6) {
        const int on = 1;
        if (zmq_setsockopt(socket, ZMQ_IPV6, &on, sizeof on) != 0) {
            return false;
        }
    }
    return zmq_connect(socket, slot.endpoint) == 0;
}

// The slot's keys, and the watch on its handshakes when it has keys, onto
// a socket before it connects.
bool prepare_socket(ClientSlot &slot, void *socket)
{
    if (!apply_client_keys(slot, socket)) {
        return false;
    }
    if (slot.keys.on && slot.monitor == nullptr) {
        watch_handshakes(slot, socket);
    }
    return true;
}

// Copies host and port into the slot and connects socket to them. A host
// that names its server by address goes to libzmq at once; a name is
// looked up first, and the socket connects to its address once a request
// finds it. The caller holds the slot's use lock.
bool connect_slot(ClientSlot &slot, void *socket, const char *host, const char *port)
{
    std::memmove(slot.host, host, std::strlen(host) + 1);
    std::memmove(slot.port, port, std::strlen(port) + 1);
    slot.endpoint[0] = '\0';
    slot.endpoint_ipv6 = false;
    slot.awaiting_address = false;
    slot.lookup.reset();
    if (!valid_port(slot.port) || !prepare_socket(slot, socket)) {
        return false;
    }
    const char *server = server_part(slot.host);
    if (numeric_server(server)) {
        char endpoint[ENDPOINT_BUFFER_SIZE];
        build_connect_endpoint(endpoint, slot.host, slot.port);
        std::memcpy(slot.endpoint, endpoint, sizeof endpoint);
        if (!connect_endpoint(slot, socket)) {
            slot.endpoint[0] = '\0';
            return false;
        }
        return true;
    }
    if (!endpoint_host_admitted(slot.host)) {
        return false;
    }
    slot.awaiting_address = true;
    // Started now, so that it has the time until the first request too.
    slot.lookup = look_up(server);
    return true;
}

// Connects socket to the looked-up address of the slot's host, in the
// slot's host in place of the name.
bool connect_looked_up(ClientSlot &slot, void *socket, const HostAddress &address)
{
    const char *server = server_part(slot.host);
    const int source_length = static_cast<int>(server - slot.host);
    char endpoint[ENDPOINT_BUFFER_SIZE];
    std::snprintf(endpoint, sizeof endpoint, address.ipv6 ? "tcp://%.*s[%s]:%s" : "tcp://%.*s%s:%s",
                  source_length, slot.host, address.text, slot.port);
    std::memcpy(slot.endpoint, endpoint, sizeof endpoint);
    slot.endpoint_ipv6 = address.ipv6;
    slot.awaiting_address = false;
    slot.lookup.reset();
    if (!connect_endpoint(slot, socket)) {
        slot.endpoint[0] = '\0';
        return false;
    }
    return true;
}

void disconnect_slot(const ClientSlot &slot, void *socket)
{
    // The result does not matter: a never-connected client has nothing to
    // disconnect.
    if (slot.endpoint[0] != '\0') {
        zmq_disconnect(socket, slot.endpoint);
    }
}

// Frees the slot. With linger 0 the close drops any unsent request. A
// lookup still running goes on alone and frees itself when it ends.
void close_slot(ClientSlot &slot, void *socket)
{
    stop_watching(slot, socket);
    slot.last_refusal = not_refused;
    disconnect_slot(slot, socket);
    slot.endpoint[0] = '\0';
    slot.endpoint_ipv6 = false;
    slot.awaiting_address = false;
    slot.lookup.reset();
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
// and no deinit sees it free. The fresh socket goes to the address the
// first one had, with the same keys: a name is not looked up again.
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
    if (fresh != nullptr && prepare_socket(slot, fresh) && slot.endpoint[0] != '\0') {
        connect_endpoint(slot, fresh);
    }
}

// How long a name whose lookup failed waits before it is asked for again,
// within one request's time: libzmq asked again at each reconnect, so a
// name that comes to resolve during a long wait is served.
constexpr auto LOOKUP_RETRY_INTERVAL = std::chrono::milliseconds(1000);

enum class AddressWait { connected, timed_out, gave_way, refused };
struct AwaitedAddress {
    AddressWait how;
    // What is left of the request's time (negative: no limit).
    long left_ms;
};

// Waits within the request's time for the address of the slot's host and
// connects socket to it. Waits in slices, giving way to a destroy as a
// wait for a reply does. The caller holds the slot's use lock.
AwaitedAddress await_address(ClientSlot &slot, void *socket, long timeout_ms)
{
    const bool limited = timeout_ms >= 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(limited ? timeout_ms : 0);
    Clock::time_point ask_again = start;
    for (;;) {
        HostAddress address = {};
        LookupState state =
            slot.lookup != nullptr ? await_lookup(*slot.lookup, 0, address) : LookupState::failed;
        if (state == LookupState::failed && Clock::now() >= ask_again) {
            // A name asked for while its lookup runs joins that lookup.
            slot.lookup = look_up(server_part(slot.host));
            ask_again = Clock::now() + LOOKUP_RETRY_INTERVAL;
            state = slot.lookup != nullptr ? LookupState::running : LookupState::failed;
        }
        const long slice = limited ? std::min(ms_until(deadline), WAIT_SLICE_MS) : WAIT_SLICE_MS;
        if (state == LookupState::running) {
            state = await_lookup(*slot.lookup, slice, address);
        } else if (state == LookupState::failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
        if (state == LookupState::resolved) {
            if (!connect_looked_up(slot, socket, address)) {
                return {AddressWait::refused, 0};
            }
            return {AddressWait::connected, limited ? ms_until(deadline) : -1};
        }
        if (slot.use.destroyers.load() > 0) {
            return {AddressWait::gave_way, 0};
        }
        if (limited && Clock::now() >= deadline) {
            return {AddressWait::timed_out, 0};
        }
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
    // A name's lookup takes its time from the request's: what is left of it
    // waits for the reply. Nothing is sent before the socket connects, so
    // a name not found in time leaves nothing to rebuild.
    long reply_ms = timeout_ms;
    if (slot.awaiting_address) {
        const AwaitedAddress awaited = await_address(slot, socket, timeout_ms);
        switch (awaited.how) {
        case AddressWait::connected:
            reply_ms = awaited.left_ms;
            break;
        case AddressWait::timed_out:
            return fail(ERR_NO_RESPONSE_FROM_SERVER, -1);
        case AddressWait::refused:
            return fail(ERR_CANT_SEND_REQUEST, -1);
        case AddressWait::gave_way:
            return fail(ERR_CLIENT_NOT_EXISTS, -1);
        }
    }
    // Without waiting: a connected REQ socket queues the request even while
    // its server is down, and only a socket with no connection at all
    // refuses it, where a waiting send would block for ever.
    if (send_text(socket, request, ZMQ_DONTWAIT) == -1) {
        return fail(ERR_CANT_SEND_REQUEST, -1);
    }
    const Received reply = receive_within(slot.use, socket, response, response_size, reply_ms);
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

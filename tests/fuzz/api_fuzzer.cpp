// libFuzzer target: random sequences of the thirteen calls with random ids,
// sizes, NULL and non-NULL texts, long texts and non-ASCII bytes, on
// loopback. A model of what the calls promise runs alongside: after each
// call the result, Pelorin_errno and the slot tables must agree with it.
//
// Peers: an echo REP on its own thread and context (never the library, so
// no call overlaps), and the library's own servers. Each input starts and
// ends with no context; only the host and port a client slot remembers
// carry over, in the library as in the model.
//
// Host texts that libzmq would resolve by name are kept to inputs run in a
// network namespace of their own (the tier runs it so); with
// PELORIN_FUZZ_LOOPBACK_ONLY=1 every host is a loopback address or is
// refused before it reaches libzmq.
#include "Pelorin.h"
#include "fuzz_run.h"
#include "state.h"
#include "zmtp_wire.h"

#include <arpa/inet.h>
#include <csignal>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace {

[[noreturn]] void broken(const char *what, int op, long result, int code)
{
    std::fprintf(stderr, "MODEL MISMATCH: %s (op %d, result %ld, errno %d)\n", what, op, result,
                 code);
    std::abort();
}

#define EXPECT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            broken(#cond, op, static_cast<long>(result), Pelorin_errno());                         \
        }                                                                                          \
    } while (0)

// ---- Peers and ports ----

std::string echo_port;
std::string own_ports[3];         // ports the library's servers may bind
std::string own_ports_padded[3];  // the same as 10-digit texts with leading zeros
bool loopback_only = false;

// Answers every request with "HELLO " + text + " !!!" and its NUL, the
// way the echo server does, so a reply can be checked byte for byte.
void run_echo(void *socket)
{
    std::vector<char> request(4096);
    for (;;) {
        const int count = zmq_recv(socket, request.data(), request.size() - 1, 0);
        if (count < 0) {
            continue;
        }
        request[static_cast<std::size_t>(count) < request.size() - 1 ? count : request.size() - 1] =
            0;
        const std::string reply = std::string("HELLO ") + request.data() + " !!!";
        zmq_send(socket, reply.c_str(), reply.size() + 1, 0);
    }
}

// An outside client of the library's servers: one REQ per own port, each
// sending a request and waiting a moment for the reply, rebuilt when none
// comes, so that the servers always have live requests to read and answer.
void run_visitor(void *context)
{
    void *sockets[3] = {};
    for (unsigned long round = 0;; ++round) {
        for (int i = 0; i < 3; ++i) {
            if (sockets[i] == nullptr) {
                sockets[i] = zmq_socket(context, ZMQ_REQ);
                const int linger = 0;
                zmq_setsockopt(sockets[i], ZMQ_LINGER, &linger, sizeof linger);
                zmq_connect(sockets[i], ("tcp://127.0.0.1:" + own_ports[i]).c_str());
            }
            const std::string request = "visit " + std::to_string(round);
            zmq_send(sockets[i], request.c_str(), request.size() + 1, ZMQ_DONTWAIT);
        }
        for (int i = 0; i < 3; ++i) {
            zmq_pollitem_t item = {sockets[i], 0, ZMQ_POLLIN, 0};
            char reply[512];
            if (zmq_poll(&item, 1, 5) == 1 && zmq_recv(sockets[i], reply, sizeof reply, 0) >= 0) {
                continue;
            }
            zmq_close(sockets[i]);
            sockets[i] = nullptr;
        }
    }
}

void start_echo()
{
    void *context = zmq_ctx_new();
    void *socket = zmq_socket(context, ZMQ_REP);
    echo_port = std::to_string(zmtp::free_port());
    const std::string endpoint = "tcp://127.0.0.1:" + echo_port;
    if (zmq_bind(socket, endpoint.c_str()) != 0) {
        std::abort();
    }
    std::thread(run_echo, socket).detach();
}

void start_visitor()
{
    std::thread(run_visitor, zmq_ctx_new()).detach();
}

// ---- What the run reached, printed at exit with PELORIN_FUZZ_STATS=1 ----

enum Reached {
    REPLY_RECEIVED,
    REPLY_CUT,
    REQUEST_TIMED_OUT,
    REQUEST_REFUSED,
    REQUEST_SERVED,
    RESPONSE_SENT,
    SERVER_BOUND,
    BIND_REFUSED,
    CONNECTED,
    CONNECT_REFUSED,
    REACHED_COUNT
};

const char *const reached_names[REACHED_COUNT] = {"replies received",
                                                  "replies cut to the buffer",
                                                  "requests timed out",
                                                  "requests refused",
                                                  "requests read by a server",
                                                  "responses sent",
                                                  "servers bound",
                                                  "binds refused",
                                                  "connects",
                                                  "connects refused"};
unsigned long reached[REACHED_COUNT];

// ---- The model ----

enum class PortState { free, bound, uncertain };

// What a client's connections can do: reach the echo peer (which answers)
// or anything else (which never answers within a call).
constexpr unsigned LINK_ECHO = 1;
constexpr unsigned LINK_SILENT = 2;

struct ClientModel {
    bool live = false;
    unsigned links = 0;
    // What a connect to the remembered host and port gives: link bits, or
    // 0 when that connect fails. Survives destroy, as the fields do.
    unsigned remembered = 0;
    // The last connect that worked named its host by a name, which the
    // library looks up and hands libzmq at the next request.
    bool name_pending = false;
    // A connect refused since then dropped that name, and with it the
    // name's connection if no request had made it yet: the socket may
    // have none.
    bool links_uncertain = false;
};

struct ServerModel {
    bool live = false;
    int own_port = -1;
    bool owes = false;
};

struct Model {
    bool context = false;
    ClientModel clients[pelorin::MAX_CLIENTS];
    ServerModel servers[pelorin::MAX_SERVERS];
    PortState ports[3] = {PortState::free, PortState::free, PortState::free};
    int last_error = 0;
};

Model model;

bool client_ok(int id)
{
    return id >= 0 && id < pelorin::MAX_CLIENTS && model.clients[id].live;
}

bool server_ok(int id)
{
    return id >= 0 && id < pelorin::MAX_SERVERS && model.servers[id].live;
}

template <typename Slots>
int lowest_free(const Slots &slots)
{
    for (int id = 0; id < static_cast<int>(std::size(slots)); ++id) {
        if (!slots[id].live) {
            return id;
        }
    }
    return -1;
}

void check_tables(int op)
{
    const long result = 0;
    EXPECT((pelorin::context_handle != nullptr) == model.context);
    for (int id = 0; id < pelorin::MAX_CLIENTS; ++id) {
        EXPECT((pelorin::client_slots[id].socket != nullptr) == model.clients[id].live);
    }
    for (int id = 0; id < pelorin::MAX_SERVERS; ++id) {
        EXPECT((pelorin::server_slots[id].socket != nullptr) == model.servers[id].live);
    }
}

// ---- Inputs: texts, ids, sizes ----

struct Text {
    std::string bytes;
    bool null = false;
    const char *get() const { return null ? nullptr : bytes.c_str(); }
};

int pick_any_id(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return in.ConsumeIntegral<int32_t>();
    case 1:
        return in.PickValueInArray({-1, 10, 11, INT32_MIN, INT32_MAX});
    default:
        return in.ConsumeIntegralInRange(0, 9);
    }
}

// Mostly the id of a live endpoint, so that sequences get past the id test.
template <typename Slots>
int pick_id(FuzzedDataProvider &in, const Slots &slots)
{
    int live[10];
    int count = 0;
    for (int id = 0; id < 10; ++id) {
        if (slots[id].live) {
            live[count++] = id;
        }
    }
    if (count == 0 || in.ConsumeIntegralInRange(0, 3) == 0) {
        return pick_any_id(in);
    }
    return live[in.ConsumeIntegralInRange(0, count - 1)];
}

// Fuzzer bytes as a text: may hold any byte but NUL (the text ends there).
std::string raw_text(FuzzedDataProvider &in, std::size_t max_length)
{
    std::string text = in.ConsumeRandomLengthString(max_length);
    const std::size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

// A host and what connecting to it gives, by port: echo port reachable or not.
struct Host {
    Text text;
    bool loopback = false;  // 127.0.0.1: the echo peer listens there
    bool valid = false;     // libzmq takes it
    bool maybe = false;     // libzmq may or may not take it
};

Host pick_host(FuzzedDataProvider &in)
{
    Host host;
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
        host.text.bytes = "127.100.100.10";  // 14 characters, the longest allowed
        host.valid = true;
        break;
    case 1:
        host.text.null = true;
        break;
    case 2:
        host.text.bytes = "127.100.100.100";  // 15 characters
        break;
    case 3:
        host.text.bytes = "";
        host.maybe = !loopback_only;
        if (loopback_only) {
            host.text.bytes = "localhost.localhost";
        }
        break;
    case 4:
        host.text.bytes = raw_text(in, 40);
        host.maybe = true;
        if (loopback_only && host.text.bytes.size() < pelorin::HOST_FIELD_SIZE) {
            host.text.bytes.append(pelorin::HOST_FIELD_SIZE - host.text.bytes.size(), '#');
        }
        break;
    default:
        host.text.bytes = "127.0.0.1";
        host.loopback = host.valid = true;
    }
    return host;
}

struct Port {
    Text text;
    int own = -1;  // index into own_ports
    bool echo = false;
    bool valid = false;
};

Port pick_port(FuzzedDataProvider &in)
{
    Port port;
    const int choice = in.ConsumeIntegralInRange(0, 11);
    switch (choice) {
    case 0:
    case 1:
    case 2:
        port.own = choice;
        port.text.bytes = own_ports[port.own];
        port.valid = true;
        break;
    case 3:
        port.own = in.ConsumeIntegralInRange(0, 2);
        port.text.bytes = own_ports_padded[port.own];  // 10 characters
        port.valid = true;
        break;
    case 4:
        port.text.null = true;
        break;
    case 5:
        port.text.bytes = in.PickValueInArray({"0", "65536", "99999", "", "-1", "+80", " 80"});
        break;
    case 6:
        // Never a port number: starts with a letter.
        port.text.bytes = "p" + raw_text(in, 14);
        break;
    default:
        port.text.bytes = echo_port;
        port.echo = port.valid = true;
    }
    return port;
}

std::vector<char> buffer_for(int size)
{
    // Exactly size bytes, so any write past the end is caught.
    return std::vector<char>(static_cast<std::size_t>(size > 0 ? (size < 4096 ? size : 4096) : 1),
                             '\x5a');
}

int pick_size(FuzzedDataProvider &in)
{
    if (in.ConsumeBool()) {
        return in.PickValueInArray({-2147483647 - 1, -1, 0, 1, 2, 10, 19, 50, 100, 110, 4096});
    }
    return in.ConsumeIntegralInRange(1, 4096);
}

// ---- One operation each ----

void op_init(int op)
{
    const int result = Pelorin_init();
    EXPECT(result == 0 && Pelorin_errno() == 0);
    model.context = true;
    model.last_error = 0;
}

void op_deinit(int op)
{
    const int result = Pelorin_deinit();
    bool clients = false;
    for (const ClientModel &c : model.clients) {
        clients = clients || c.live;
    }
    bool servers = false;
    for (const ServerModel &s : model.servers) {
        servers = servers || s.live;
    }
    int expected = 0;
    if (clients) {
        expected = pelorin::ERR_ACTIVE_CLIENTS;
    } else if (servers) {
        expected = pelorin::ERR_ACTIVE_SERVERS;
    } else if (!model.context) {
        expected = pelorin::ERR_CANT_DESTROY_CONTEXT;
    }
    EXPECT(result == (expected == 0 ? 0 : -1) && Pelorin_errno() == expected);
    if (expected == 0) {
        model.context = false;
        for (PortState &port : model.ports) {
            port = PortState::free;  // every socket closed, the context gone
        }
    }
    model.last_error = expected;
}

void op_errors(int op)
{
    const int result = Pelorin_errno();
    EXPECT(result == model.last_error);
    // The library's own table is the truth; every code that a call reports
    // has a text of its own.
    const char *text = Pelorin_errdesc();
    EXPECT(text == pelorin::error_text(static_cast<std::int8_t>(result)));
    EXPECT((std::strcmp(text, "NO ERROR") == 0) == (result == 0));
    // The code is the calling thread's: a thread that made no call reads 0.
    int elsewhere = -1;
    std::thread([&] { elsewhere = Pelorin_errno(); }).join();
    EXPECT(elsewhere == 0);
}

void op_client_create(int op)
{
    const int result = Pelorin_client_create();
    int expected = lowest_free(model.clients);
    if (!model.context) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CONTEXT_NOT_EXISTS);
        model.last_error = pelorin::ERR_CONTEXT_NOT_EXISTS;
    } else if (expected < 0) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_MAX_CLIENTS_REACHED);
        model.last_error = pelorin::ERR_MAX_CLIENTS_REACHED;
    } else {
        EXPECT(result == expected && Pelorin_errno() == 0);
        model.clients[expected].live = true;
        model.clients[expected].links = 0;
        model.clients[expected].name_pending = false;
        model.clients[expected].links_uncertain = false;
        model.last_error = 0;
    }
}

void op_client_connect(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.clients);
    const Host host = pick_host(in);
    const Port port = pick_port(in);
    const int result = Pelorin_client_connect(id, host.text.get(), port.text.get());
    if (!client_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CLIENT_NOT_EXISTS);
        model.last_error = pelorin::ERR_CLIENT_NOT_EXISTS;
        return;
    }
    ClientModel &client = model.clients[id];
    const bool fits = !host.text.null && !port.text.null &&
                      host.text.bytes.size() < pelorin::HOST_FIELD_SIZE &&
                      port.text.bytes.size() < pelorin::PORT_FIELD_SIZE;
    const bool maybe = fits && port.valid && host.maybe;
    if (!fits || !(port.valid && (host.valid || host.maybe)) || (maybe && result == -1)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CANT_CREATE_CONNECTION);
        model.last_error = pelorin::ERR_CANT_CREATE_CONNECTION;
        if (fits) {
            client.remembered = 0;  // copied, and refused
            client.links_uncertain = client.links_uncertain || client.name_pending;
            client.name_pending = false;
        }
        ++reached[CONNECT_REFUSED];
        return;
    }
    EXPECT(result == 0 && Pelorin_errno() == 0);
    ++reached[CONNECTED];
    const unsigned link = host.loopback && port.echo ? LINK_ECHO : LINK_SILENT;
    client.links |= link;
    client.remembered = link;
    client.name_pending = !host.valid;
    model.last_error = 0;
}

void check_reply(int op, int result, const std::string &request, const std::vector<char> &response,
                 int size)
{
    const std::string full = "HELLO " + request + " !!!";
    const int whole = static_cast<int>(full.size()) + 1;
    const int stored = whole < size - 1 ? whole : size - 1;
    EXPECT(result == stored);
    EXPECT(std::memcmp(response.data(), full.c_str(), static_cast<std::size_t>(stored)) == 0);
    EXPECT(response[static_cast<std::size_t>(result)] == '\0');
    ++reached[stored < whole ? REPLY_CUT : REPLY_RECEIVED];
}

void op_client_request(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.clients);
    Text request;
    request.null = in.ConsumeIntegralInRange(0, 15) == 0;
    request.bytes = raw_text(in, in.ConsumeIntegralInRange(0, 7) == 0 ? 300 : 24);
    const bool null_response = in.ConsumeIntegralInRange(0, 15) == 0;
    const int size = pick_size(in);
    int timeout = in.PickValueInArray({0, 1, 5, 20, 100, -1});
    // Without a limit only where the echo peer is the one that can answer.
    if (timeout < 0 && !(client_ok(id) && model.clients[id].links == LINK_ECHO)) {
        timeout = 20;
    }
    std::vector<char> response = buffer_for(size);
    const int passed_size = size > 4096 ? 4096 : size;
    const int result = Pelorin_client_request(
        id, request.get(), null_response ? nullptr : response.data(), passed_size, timeout);
    if (!client_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CLIENT_NOT_EXISTS);
        model.last_error = pelorin::ERR_CLIENT_NOT_EXISTS;
        return;
    }
    ClientModel &client = model.clients[id];
    if (request.null || null_response || passed_size < 1 || client.links == 0) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CANT_SEND_REQUEST);
        model.last_error = pelorin::ERR_CANT_SEND_REQUEST;
        ++reached[REQUEST_REFUSED];
        return;
    }
    if (result >= 0) {
        EXPECT((client.links & LINK_ECHO) != 0 && Pelorin_errno() == 0);
        check_reply(op, result, request.bytes, response, passed_size);
        client.links_uncertain = false;
        model.last_error = 0;
        return;
    }
    if (client.links_uncertain && Pelorin_errno() == pelorin::ERR_CANT_SEND_REQUEST) {
        // The socket had no connection: the dropped name's was all it had.
        client.links = 0;
        client.links_uncertain = false;
        model.last_error = pelorin::ERR_CANT_SEND_REQUEST;
        ++reached[REQUEST_REFUSED];
        return;
    }
    EXPECT(Pelorin_errno() == pelorin::ERR_NO_RESPONSE_FROM_SERVER);
    EXPECT(timeout >= 0);
    // Rebuilt on the remembered endpoint, under the same id.
    client.links = client.remembered;
    client.links_uncertain = false;
    ++reached[REQUEST_TIMED_OUT];
    model.last_error = pelorin::ERR_NO_RESPONSE_FROM_SERVER;
}

void op_client_destroy(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.clients);
    const int result = Pelorin_client_destroy(id);
    if (!client_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CLIENT_NOT_EXISTS);
        model.last_error = pelorin::ERR_CLIENT_NOT_EXISTS;
        return;
    }
    EXPECT(result == 0 && Pelorin_errno() == 0);
    model.clients[id].live = false;
    model.clients[id].links = 0;
    model.clients[id].name_pending = false;
    model.clients[id].links_uncertain = false;
    model.last_error = 0;
}

void op_server_create(FuzzedDataProvider &in, int op)
{
    const Port port = pick_port(in);
    const int result = Pelorin_server_create(port.text.get());
    const int expected_id = lowest_free(model.servers);
    int expected = 0;
    bool either = false;
    if (port.text.null || port.text.bytes.size() > pelorin::SERVER_PORT_MAX_LENGTH) {
        expected = pelorin::ERR_CANT_CREATE_SERVER;
    } else if (!model.context) {
        expected = pelorin::ERR_CONTEXT_NOT_EXISTS;
    } else if (expected_id < 0) {
        expected = pelorin::ERR_MAX_SERVERS_REACHED;
    } else if (!port.valid || port.echo) {
        expected = pelorin::ERR_CANT_CREATE_SERVER;  // no port, or taken by the echo peer
    } else if (model.ports[port.own] == PortState::bound) {
        expected = pelorin::ERR_CANT_CREATE_SERVER;
    } else if (model.ports[port.own] == PortState::uncertain) {
        // A closed server's listener goes away on libzmq's own thread.
        either = true;
    }
    if (either && result == -1) {
        expected = pelorin::ERR_CANT_CREATE_SERVER;
    }
    if (expected != 0) {
        EXPECT(result == -1 && Pelorin_errno() == expected);
        model.last_error = expected;
        reached[BIND_REFUSED] += expected == pelorin::ERR_CANT_CREATE_SERVER;
        return;
    }
    EXPECT(result == expected_id && Pelorin_errno() == 0);
    ++reached[SERVER_BOUND];
    model.servers[expected_id] = ServerModel{true, port.own, false};
    model.ports[port.own] = PortState::bound;
    model.last_error = 0;
}

int checked_available(int id, int op)
{
    const int result = Pelorin_server_request_available(id);
    if (!server_ok(id)) {
        EXPECT(result == 0 && Pelorin_errno() == pelorin::ERR_SERVER_NOT_EXISTS);
        model.last_error = pelorin::ERR_SERVER_NOT_EXISTS;
        return 0;
    }
    // A reply socket that owes a response has nothing to offer.
    EXPECT((result == 0 || (result == 1 && !model.servers[id].owes)) &&
           Pelorin_errno() == model.last_error);
    return result;
}

// Gives the outside client a moment to reach a new server: up to 20 tests
// a millisecond apart.
bool wait_for_request(int id, int op)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (checked_available(id, op) == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void op_server_available(FuzzedDataProvider &in, int op)
{
    checked_available(pick_id(in, model.servers), op);
}

void op_server_get(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.servers);
    const bool null_buffer = in.ConsumeIntegralInRange(0, 15) == 0;
    const int size = pick_size(in);
    const int reserved = in.ConsumeIntegral<int32_t>();
    const int passed_size = size > 4096 ? 4096 : size;
    std::vector<char> buffer = buffer_for(size);
    // The receive waits for a request: only go there when one is waiting,
    // or when the call must fail at once.
    const bool fails_at_once =
        !server_ok(id) || null_buffer || passed_size < 1 || model.servers[id].owes;
    if (!fails_at_once && !wait_for_request(id, op)) {
        return;
    }
    const int result = Pelorin_server_get_request(id, null_buffer ? nullptr : buffer.data(),
                                                  passed_size, reserved);
    if (!server_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_SERVER_NOT_EXISTS);
        model.last_error = pelorin::ERR_SERVER_NOT_EXISTS;
        return;
    }
    if (fails_at_once) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CANT_PROCESS_REQUEST);
        model.last_error = pelorin::ERR_CANT_PROCESS_REQUEST;
        return;
    }
    EXPECT(result >= 0 && result <= passed_size - 1 && Pelorin_errno() == 0);
    EXPECT(buffer[static_cast<std::size_t>(result)] == '\0');
    model.servers[id].owes = true;
    ++reached[REQUEST_SERVED];
    model.last_error = 0;
}

void op_server_send(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.servers);
    Text response;
    response.null = in.ConsumeIntegralInRange(0, 15) == 0;
    response.bytes = raw_text(in, in.ConsumeIntegralInRange(0, 7) == 0 ? 300 : 16);
    const int result = Pelorin_server_send_response(id, response.get());
    if (!server_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_SERVER_NOT_EXISTS);
        model.last_error = pelorin::ERR_SERVER_NOT_EXISTS;
        return;
    }
    if (response.null || !model.servers[id].owes) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_CANT_SEND_RESPONSE);
        model.last_error = pelorin::ERR_CANT_SEND_RESPONSE;
        return;
    }
    EXPECT(result == static_cast<int>(response.bytes.size()) + 1 && Pelorin_errno() == 0);
    model.servers[id].owes = false;
    ++reached[RESPONSE_SENT];
    model.last_error = 0;
}

void op_server_destroy(FuzzedDataProvider &in, int op)
{
    const int id = pick_id(in, model.servers);
    const int result = Pelorin_server_destroy(id);
    if (!server_ok(id)) {
        EXPECT(result == -1 && Pelorin_errno() == pelorin::ERR_SERVER_NOT_EXISTS);
        model.last_error = pelorin::ERR_SERVER_NOT_EXISTS;
        return;
    }
    EXPECT(result == 0 && Pelorin_errno() == 0);
    if (model.servers[id].own_port >= 0) {
        model.ports[model.servers[id].own_port] = PortState::uncertain;
    }
    model.servers[id] = ServerModel{};
    model.last_error = 0;
}

// Leaves the library as every input finds it: no endpoint, no context.
void tear_down()
{
    const int op = -1;
    for (int id = 0; id < pelorin::MAX_CLIENTS; ++id) {
        if (model.clients[id].live) {
            const int result = Pelorin_client_destroy(id);
            EXPECT(result == 0);
            model.clients[id].live = false;
            model.clients[id].links = 0;
        }
    }
    for (int id = 0; id < pelorin::MAX_SERVERS; ++id) {
        if (model.servers[id].live) {
            const int result = Pelorin_server_destroy(id);
            EXPECT(result == 0);
            model.servers[id] = ServerModel{};
        }
    }
    if (model.context) {
        const int result = Pelorin_deinit();
        EXPECT(result == 0);
        model.context = false;
    }
    for (PortState &port : model.ports) {
        port = PortState::free;
    }
    model.last_error = Pelorin_errno();
}

// libFuzzer checks for slow inputs on SIGALRM. A signal that lands on the
// calling thread breaks libzmq's waits (EINTR), and the library reports
// that as a failed poll, receive or context destruction, which is no fault
// of the input. So the alarm is taken by a thread of its own, and this one
// and every thread it starts (libzmq's, the echo peer) block it.
void keep_alarm_off_calling_thread()
{
    std::thread([] {
        for (;;) {
            pause();
        }
    }).detach();
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    keep_alarm_off_calling_thread();
    loopback_only = fuzz_run::flag("PELORIN_FUZZ_LOOPBACK_ONLY");
    fuzz_run::print_reached_at_exit(reached_names, reached, REACHED_COUNT);
    start_echo();
    for (int i = 0; i < 3; ++i) {
        own_ports[i] = std::to_string(zmtp::free_port());
        char padded[16];
        std::snprintf(padded, sizeof padded, "%010d", std::atoi(own_ports[i].c_str()));
        own_ports_padded[i] = padded;
    }
    start_visitor();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_run::count_input();
    FuzzedDataProvider in(data, size);
    // Most inputs begin with a context, so that they get past the first
    // refusal; some begin without.
    if (in.ConsumeIntegralInRange(0, 7) != 0) {
        op_init(0);
    }
    for (int op = 1; op <= 48 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange(0, 19)) {
        case 0:
            op_init(op);
            break;
        case 1:
            op_deinit(op);
            break;
        case 2:
            op_errors(op);
            break;
        case 3:
        case 4:
            op_client_create(op);
            break;
        case 5:
        case 6:
        case 7:
            op_client_connect(in, op);
            break;
        case 8:
        case 9:
        case 10:
        case 11:
            op_client_request(in, op);
            break;
        case 12:
            op_client_destroy(in, op);
            break;
        case 13:
            op_server_create(in, op);
            break;
        case 14:
            op_server_available(in, op);
            break;
        case 15:
        case 16:
            op_server_get(in, op);
            break;
        case 17:
        case 18:
            op_server_send(in, op);
            break;
        default:
            op_server_destroy(in, op);
        }
        check_tables(op);
    }
    tear_down();
    check_tables(-1);
    return 0;
}

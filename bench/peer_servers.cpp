// The servers under comparison. Each prints "ready" once it listens and, when
// stopped, "served=N passes=P" (P counts turns of a polling loop).
#include "Pelorin.h"
#include "calls.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

namespace bench {
namespace {

void announce_ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

int report(long long served, long long passes)
{
    std::printf("served=%lld passes=%lld\n", served, passes);
    std::fflush(stdout);
    return 0;
}

// ---- Our server: the serving loop of PelorinServer ----

// PelorinServer's loop with its console left out: the key test becomes the
// stop flag and the per-request print is dropped, so that what is measured
// is the library and the loop, not the terminal.
int serve_ours(const std::string &port)
{
    if (Pelorin_init() == -1) {
        std::fprintf(stderr, "server: %s\n", Pelorin_errdesc());
        return 1;
    }
    const std::int32_t id = Pelorin_server_create(port.c_str());
    if (id == -1) {
        std::fprintf(stderr, "server: %s\n", Pelorin_errdesc());
        return 1;
    }
    announce_ready();
    RequestBuffer request;
    ResponseBuffer response;
    long long served = 0;
    long long passes = 0;
    while (stop_requested == 0) {
        ++passes;
        if (Pelorin_server_request_available(id) == 1) {
            served += serve_one_ours(id, request, response);
        }
    }
    Pelorin_server_destroy(id);
    Pelorin_deinit();
    return report(served, passes);
}

// ---- Raw libzmq servers ----

struct RawSocket {
    void *context = nullptr;
    void *socket = nullptr;
};

bool open_bound(RawSocket &raw, int kind, const std::string &port)
{
    raw.context = zmq_ctx_new();
    raw.socket = zmq_socket(raw.context, kind);
    const int linger = 0;
    zmq_setsockopt(raw.socket, ZMQ_LINGER, &linger, sizeof linger);
    const std::string endpoint = "tcp://*:" + port;
    if (zmq_bind(raw.socket, endpoint.c_str()) == -1) {
        std::fprintf(stderr, "server: bind %s: %s\n", endpoint.c_str(), zmq_strerror(zmq_errno()));
        return false;
    }
    return true;
}

void close_raw(RawSocket &raw)
{
    zmq_close(raw.socket);
    zmq_ctx_destroy(raw.context);
}

// Our loop's call pattern written directly on libzmq: poll with timeout 0,
// giving up the processor after each poll that finds nothing, as the
// library does, then receive and send.
int serve_pattern(const std::string &port)
{
    RawSocket raw;
    if (!open_bound(raw, ZMQ_REP, port)) {
        return 1;
    }
    announce_ready();
    RequestBuffer request;
    ResponseBuffer response;
    long long served = 0;
    long long passes = 0;
    while (stop_requested == 0) {
        ++passes;
        if (raw_readable_now(raw.socket)) {
            served += serve_one_raw(raw.socket, request, response);
        } else {
            sched_yield();
        }
    }
    close_raw(raw);
    return report(served, passes);
}

// What a user writes without the library: a receive that blocks. A stop
// signal interrupts it (EINTR) and the loop sees the flag.
int serve_blocking(const std::string &port)
{
    RawSocket raw;
    if (!open_bound(raw, ZMQ_REP, port)) {
        return 1;
    }
    announce_ready();
    RequestBuffer request;
    ResponseBuffer response;
    long long served = 0;
    while (stop_requested == 0) {
        served += serve_one_raw(raw.socket, request, response);
    }
    close_raw(raw);
    return report(served, 0);
}

// A server that is there but loses replies: a ROUTER that answers every
// request except those that begin with "drop", which it forgets.
int serve_forgetful(const std::string &port)
{
    RawSocket raw;
    if (!open_bound(raw, ZMQ_ROUTER, port)) {
        return 1;
    }
    announce_ready();
    RequestBuffer request;
    ResponseBuffer response;
    char identity[256];
    char delimiter[8];
    long long served = 0;
    while (stop_requested == 0) {
        const int identity_size = zmq_recv(raw.socket, identity, sizeof identity, 0);
        if (identity_size == -1) {
            continue;
        }
        if (zmq_recv(raw.socket, delimiter, sizeof delimiter, 0) == -1) {
            break;
        }
        const int count = zmq_recv(raw.socket, request, sizeof request - 1, 0);
        if (count == -1) {
            break;
        }
        request[count < static_cast<int>(sizeof request) ? count : sizeof request - 1] = '\0';
        if (std::strncmp(request, "drop", 4) == 0) {
            continue;
        }
        build_response(response, request);
        zmq_send(raw.socket, identity, static_cast<std::size_t>(identity_size), ZMQ_SNDMORE);
        zmq_send(raw.socket, "", 0, ZMQ_SNDMORE);
        zmq_send(raw.socket, response, std::strlen(response) + 1, 0);
        ++served;
    }
    close_raw(raw);
    return report(served, 0);
}

// ---- Raw TCP: the floor of the transport ----

int serve_tcp(const std::string &port)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
        listen(listener, 16) == -1) {
        std::perror("server: tcp bind");
        return 1;
    }
    announce_ready();
    char request[REQUEST_BYTES];
    ResponseBuffer response;
    long long served = 0;
    while (stop_requested == 0) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection == -1) {
            continue;
        }
        set_no_delay(connection);
        while (stop_requested == 0 && read_full(connection, request, sizeof request)) {
            request[sizeof request - 1] = '\0';
            build_response(response, request);
            if (!write_full(connection, response, std::strlen(response) + 1)) {
                break;
            }
            ++served;
        }
        close(connection);
    }
    close(listener);
    return report(served, 0);
}

}  // namespace

int run_server(const Options &options)
{
    const std::string kind = options.text("kind");
    const std::string port = options.text("port");
    if (kind == "ours") {
        return serve_ours(port);
    }
    if (kind == "pattern") {
        return serve_pattern(port);
    }
    if (kind == "rep") {
        return serve_blocking(port);
    }
    if (kind == "forgetful") {
        return serve_forgetful(port);
    }
    if (kind == "tcp") {
        return serve_tcp(port);
    }
    std::fprintf(stderr, "server: unknown kind %s\n", kind.c_str());
    return 2;
}

}  // namespace bench

// Single calls in one process, on Google Benchmark: one turn of the serving
// loop with nothing waiting, one client request and one served request, each
// ours beside the same calls written directly on libzmq, with the heap
// allocations made on the calling thread per call ("allocs_per_call").
#include "Pelorin.h"
#include "alloc_counter.h"
#include "calls.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zmq.h>

namespace {

using namespace bench;

// A port that was free a moment ago on the loopback interface.
std::string free_port()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    close(probe);
    return std::to_string(ntohs(address.sin_port));
}

struct AllocationMark {
    std::uint64_t all = allocations_on_this_thread();
    std::uint64_t program = program_allocations_on_this_thread();
};

// allocs_per_call counts every allocation on the calling thread, libzmq's
// included; program_allocs_per_call only those called from our own code.
void report_allocations(benchmark::State &state, const AllocationMark &before)
{
    const AllocationMark after;
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(after.all - before.all), benchmark::Counter::kAvgIterations);
    state.counters["program_allocs_per_call"] = benchmark::Counter(
        static_cast<double>(after.program - before.program), benchmark::Counter::kAvgIterations);
}

// A raw socket in a context of its own, so that its traffic never touches
// the library's state.
struct RawSocket {
    RawSocket(int kind, const std::string &endpoint, bool bind) : context(zmq_ctx_new())
    {
        socket = zmq_socket(context, kind);
        const int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        ok = (bind ? zmq_bind(socket, endpoint.c_str()) : zmq_connect(socket, endpoint.c_str())) ==
             0;
    }
    ~RawSocket()
    {
        zmq_close(socket);
        zmq_ctx_destroy(context);
    }
    void *context;
    void *socket = nullptr;
    bool ok = false;
};

// The counter must see what it claims to: one new per iteration in our own
// code reads as 1 in both counts.
void counter_self_check(benchmark::State &state)
{
    const AllocationMark before;
    for (auto _ : state) {
        int *pointer = new int(1);
        benchmark::DoNotOptimize(pointer);
        delete pointer;
    }
    report_allocations(state, before);
}

// ---- One turn of the serving loop with no request waiting ----

void idle_turn_ours(benchmark::State &state)
{
    Pelorin_init();
    const std::int32_t id = Pelorin_server_create(free_port().c_str());
    if (id == -1) {
        state.SkipWithError("server create failed");
        return;
    }
    const AllocationMark before;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pelorin_server_request_available(id));
    }
    report_allocations(state, before);
    Pelorin_server_destroy(id);
    Pelorin_deinit();
}

void idle_turn_raw(benchmark::State &state)
{
    RawSocket server(ZMQ_REP, "tcp://*:" + free_port(), true);
    const AllocationMark before;
    for (auto _ : state) {
        benchmark::DoNotOptimize(raw_readable_now(server.socket));
    }
    report_allocations(state, before);
}

// ---- One client request against a spinning raw server in another thread ----

class SpinningServer {
  public:
    explicit SpinningServer(const std::string &port)
        : raw_(ZMQ_REP, "tcp://127.0.0.1:" + port, true), thread_([this] { serve(); })
    {
    }
    ~SpinningServer()
    {
        stop_ = true;
        thread_.join();
    }

  private:
    void serve()
    {
        RequestBuffer request;
        ResponseBuffer response;
        while (!stop_) {
            if (raw_readable_now(raw_.socket)) {
                serve_one_raw(raw_.socket, request, response);
            }
        }
    }
    RawSocket raw_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr int WARMUP_REQUESTS = 200;

void client_request_ours(benchmark::State &state)
{
    const std::string port = free_port();
    SpinningServer server(port);
    Pelorin_init();
    const std::int32_t id = Pelorin_client_create();
    Pelorin_client_connect(id, "127.0.0.1", port.c_str());
    ReplyBuffer reply;
    for (int i = 0; i < WARMUP_REQUESTS; ++i) {
        our_request(id, reply);
    }
    const AllocationMark before;
    for (auto _ : state) {
        if (our_request(id, reply) != REPLY_BYTES) {
            state.SkipWithError("request failed");
            break;
        }
    }
    report_allocations(state, before);
    Pelorin_client_destroy(id);
    Pelorin_deinit();
}

void client_request_pattern(benchmark::State &state)
{
    const std::string port = free_port();
    SpinningServer server(port);
    RawSocket client(ZMQ_REQ, "tcp://127.0.0.1:" + port, false);
    ReplyBuffer reply;
    for (int i = 0; i < WARMUP_REQUESTS; ++i) {
        pattern_request(client.socket, reply);
    }
    const AllocationMark before;
    for (auto _ : state) {
        if (pattern_request(client.socket, reply) != REPLY_BYTES) {
            state.SkipWithError("request failed");
            break;
        }
    }
    report_allocations(state, before);
}

// ---- One served request, with a blocking raw client in another thread ----

class BusyClient {
  public:
    explicit BusyClient(const std::string &port)
        : raw_(ZMQ_REQ, "tcp://127.0.0.1:" + port, false), thread_([this] { ask(); })
    {
    }
    ~BusyClient()
    {
        stop_ = true;
        thread_.join();
    }

  private:
    void ask()
    {
        // A receive timeout, so that the thread sees the stop flag once the
        // server has stopped answering.
        const int timeout_ms = 100;
        zmq_setsockopt(raw_.socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
        ReplyBuffer reply;
        while (!stop_ && blocking_request(raw_.socket, reply) == REPLY_BYTES) {
        }
    }
    RawSocket raw_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A bound on the turns spent waiting for one request, so that a client that
// died ends the benchmark instead of hanging it.
constexpr long MAX_IDLE_TURNS = 50000000;

void served_request_ours(benchmark::State &state)
{
    Pelorin_init();
    const std::string port = free_port();
    const std::int32_t id = Pelorin_server_create(port.c_str());
    BusyClient client(port);
    RequestBuffer request;
    ResponseBuffer response;
    const AllocationMark before;
    for (auto _ : state) {
        long turns = 0;
        while (Pelorin_server_request_available(id) != 1 && ++turns < MAX_IDLE_TURNS) {
        }
        if (serve_one_ours(id, request, response) != 1) {
            state.SkipWithError("serve failed");
            break;
        }
    }
    report_allocations(state, before);
    Pelorin_server_destroy(id);
    Pelorin_deinit();
}

void served_request_pattern(benchmark::State &state)
{
    const std::string port = free_port();
    RawSocket server(ZMQ_REP, "tcp://*:" + port, true);
    BusyClient client(port);
    RequestBuffer request;
    ResponseBuffer response;
    const AllocationMark before;
    for (auto _ : state) {
        long turns = 0;
        while (!raw_readable_now(server.socket) && ++turns < MAX_IDLE_TURNS) {
        }
        if (serve_one_raw(server.socket, request, response) != 1) {
            state.SkipWithError("serve failed");
            break;
        }
    }
    report_allocations(state, before);
}

BENCHMARK(counter_self_check);
BENCHMARK(idle_turn_ours);
BENCHMARK(idle_turn_raw);
BENCHMARK(client_request_ours)->UseRealTime();
BENCHMARK(client_request_pattern)->UseRealTime();
BENCHMARK(served_request_ours)->UseRealTime();
BENCHMARK(served_request_pattern)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

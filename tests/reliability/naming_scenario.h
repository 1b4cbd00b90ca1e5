// One process with a server and clients, one of them connected to a host
// name whose DNS may never answer (tests/support/naming.py runs it in a network
// namespace of its own). Written once over the thirteen calls, so that the
// native driver (naming_host.cpp) and the Windows stand-in
// (tests/windows/terminal_naming.cpp) run the same steps: the first calls
// the library, the second the DLL's exports by name.
//
// Steps and the lines they print ("STEP key=value ..."):
// - serving, then warmed: the server answers a peer's first request;
// - connect_mute: a client connects to MUTE_NAME (the DNS never answers);
// - asking, then REQUESTS times mute_request: that client's requests, each
//   with TIMEOUT_MS, on a thread of their own, while the main thread makes
//   numeric_request, eight requests of another client by address to the
//   process's own server;
// - unlimited_request and destroy_waiting: a request without a time limit
//   on the mute client, and the destroy of that client from another thread;
// - connect_served and served_request: a client of SERVED_NAME, which the
//   namespace's hosts file names, asks the process's server;
// - deinit: the destroys and the deinit, with a lookup still hung;
// - done.
#ifndef PELORIN_TESTS_RELIABILITY_NAMING_SCENARIO_H
#define PELORIN_TESTS_RELIABILITY_NAMING_SCENARIO_H

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace naming {

inline std::mutex &print_lock()
{
    static std::mutex lock;
    return lock;
}

inline void line(const char *format, ...)
{
    const std::lock_guard<std::mutex> hold(print_lock());
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr int NUMERIC_REQUESTS = 8;

// Calls: anything with the thirteen calls as members (init, deinit,
// error_code, client_create, ...), as tests/windows/pelorin_exports.h has
// them.
template <typename Calls>
int run(const Calls &pelorin, const char *port, const char *mute_name, const char *served_name,
        int timeout_ms, int requests)
{
    if (pelorin.init() != 0) {
        line("error step=init");
        return 1;
    }
    const int server = pelorin.server_create(port);
    if (server < 0) {
        line("error step=server_create code=%d", pelorin.error_code());
        return 1;
    }
    // The server answers as an expert's timer would, on a thread of its own.
    std::atomic<bool> serving{true};
    std::atomic<int> answered{0};
    std::thread server_thread([&] {
        char request[256];
        while (serving.load()) {
            if (pelorin.server_request_available(server) != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (pelorin.server_get_request(server, request, sizeof request, 0) >= 0 &&
                pelorin.server_send_response(server, request) > 0) {
                ++answered;
            }
        }
    });
    // The peer outside is connected and served once before any name is
    // asked for, so that what it meets later is the lookups' doing alone.
    line("serving");
    for (int waited = 0; answered.load() == 0 && waited < 60000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    line("warmed answered=%d", answered.load());

    const int mute = pelorin.client_create();
    int result = pelorin.client_connect(mute, mute_name, port);
    line("connect_mute result=%d code=%d", result, pelorin.error_code());
    line("asking");
    std::thread asker([&] {
        char response[256];
        for (int n = 1; n <= requests; ++n) {
            const Clock::time_point start = Clock::now();
            const int got =
                pelorin.client_request(mute, "mute", response, sizeof response, timeout_ms);
            const int code = pelorin.error_code();
            line("mute_request n=%d result=%d code=%d ms=%lld", n, got, code, ms_since(start));
        }
    });
    const int numeric = pelorin.client_create();
    result = pelorin.client_connect(numeric, "127.0.0.1", port);
    line("connect_numeric result=%d code=%d", result, pelorin.error_code());
    for (int n = 1; n <= NUMERIC_REQUESTS; ++n) {
        char response[256];
        const Clock::time_point start = Clock::now();
        const int got = pelorin.client_request(numeric, "numeric", response, sizeof response, 1000);
        const int code = pelorin.error_code();
        line("numeric_request n=%d result=%d code=%d ms=%lld echoed=%d", n, got, code,
             ms_since(start), got > 0 && std::strcmp(response, "numeric") == 0 ? 1 : 0);
    }
    asker.join();

    std::thread waiter([&] {
        char response[256];
        const Clock::time_point start = Clock::now();
        const int got = pelorin.client_request(mute, "mute", response, sizeof response, -1);
        const int code = pelorin.error_code();
        line("unlimited_request result=%d code=%d ms=%lld", got, code, ms_since(start));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Clock::time_point start = Clock::now();
    result = pelorin.client_destroy(mute);
    line("destroy_waiting result=%d code=%d ms=%lld", result, pelorin.error_code(),
         ms_since(start));
    waiter.join();

    const int served = pelorin.client_create();
    result = pelorin.client_connect(served, served_name, port);
    line("connect_served result=%d code=%d", result, pelorin.error_code());
    {
        char response[256];
        start = Clock::now();
        const int got = pelorin.client_request(served, "served", response, sizeof response, 3000);
        const int code = pelorin.error_code();
        line("served_request result=%d code=%d ms=%lld echoed=%d", got, code, ms_since(start),
             got > 0 && std::strcmp(response, "served") == 0 ? 1 : 0);
    }

    // A second client of the mute name, destroyed with its lookup running.
    const int abandoned = pelorin.client_create();
    pelorin.client_connect(abandoned, mute_name, port);
    const bool destroyed = pelorin.client_destroy(abandoned) == 0 &&
                           pelorin.client_destroy(numeric) == 0 &&
                           pelorin.client_destroy(served) == 0;
    serving = false;
    server_thread.join();
    const bool server_destroyed = pelorin.server_destroy(server) == 0;
    start = Clock::now();
    result = pelorin.deinit();
    line("deinit result=%d code=%d ms=%lld destroyed=%d", result, pelorin.error_code(),
         ms_since(start), destroyed && server_destroyed ? 1 : 0);
    line("done");
    return 0;
}

}  // namespace naming

#endif

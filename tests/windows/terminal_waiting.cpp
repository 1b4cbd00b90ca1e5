// An expert removed while another one waits in a call on the same slot:
// one thread waits in Pelorin_server_get_request with nothing coming, or
// in a request with no time limit whose reply never comes, and another
// thread destroys that server or client. The destroy must go ahead and the
// waiting call must give up soon after, with its code on its own thread.
#include "terminal_host.h"

namespace terminal {

namespace {

// How long the destroy, and the waiting call after it, may take: generous
// against the library's 50 ms, tight against "never".
constexpr DWORD GIVE_UP_MS = 1000;
constexpr DWORD SETTLE_MS = 300;
constexpr std::int32_t CLIENT_NOT_EXISTS = -30;
constexpr std::int32_t SERVER_NOT_EXISTS = -60;

struct WaitingCall {
    std::int32_t result = 1;
    std::int32_t code = 1;
    std::atomic<DWORD> ended_at{0};
};

// Runs call on a thread of its own, then destroy on this one once ready()
// says the call is waiting, and checks how both ended.
template <typename Call, typename Ready, typename Destroy>
void destroy_under_waiting_call(const std::string &what, std::int32_t expected_code, Call call,
                                Ready ready, Destroy destroy)
{
    WaitingCall waiting;
    Threads waiter;
    waiter.start([&] {
        waiting.result = call();
        waiting.code = pelorin.error_code();
        waiting.ended_at = GetTickCount();
    });
    const DWORD start = GetTickCount();
    while (!ready() && GetTickCount() - start < 10000) {
        Sleep(10);
    }
    Sleep(SETTLE_MS);
    check(waiting.ended_at == 0, what + " is still waiting before the destroy");
    const DWORD destroy_started_at = GetTickCount();
    const std::int32_t destroyed = destroy();
    const DWORD destroyed_at = GetTickCount();
    const DWORD destroy_ms = destroyed_at - destroy_started_at;
    figure((what + "_destroy_ms").c_str(), destroy_ms);
    check(destroyed == 0 && destroy_ms < GIVE_UP_MS,
          what + ": the destroy on another thread returns 0 after " + std::to_string(destroy_ms) +
              " ms");
    if (!waiter.join(10000)) {
        give_up(what + " still waits 10 s after its slot was destroyed");
    }
    const DWORD late = waiting.ended_at > destroyed_at ? waiting.ended_at - destroyed_at : 0;
    figure((what + "_gave_up_ms").c_str(), late);
    check(late < GIVE_UP_MS, what + " gave up " + std::to_string(late) + " ms after the destroy");
    check(waiting.result == -1 && waiting.code == expected_code,
          what + " returned " + std::to_string(waiting.result) + " with " +
              std::to_string(waiting.code) + " on its own thread");
}

}  // namespace

void run_destroy_while_waiting(const char *port)
{
    check(pelorin.init() == 0, "init");
    const std::int32_t server_id = pelorin.server_create(port);
    check(server_id >= 0, "a server on port " + std::string(port));

    char request[64];
    destroy_under_waiting_call(
        "get_request", SERVER_NOT_EXISTS,
        [&] { return pelorin.server_get_request(server_id, request, sizeof request, 0); },
        [] { return true; }, [&] { return pelorin.server_destroy(server_id); });

    // A server that takes the request and never answers it, on the same
    // port: libzmq's I/O thread gives the destroyed server's port back a
    // moment after the destroy returns, so try again for a while, as an
    // expert's OnInit does after a chart change.
    std::int32_t silent_id = pelorin.server_create(port);
    for (const DWORD start = GetTickCount(); silent_id < 0 && GetTickCount() - start < 3000;) {
        Sleep(20);
        silent_id = pelorin.server_create(port);
    }
    const std::int32_t client_id = pelorin.client_create();
    check(silent_id >= 0 && client_id >= 0 &&
              pelorin.client_connect(client_id, "127.0.0.1", port) == 0,
          "a client of a server that will not answer");
    char reply[64];
    destroy_under_waiting_call(
        "request", CLIENT_NOT_EXISTS,
        [&] { return pelorin.client_request(client_id, "unanswered", reply, sizeof reply, -1); },
        [&] { return pelorin.server_request_available(silent_id) == 1; },
        [&] { return pelorin.client_destroy(client_id); });

    check(pelorin.server_destroy(silent_id) == 0, "the silent server is destroyed");
    check(pelorin.deinit() == 0, "deinit: every slot was given back");
}

}  // namespace terminal

// The terminal unloads a DLL when the last expert importing it goes,
// whether or not that expert called Pelorin_deinit. Here the DLL is freed
// with a context, a server and a client alive; the test sends a request to
// the server while it is "unloaded", and the DLL loaded again must find
// the same state and the old server still serving.
#include "terminal_host.h"

#include <cstring>

namespace terminal {

namespace {

struct LiveState {
    std::int32_t server_id = -1;
    std::int32_t client_id = -1;
};

LiveState make_live_state(const char *port)
{
    LiveState state;
    check(pelorin.init() == 0, "init");
    state.server_id = pelorin.server_create(port);
    check(state.server_id >= 0, "a server on port " + std::string(port));
    state.client_id = pelorin.client_create();
    check(state.client_id >= 0 && pelorin.client_connect(state.client_id, "127.0.0.1", port) == 0,
          "a client of that server");
    figure("server_id", state.server_id);
    figure("client_id", state.client_id);
    return state;
}

// The state found after loading again: the same context and the old ids
// still taken, so a new client gets another id.
void check_same_state(const LiveState &state)
{
    check(pelorin.init() == 0 && pelorin.error_code() == 0,
          "init after loading again returns 0 and keeps the context");
    const std::int32_t other = pelorin.client_create();
    figure("new_client_id", other);
    check(other >= 0 && other != state.client_id,
          "a new client gets another id: the old one is still in use");
    check(pelorin.client_destroy(other) == 0, "the new client is destroyed");
}

// The old client asks the old server, on a thread of its own, while this
// thread serves the test's request from the gap and that one.
void check_old_server_serves(const LiveState &state)
{
    std::int32_t count = -1;
    char reply[64] = "";
    Threads asking;
    asking.start([&] {
        count =
            pelorin.client_request(state.client_id, "after the reload", reply, sizeof reply, 10000);
    });
    const int answered = serve(state.server_id, 2, 20000);
    if (!asking.join(15000)) {
        give_up("the old client's request did not end within 15 s");
    }
    figure("requests_answered_after_reload", answered);
    check(answered == 2, "the old server answers the request from the gap and a new one");
    check(count == 22 && std::strcmp(reply, "echo:after the reload") == 0,
          "the old client gets its reply: " + std::to_string(count) + " " + reply);
}

}  // namespace

void run_unload(const char *dll_name, const char *port, const char *gap_file)
{
    HMODULE first = nullptr;
    if (!host::load_exports(dll_name, pelorin, &first)) {
        give_up("the DLL did not load");
    }
    const LiveState state = make_live_state(port);

    check(FreeLibrary(first) != 0, "FreeLibrary with the context alive");
    const bool still_mapped = GetModuleHandleA(dll_name) == first;
    figure("mapped_after_free", still_mapped ? 1 : 0);
    std::printf("unloaded\n");
    // The test's request reaches the server's port during this gap.
    if (!wait_for_file(gap_file, 30000)) {
        give_up("the test did not end the gap within 30 s");
    }

    HMODULE second = nullptr;
    if (!host::load_exports(dll_name, pelorin, &second)) {
        give_up("the DLL did not load again");
    }
    figure("same_module_after_reload", second == first ? 1 : 0);
    check(still_mapped && second == first, "the DLL stayed mapped, at the same address");
    check_same_state(state);
    check_old_server_serves(state);

    check(pelorin.client_destroy(state.client_id) == 0, "the old client is destroyed");
    check(pelorin.server_destroy(state.server_id) == 0, "the old server is destroyed");
    check(pelorin.deinit() == 0, "deinit");
    FreeLibrary(second);
}

}  // namespace terminal

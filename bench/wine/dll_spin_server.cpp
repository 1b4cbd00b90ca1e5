// The console server's loop on Pelorin.dll, for the bench's pinned A/B under
// Wine: loads the DLL by name, as the terminal does, and answers every
// request the way PelorinServer does, testing for a request on every pass
// without ever waiting.
//
//   dll_spin_server.exe PORT SECONDS
//
// Prints "ready" once it listens and ends by itself after SECONDS, printing
// "served=N passes=P".
#include "pelorin_exports.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 3) {
        std::printf("usage: dll_spin_server PORT SECONDS\n");
        return 2;
    }
    host::Exports dll{};
    if (!host::load_exports("Pelorin.dll", dll)) {
        return 2;
    }
    const DWORD lifetime_ms = static_cast<DWORD>(std::atoi(argv[2])) * 1000u;
    if (dll.init() != 0) {
        return 1;
    }
    const std::int32_t id = dll.server_create(argv[1]);
    if (id < 0) {
        std::printf("server: %s\n", dll.error_text());
        return 1;
    }
    std::printf("ready\n");
    const DWORD start = GetTickCount();
    long long served = 0;
    long long passes = 0;
    char request[100];
    char response[200];
    while (GetTickCount() - start < lifetime_ms) {
        ++passes;
        if (dll.server_request_available(id) != 1) {
            continue;
        }
        if (dll.server_get_request(id, request, sizeof request, 0) < 0) {
            continue;
        }
        std::snprintf(response, sizeof response, "HELLO %s !!!", request);
        served += dll.server_send_response(id, response) > 0 ? 1 : 0;
    }
    std::printf("served=%lld passes=%lld\n", served, passes);
    dll.server_destroy(id);
    dll.deinit();
    return 0;
}

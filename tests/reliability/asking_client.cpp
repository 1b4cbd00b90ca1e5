// The native twin of the terminal stand-in's asking client
// (tests/windows/terminal_asking.cpp): one client of the library connected
// to a server on this machine that asks it REQUESTS requests "ask N", each
// with TIMEOUT_MS and a response buffer of RESPONSE_SIZE bytes, one after
// another on the same client id. The reply attack tests (test_attacks.py)
// point it at hostile servers; what the client's process held at its peak
// is the harm a server can do to its client's host.
//
// Usage: pelorin_asking_client PORT TIMEOUT_MS RESPONSE_SIZE REQUESTS
// Prints "figure NAME VALUE" lines: before_kib (VmRSS before the first
// request) and per request N ask<N>_result, ask<N>_code, ask<N>_ms,
// ask<N>_fnv (FNV-1a of the reply's bytes) and ask<N>_peak_kib (VmHWM
// after it); then "done". Exits 0 once every call has returned.
#include "Pelorin.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long status_kib(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

std::uint32_t fnv1a(const char *bytes, std::int32_t count)
{
    std::uint32_t hash = 2166136261u;
    for (std::int32_t i = 0; i < count; ++i) {
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    }
    return hash;
}

void figure(const std::string &name, long long value)
{
    std::printf("figure %s %lld\n", name.c_str(), value);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT TIMEOUT_MS RESPONSE_SIZE REQUESTS\n", argv[0]);
        return 2;
    }
    const std::int32_t timeout_ms = std::atoi(argv[2]);
    const std::int32_t response_size = std::atoi(argv[3]);
    const int requests = std::atoi(argv[4]);
    if (Pelorin_init() != 0) {
        return 1;
    }
    const std::int32_t client = Pelorin_client_create();
    if (client < 0 || Pelorin_client_connect(client, "127.0.0.1", argv[1]) != 0) {
        return 1;
    }
    std::vector<char> response(static_cast<std::size_t>(response_size));
    figure("before_kib", status_kib("VmRSS"));
    for (int n = 1; n <= requests; ++n) {
        const std::string request = "ask " + std::to_string(n);
        const auto started = std::chrono::steady_clock::now();
        const std::int32_t result = Pelorin_client_request(client, request.c_str(), response.data(),
                                                           response_size, timeout_ms);
        const std::int32_t code = Pelorin_errno();
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        const std::string prefix = "ask" + std::to_string(n) + "_";
        figure(prefix + "result", result);
        figure(prefix + "code", code);
        figure(prefix + "ms", spent.count());
        figure(prefix + "fnv", result > 0 ? fnv1a(response.data(), result) : 0);
        figure(prefix + "peak_kib", status_kib("VmHWM"));
    }
    const bool clean = Pelorin_client_destroy(client) == 0 && Pelorin_deinit() == 0;
    std::printf("done\n");
    return clean ? 0 : 1;
}

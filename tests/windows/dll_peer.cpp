// A peer for the tests across systems: drives Pelorin.dll, loaded by name
// as the terminal loads it, as a client or as a server, and prints one
// line per exchange for the test to read.
//
//   dll_peer.exe client HOST PORT COUNT TIMEOUT_MS
//       sends "client <id>" COUNT times; prints "reply <bytes> <text>" or
//       "error <code> <text>" for each
//   dll_peer.exe server PORT[,PORT...] COUNT
//       makes a server on each port, prints "listening", then answers
//       COUNT requests between them (30 s at most) with
//       "HELLO " + request + " !!!", printing "request <bytes> <text>"
//   dll_peer.exe cycles PORT[,PORT...] COUNT
//       COUNT times: init, a server on each port, destroy them, deinit;
//       then prints "threads <before> <after>", this process's threads
//       before the first init and after the last deinit
// Ends with "done" and exit code 0 when every library call before and
// after the traffic succeeded.
#include "pelorin_exports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tlhelp32.h>
#include <vector>

namespace {

int fail(const host::Exports &dll, const char *what)
{
    std::printf("failed %s: %d %s\n", what, dll.error_code(), dll.error_text());
    return 1;
}

int run_client(const host::Exports &dll, const char *host_name, const char *port, int count,
               int timeout_ms)
{
    if (dll.init() != 0) {
        return fail(dll, "init");
    }
    const std::int32_t id = dll.client_create();
    if (id < 0 || dll.client_connect(id, host_name, port) != 0) {
        return fail(dll, "client");
    }
    for (int i = 0; i < count; ++i) {
        char request[39];
        std::snprintf(request, sizeof request, "client %d", id);
        char response[50];
        const std::int32_t bytes = dll.client_request(id, request, response, 50, timeout_ms);
        if (bytes < 0) {
            std::printf("error %d %s\n", dll.error_code(), dll.error_text());
        } else {
            std::printf("reply %d %s\n", bytes, response);
        }
    }
    if (dll.client_destroy(id) != 0 || dll.deinit() != 0) {
        return fail(dll, "teardown");
    }
    std::printf("done\n");
    return 0;
}

// A server on each port of ports ("5555" or "5555,5556"), their ids into
// ids; false at the first that cannot be made.
bool create_servers(const host::Exports &dll, const std::string &ports,
                    std::vector<std::int32_t> &ids)
{
    for (std::size_t start = 0; start <= ports.size();) {
        const std::size_t comma = std::min(ports.find(',', start), ports.size());
        const std::int32_t id = dll.server_create(ports.substr(start, comma - start).c_str());
        if (id < 0) {
            return false;
        }
        ids.push_back(id);
        start = comma + 1;
    }
    return true;
}

// One server per port of ports ("5555" or "5555,5556"), all in this
// process, answering count requests between them.
int run_server(const host::Exports &dll, const std::string &ports, int count)
{
    if (dll.init() != 0) {
        return fail(dll, "init");
    }
    std::vector<std::int32_t> ids;
    if (!create_servers(dll, ports, ids)) {
        return fail(dll, "server");
    }
    std::printf("listening\n");
    const DWORD start = GetTickCount();
    while (count > 0 && GetTickCount() - start < 30000) {
        bool answered = false;
        for (const std::int32_t id : ids) {
            if (dll.server_request_available(id) != 1) {
                continue;
            }
            char request[100];
            const std::int32_t bytes = dll.server_get_request(id, request, 100, 0);
            std::printf("request %d %s\n", bytes, bytes < 0 ? dll.error_text() : request);
            if (bytes >= 0) {
                const std::string response = "HELLO " + std::string(request) + " !!!";
                dll.server_send_response(id, response.c_str());
            }
            --count;
            answered = true;
        }
        if (!answered) {
            Sleep(1);
        }
    }
    for (const std::int32_t id : ids) {
        if (dll.server_destroy(id) != 0) {
            return fail(dll, "teardown");
        }
    }
    if (dll.deinit() != 0) {
        return fail(dll, "teardown");
    }
    std::printf("done\n");
    return 0;
}

// This process's threads, as Windows lists them.
int thread_count()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

int run_cycles(const host::Exports &dll, const std::string &ports, int count)
{
    const int before = thread_count();
    for (int i = 0; i < count; ++i) {
        if (dll.init() != 0) {
            return fail(dll, "init");
        }
        std::vector<std::int32_t> ids;
        if (!create_servers(dll, ports, ids)) {
            return fail(dll, "server");
        }
        for (const std::int32_t id : ids) {
            if (dll.server_destroy(id) != 0) {
                return fail(dll, "teardown");
            }
        }
        if (dll.deinit() != 0) {
            return fail(dll, "deinit");
        }
    }
    // Threads that end are taken off the list a little later.
    int after = thread_count();
    for (int wait = 0; wait < 100 && after > before; ++wait) {
        Sleep(20);
        after = thread_count();
    }
    std::printf("threads %d %d\ndone\n", before, after);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    host::Exports dll{};
    if (!host::load_exports("Pelorin.dll", dll)) {
        return 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client" && argc == 6) {
        return run_client(dll, argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "server" && argc == 4) {
        return run_server(dll, argv[2], std::atoi(argv[3]));
    }
    if (mode == "cycles" && argc == 4) {
        return run_cycles(dll, argv[2], std::atoi(argv[3]));
    }
    std::printf("usage: dll_peer client HOST PORT COUNT TIMEOUT_MS | server PORT[,PORT...] COUNT | "
                "cycles PORT[,PORT...] COUNT\n");
    return 2;
}

// Stands in for a live terminal, where a polite host's assumptions break:
// experts call on threads of their own at the same time, the DLL is
// unloaded while its context lives, a server port is open to anyone, and
// threads come and go all day. Loads Pelorin.dll by name and calls the
// exports through stdcall pointers, as the terminal does.
//
// Usage: terminal_host.exe experts PORT_A PORT_B REP_PORT
//        terminal_host.exe destroy-waiting PORT
//        terminal_host.exe unload PORT GAP_FILE
//        terminal_host.exe hostile PORT GO_FILE
//        terminal_host.exe attacked PORT STOP_FILE [PER_TICK [SECOND_PORT]]
//        terminal_host.exe asking PORT TIMEOUT_MS RESPONSE_SIZE REQUESTS
//        terminal_host.exe threads COUNT WARM_UP [LEAK_BYTES]
// Prints PASS, FAIL and "figure NAME VALUE" lines, then "N failures"; the
// exit code is the number of failures.
#include "terminal_host.h"
#include "check_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace terminal {

host::Exports pelorin;
std::atomic<int> failures{0};

void check(bool ok, const std::string &what)
{
    if (!check_line(ok, what)) {
        ++failures;
    }
}

void figure(const char *name, long long value)
{
    std::printf("figure %s %lld\n", name, value);
}

std::string echo_of(const std::string &request)
{
    return "echo:" + request;
}

bool wait_for_file(const char *path, unsigned timeout_ms)
{
    const DWORD start = GetTickCount();
    while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - start > timeout_ms) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

int serve(std::int32_t server_id, int count, unsigned timeout_ms)
{
    const DWORD start = GetTickCount();
    int answered = 0;
    while (answered < count && GetTickCount() - start < timeout_ms) {
        if (pelorin.server_request_available(server_id) != 1) {
            Sleep(1);
            continue;
        }
        char request[256];
        if (pelorin.server_get_request(server_id, request, sizeof request, 0) < 0) {
            continue;
        }
        if (pelorin.server_send_response(server_id, echo_of(request).c_str()) > 0) {
            ++answered;
        }
    }
    return answered;
}

namespace {

DWORD WINAPI run_body(LPVOID body)
{
    (*static_cast<std::function<void()> *>(body))();
    return 0;
}

}  // namespace

Threads::~Threads()
{
    for (void *handle : handles_) {
        CloseHandle(handle);
    }
    for (auto *body : bodies_) {
        delete body;
    }
}

void Threads::start(std::function<void()> body)
{
    auto *owned = new std::function<void()>(std::move(body));
    HANDLE handle = CreateThread(nullptr, 0, run_body, owned, 0, nullptr);
    if (handle == nullptr) {
        give_up("CreateThread failed: error " + std::to_string(GetLastError()));
    }
    bodies_.push_back(owned);
    handles_.push_back(handle);
}

bool Threads::join(unsigned timeout_ms)
{
    const DWORD start = GetTickCount();
    for (void *handle : handles_) {
        const DWORD spent = GetTickCount() - start;
        const DWORD left = spent < timeout_ms ? timeout_ms - spent : 0;
        if (WaitForSingleObject(handle, left) != WAIT_OBJECT_0) {
            return false;
        }
    }
    return true;
}

void give_up(const std::string &why)
{
    std::printf("FAIL %s\n", why.c_str());
    std::printf("%d failures\n", failures.load() + 1);
    std::fflush(stdout);
    ExitProcess(100);
}

}  // namespace terminal

namespace {

int usage()
{
    std::printf("usage: terminal_host.exe experts PORT_A PORT_B REP_PORT\n"
                "       terminal_host.exe destroy-waiting PORT\n"
                "       terminal_host.exe unload PORT GAP_FILE\n"
                "       terminal_host.exe hostile PORT GO_FILE\n"
                "       terminal_host.exe attacked PORT STOP_FILE [PER_TICK [SECOND_PORT]]\n"
                "       terminal_host.exe asking PORT TIMEOUT_MS RESPONSE_SIZE REQUESTS\n"
                "       terminal_host.exe threads COUNT WARM_UP [LEAK_BYTES]\n");
    return 100;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace terminal;
    // The test waits for lines while the stand-in runs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char *dll_name = "Pelorin.dll";
    if (argc < 2) {
        return usage();
    }
    const std::string scenario = argv[1];
    if (scenario == "unload" && argc == 4) {
        // Loads and unloads the DLL itself.
        run_unload(dll_name, argv[2], argv[3]);
    } else {
        if (!host::load_exports(dll_name, pelorin)) {
            return 100;
        }
        if (scenario == "experts" && argc == 5) {
            run_experts(argv[2], argv[3], argv[4]);
        } else if (scenario == "destroy-waiting" && argc == 3) {
            run_destroy_while_waiting(argv[2]);
        } else if (scenario == "hostile" && argc == 4) {
            run_hostile(argv[2], argv[3]);
        } else if (scenario == "attacked" && argc >= 4 && argc <= 6) {
            run_attacked(argv[2], argv[3], argc >= 5 ? std::max(1, std::atoi(argv[4])) : 1,
                         argc == 6 ? argv[5] : nullptr);
        } else if (scenario == "asking" && argc == 6) {
            run_asking(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
        } else if (scenario == "threads" && (argc == 4 || argc == 5)) {
            run_short_lived_threads(std::atoi(argv[2]), std::atoi(argv[3]),
                                    argc == 5 ? std::atoi(argv[4]) : 0);
        } else {
            return usage();
        }
    }
    std::printf("%d failures\n", failures.load());
    return failures.load();
}

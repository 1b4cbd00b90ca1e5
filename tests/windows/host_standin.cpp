// Stands in for the terminal: loads Pelorin.dll by name, finds the thirteen
// exports by their plain names and calls every one the way the terminal
// does (call_check.h: stdcall on 32-bit Windows, the x64 convention on
// 64-bit), checking after each call that the callee kept the stack and the
// registers a caller relies on. A short behaviour checklist runs through
// those calls, with an exchange in each direction against a second,
// independent copy of the DLL, and Pelorin_errdesc's address must come back
// whole: on 64-bit Windows a pointer cut to 32 bits is caught.
//
// Usage: host_standin.exe [DLL_NAME]   (default Pelorin.dll)
// Prints PASS and FAIL lines; the exit code is the number of failures.
// winsock2.h must come before windows.h, which the exports header pulls in.
#include <winsock2.h>

#include "call_check.h"
#include "check_line.h"
#include "pelorin_exports.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<int> failures{0};

void check(bool ok, const std::string &what)
{
    if (!check_line(ok, what)) {
        ++failures;
    }
}

// Per export: how many calls, and how many of them left the stack or a
// register off.
struct CallStats {
    std::string name;
    bool must_be_called;
    int calls;
    int unbalanced;
};
// Both copies' threads call in; the lock guards the tally, not the DLL.
std::mutex stats_lock;
std::map<const void *, CallStats> stats;

template <typename Fn>
void track(Fn fn, const std::string &name, bool must_be_called)
{
    stats[reinterpret_cast<const void *>(fn)] = CallStats{name, must_be_called, 0, 0};
}

// The main copy must see every export called; the peer copy only helps.
void track_all(const host::Exports &e, const char *prefix, bool main_copy)
{
    const std::string p = prefix;
#define PELORIN_TRACK_EXPORT(member, name, type) track(e.member, p + #name, main_copy);
    PELORIN_EXPORT_LIST(PELORIN_TRACK_EXPORT)
#undef PELORIN_TRACK_EXPORT
}

template <typename T>
struct Same {
    using type = T;
};

host::Word to_word(std::int32_t value)
{
    return host::int_word(value);
}
host::Word to_word(const void *pointer)
{
    return reinterpret_cast<host::Word>(pointer);
}

// An int result is the low half of the word, as a caller that declared it
// int reads it; a pointer is the whole word.
template <typename R>
R from_word(host::Word word)
{
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(word);
    } else {
        return static_cast<R>(static_cast<std::uint32_t>(word));
    }
}

// Calls fn with exactly the argument words of its signature, as the
// terminal does, and records whether the callee kept the convention.
template <typename R, typename... Args>
host::Word call_word(R(__stdcall *fn)(Args...), typename Same<Args>::type... args)
{
    static_assert(sizeof...(Args) <= 8, "checked_call passes at most eight words");
    const host::Word words[] = {to_word(args)..., 0, 0, 0, 0};
    const host::CallOutcome outcome =
        host::checked_call(reinterpret_cast<const void *>(fn), words, sizeof...(Args));
    std::lock_guard<std::mutex> hold(stats_lock);
    CallStats &entry = stats.at(reinterpret_cast<const void *>(fn));
    ++entry.calls;
    if (!outcome.broken.empty()) {
        ++entry.unbalanced;
        std::printf("FAIL %s %s\n", entry.name.c_str(), outcome.broken.c_str());
        ++failures;
    }
    return outcome.result;
}

template <typename R, typename... Args>
R call(R(__stdcall *fn)(Args...), typename Same<Args>::type... args)
{
    return from_word<R>(call_word(fn, args...));
}

// ---- Pelorin_errdesc's address ----

bool points_into(HMODULE module, host::Word address)
{
    const auto base = reinterpret_cast<host::Word>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
        reinterpret_cast<const char *>(module) + dos->e_lfanew);
    return address >= base && address < base + nt->OptionalHeader.SizeOfImage;
}

// What a caller gets that declared the result int, a 32-bit word: the low
// half, widened with its sign.
host::Word cut_to_32_bits(host::Word address)
{
    return static_cast<host::Word>(static_cast<std::intptr_t>(static_cast<std::int32_t>(address)));
}

// The text lives in the DLL's image; an address outside it is not read.
bool text_pointer_is_whole(HMODULE module, host::Word address)
{
    return points_into(module, address) &&
           std::strcmp(reinterpret_cast<const char *>(address), "NO ERROR") == 0;
}

void check_text_pointer(const host::Exports &dll, HMODULE module)
{
    const host::Word address = call_word(dll.error_text);
    check(text_pointer_is_whole(module, address),
          "Pelorin_errdesc's address lies in the DLL and reads NO ERROR");
    if constexpr (sizeof(host::Word) == 8) {
        check(static_cast<std::uint64_t>(reinterpret_cast<host::Word>(module)) >> 32 != 0,
              "the DLL is loaded above 4 GB, so a pointer cut to 32 bits cannot pass");
        check(!text_pointer_is_whole(module, cut_to_32_bits(address)),
              "the same address cut to 32 bits, as an int declaration reads it, is caught");
    }
}

// ---- Behaviour checklist ----

std::string free_port()
{
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
    closesocket(probe);
    return std::to_string(ntohs(address.sin_port));
}

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void check_code(const host::Exports &dll, std::int32_t code, const char *text,
                const std::string &after)
{
    const std::int32_t actual = call(dll.error_code);
    const char *actual_text = call(dll.error_text);
    check(actual == code && std::strcmp(actual_text, text) == 0,
          after + ": " + std::to_string(actual) + " " + actual_text);
}

// The peer copy's server answers count requests as the echo server does,
// on a thread of its own; the copies share no state, so no call overlaps
// another call into the same library.
void echo_requests(const host::Exports &peer, std::int32_t server_id, int count)
{
    const auto start = Clock::now();
    while (count > 0 && elapsed_ms(start) < 10000) {
        if (call(peer.server_request_available, server_id) != 1) {
            Sleep(1);
            continue;
        }
        char request[100];
        if (call(peer.server_get_request, server_id, request, 100, 0) > 0) {
            const std::string response = "HELLO " + std::string(request) + " !!!";
            call(peer.server_send_response, server_id, response.c_str());
        }
        --count;
    }
}

void check_lifecycle(const host::Exports &dll)
{
    check_code(dll, 0, "NO ERROR", "before any call");
    check(call(dll.deinit) == -1, "deinit before init fails");
    check_code(dll, -72, "CANT DESTROY CONTEXT", "after deinit before init");
    check(call(dll.client_create) == -1, "client create before init fails");
    check_code(dll, -20, "CONTEXT NOT EXISTS", "after client create before init");
    check(call(dll.init) == 0 && call(dll.init) == 0, "init, twice");
}

void check_client_errors(const host::Exports &dll, std::int32_t client_id)
{
    check(call(dll.client_connect, 10, "127.0.0.1", "5555") == -1, "connect with id 10 fails");
    check_code(dll, -30, "CLIENT NOT EXISTS", "after connect with id 10");
    check(call(dll.client_connect, client_id, "123456789012345", "5555") == -1,
          "connect with a host of 15 characters fails");
    check_code(dll, -31, "CANT CREATE CONNECTION", "after the long host");
}

void check_client_to_peer(const host::Exports &dll, const host::Exports &peer,
                          std::int32_t client_id)
{
    const std::string port = free_port();
    const std::int32_t peer_server = call(peer.server_create, port.c_str());
    check(peer_server == 0, "the peer copy's server binds port " + port);
    check(call(dll.client_connect, client_id, "127.0.0.1", port.c_str()) == 0, "connect");
    std::thread serving(echo_requests, std::cref(peer), peer_server, 1);
    char response[50];
    const std::int32_t count = call(dll.client_request, client_id, "client 0", response, 50, 5000);
    serving.join();
    check(count == 19 && std::strcmp(response, "HELLO client 0 !!!") == 0,
          "request answered: " + std::to_string(count) + " bytes, " + response);
    check_code(dll, 0, "NO ERROR", "after the answered request");
    call(peer.server_destroy, peer_server);
}

void check_lost_reply(const host::Exports &dll)
{
    const std::int32_t client_id = call(dll.client_create);
    const std::string port = free_port();
    call(dll.client_connect, client_id, "127.0.0.1", port.c_str());
    char response[50];
    const auto start = Clock::now();
    const std::int32_t count = call(dll.client_request, client_id, "anyone", response, 50, 300);
    const long waited = elapsed_ms(start);
    check(count == -1 && waited >= 250 && waited < 3000,
          "a request nobody answers returns -1 after " + std::to_string(waited) + " ms of 300");
    check_code(dll, -41, "NO RESPONSE FROM SERVER", "after the lost reply");
    check(call(dll.client_destroy, client_id) == 0, "the rebuilt client is destroyed");
}

void check_server_from_peer(const host::Exports &dll, const host::Exports &peer)
{
    const std::string port = free_port();
    check(call(dll.server_create, "12345678901") == -1, "a port of 11 characters is refused");
    check_code(dll, -50, "CANT CREATE SERVER", "after the long port");
    const std::int32_t server_id = call(dll.server_create, port.c_str());
    check(server_id == 0, "server created on port " + port);
    check(call(dll.server_request_available, server_id) == 0, "no request waiting yet");
    check(call(dll.server_send_response, server_id, "early") == -1, "a response before a request");
    check_code(dll, -62, "CANT SEND RESPONSE", "after the early response");

    std::int32_t peer_count = 0;
    char peer_response[50] = {};
    std::thread asking([&] {
        const std::int32_t peer_client = call(peer.client_create);
        call(peer.client_connect, peer_client, "127.0.0.1", port.c_str());
        peer_count = call(peer.client_request, peer_client, "client 7", peer_response, 50, 5000);
        call(peer.client_destroy, peer_client);
    });
    const auto start = Clock::now();
    while (call(dll.server_request_available, server_id) != 1 && elapsed_ms(start) < 5000) {
        Sleep(1);
    }
    char request[100];
    const std::int32_t count = call(dll.server_get_request, server_id, request, 100, 0);
    check(count == 9 && std::strcmp(request, "client 7") == 0,
          "request received: " + std::to_string(count) + " bytes, " + request);
    check(call(dll.server_send_response, server_id, "HELLO client 7 !!!") == 19,
          "response of 18 characters sends 19 bytes");
    asking.join();
    check(peer_count == 19 && std::strcmp(peer_response, "HELLO client 7 !!!") == 0,
          "the peer copy got the response");
    check(call(dll.server_destroy, server_id) == 0, "server destroyed");
}

void check_teardown(const host::Exports &dll, std::int32_t client_id)
{
    check(call(dll.deinit) == -1, "deinit refuses while a client exists");
    check_code(dll, -70, "THERE ARE ACTIVE CLIENTS", "after deinit with a client");
    check(call(dll.client_destroy, client_id) == 0, "client destroyed");
    check(call(dll.client_destroy, client_id) == -1, "a second destroy fails");
    check(call(dll.deinit) == 0, "deinit");
    check_code(dll, 0, "NO ERROR", "after deinit");
}

void run_checklist(const host::Exports &dll, const host::Exports &peer)
{
    check_lifecycle(dll);
    check(call(peer.init) == 0, "the peer copy has a context of its own");
    const std::int32_t client_id = call(dll.client_create);
    check(client_id == 0, "client created: id " + std::to_string(client_id));
    check_client_errors(dll, client_id);
    check_client_to_peer(dll, peer, client_id);
    check_lost_reply(dll);
    check_server_from_peer(dll, peer);
    check_teardown(dll, client_id);
    call(peer.deinit);
}

void check_every_export_was_balanced()
{
    for (const auto &[address, entry] : stats) {
        if (entry.must_be_called || entry.unbalanced > 0) {
            check(entry.calls > 0 && entry.unbalanced == 0,
                  entry.name + ": stack and registers kept in all " + std::to_string(entry.calls) +
                      " calls");
        }
    }
}

// A second copy of the DLL under another name is a second library with
// state of its own, as two terminals would have.
std::string copy_for_peer(const char *dll_name)
{
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    const std::string peer_name =
        std::string(folder) + "PelorinPeer-" + std::to_string(GetCurrentProcessId()) + ".dll";
    return CopyFileA(dll_name, peer_name.c_str(), FALSE) ? peer_name : std::string();
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char *dll_name = argc > 1 ? argv[1] : "Pelorin.dll";
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);
    failures += host::check_the_checker();

    host::Exports dll{};
    HMODULE module = nullptr;
    check(host::load_exports(dll_name, dll, &module), "all thirteen exports found by plain name");
    char loaded_from[MAX_PATH] = {};
    GetModuleFileNameA(module, loaded_from, sizeof loaded_from);
    std::printf("loaded %s\n", loaded_from);
    const std::string peer_name = copy_for_peer(loaded_from);
    host::Exports peer{};
    HMODULE peer_module = nullptr;
    check(!peer_name.empty() && host::load_exports(peer_name.c_str(), peer, &peer_module),
          "a second copy of the DLL loads");
    if (failures > 0) {
        return failures;
    }
    track_all(dll, "", true);
    track_all(peer, "peer copy's ", false);
    check_text_pointer(dll, module);
    run_checklist(dll, peer);
    check_every_export_was_balanced();
    FreeLibrary(peer_module);
    DeleteFileA(peer_name.c_str());
    std::printf("%d failures\n", failures.load());
    return failures;
}

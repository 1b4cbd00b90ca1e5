// A server under attack, served as a timer-driven expert serves it: every
// 50 ms the timer fires, and the expert answers at most PER_TICK requests
// (1 for a plain expert, up to 100 as PelorinEchoExpert does). With a
// second port a second server of the process is served the same way by a
// second expert, on a thread of its own. A request "large N" gets a reply
// of N bytes as they travel (at most PELORIN_MAX_REPLY_SIZE), as an expert
// that answers with history or a file does. The
// test (test_terminal_attacks.py) attacks the port from outside and asks,
// through files in the working folder, for the host's memory figures:
// "measure-NAME" prints them as "figure NAME_...", and "stop" ends the run.
#include "terminal_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace terminal {

namespace {

constexpr DWORD TIMER_MS = 50;
constexpr std::size_t BLOCK = 16u * 1024 * 1024;
// 32-bit: the loop ends by failing long before this. A 64-bit host could
// reserve terabytes, so there the figure is not measured (committed memory
// is what tells there).
constexpr int MAX_BLOCKS = 256;
// The library's PELORIN_MAX_REQUEST_SIZE (the host sees no header of the
// library), and room for a whole request of it and the NUL put behind it.
constexpr std::int32_t REQUEST_LIMIT = 1048576;
constexpr std::int32_t REQUEST_ROOM = REQUEST_LIMIT + 1;
// The library's PELORIN_MAX_REPLY_SIZE: the largest reply it sends.
constexpr long REPLY_LIMIT = 16777216;
// How much of a request its reply repeats, for the peer to check.
constexpr std::size_t ECHOED = 32;

// How many MiB the host can still malloc in 16 MiB blocks, all given back
// before it returns: what the terminal's own code would find.
long allocatable_mib()
{
    if (sizeof(void *) != 4) {
        return -1;
    }
    std::vector<void *> blocks;
    blocks.reserve(MAX_BLOCKS);
    while (blocks.size() < MAX_BLOCKS) {
        void *block = std::malloc(BLOCK);
        if (block == nullptr) {
            break;
        }
        blocks.push_back(block);
    }
    for (void *block : blocks) {
        std::free(block);
    }
    return static_cast<long>(blocks.size() * (BLOCK / (1024 * 1024)));
}

void measure(const std::string &name)
{
    figure((name + "_allocatable_mib").c_str(), allocatable_mib());
    figure((name + "_committed_private_kib").c_str(), committed_private_kib());
    std::printf("measured %s\n", name.c_str());
}

// The name of the first "measure-NAME" file in the folder, removed; empty
// when there is none.
std::string take_measure_request()
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("measure-*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return "";
    }
    FindClose(search);
    DeleteFileA(found.cFileName);
    return found.cFileName + std::strlen("measure-");
}

// The reply: its size as the library counted it, and its first bytes; to
// "large N", N - 1 letters (and the NUL the library sends).
std::string reply_to(const char *request, std::int32_t count)
{
    if (std::strncmp(request, "large ", 6) == 0) {
        const long asked = std::strtol(request + 6, nullptr, 10);
        if (asked >= 1 && asked <= REPLY_LIMIT) {
            return std::string(static_cast<std::size_t>(asked) - 1, 'L');
        }
    }
    const std::size_t shown = std::min(static_cast<std::size_t>(count), ECHOED);
    return "served " + std::to_string(count) + " " + std::string(request, shown);
}

struct Served {
    long answered = 0;
    long failed_reads = 0;
    long failed_replies = 0;
};

// One tick of an expert's timer on server_id: at most per_tick requests.
void serve_tick(std::int32_t server_id, int per_tick, std::vector<char> &request, Served &served)
{
    for (int taken = 0; taken < per_tick && pelorin.server_request_available(server_id) == 1;
         ++taken) {
        const std::int32_t count =
            pelorin.server_get_request(server_id, request.data(), REQUEST_ROOM, 0);
        if (count < 0) {
            ++served.failed_reads;
        } else if (pelorin.server_send_response(server_id,
                                                reply_to(request.data(), count).c_str()) > 0) {
            ++served.answered;
        } else {
            ++served.failed_replies;
        }
    }
}

}  // namespace

void run_attacked(const char *port, const char *stop_file, int per_tick, const char *second_port)
{
    check(pelorin.init() == 0, "init");
    const std::int32_t server_id = pelorin.server_create(port);
    check(server_id >= 0, "a server on port " + std::string(port));
    std::int32_t second_id = -1;
    if (second_port != nullptr) {
        second_id = pelorin.server_create(second_port);
        check(second_id >= 0, "a second server on port " + std::string(second_port));
    }
    measure("start");
    std::printf("listening\n");
    std::atomic<bool> stopping{false};
    Served served;
    Served second_served;
    Threads second_expert;
    if (second_id >= 0) {
        second_expert.start([&] {
            std::vector<char> request(REQUEST_ROOM);
            while (!stopping.load()) {
                serve_tick(second_id, per_tick, request, second_served);
                Sleep(TIMER_MS);
            }
        });
    }
    std::vector<char> request(REQUEST_ROOM);
    while (GetFileAttributesA(stop_file) == INVALID_FILE_ATTRIBUTES) {
        const std::string name = take_measure_request();
        if (!name.empty()) {
            measure(name);
        }
        serve_tick(server_id, per_tick, request, served);
        Sleep(TIMER_MS);
    }
    stopping.store(true);
    if (second_id >= 0) {
        check(second_expert.join(10000), "the second expert ends");
        check(pelorin.server_destroy(second_id) == 0, "the second server is destroyed");
    }
    figure("answered", served.answered + second_served.answered);
    figure("failed_reads", served.failed_reads + second_served.failed_reads);
    figure("failed_replies", served.failed_replies + second_served.failed_replies);
    check(pelorin.server_destroy(server_id) == 0, "the server is destroyed");
    check(pelorin.deinit() == 0, "deinit");
}

}  // namespace terminal

// The native twin of the terminal stand-in's server under attack
// (tests/windows/terminal_attacked.cpp): one server on a port, served as a
// timer-driven expert serves it, at most one request every 50 ms, read
// whole (up to PELORIN_MAX_REQUEST_SIZE) and answered with its size and
// first bytes. The attack tests (test_attacks.py) measure its memory from
// outside.
//
// Usage: pelorin_paced_server PORT
// Prints "READY <port>" once bound. SIGTERM or SIGINT ends the loop; it then
// destroys the server, deinits and prints "SERVED <n> FAILED <m>".
#include "Pelorin.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto TIMER = std::chrono::milliseconds(50);
constexpr std::size_t ECHOED = 32;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

int fail_exit()
{
    std::printf("Error: %s \n", Pelorin_errdesc());
    std::fflush(stdout);
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    if (Pelorin_init() == -1) {
        return fail_exit();
    }
    const int server_id = Pelorin_server_create(argv[1]);
    if (server_id == -1) {
        return fail_exit();
    }
    std::printf("READY %s\n", argv[1]);
    std::fflush(stdout);

    std::vector<char> request(PELORIN_MAX_REQUEST_SIZE + 1);
    const auto room = static_cast<int32_t>(request.size());
    unsigned long served = 0;
    unsigned long failed = 0;
    while (stop_requested == 0) {
        if (Pelorin_server_request_available(server_id) == 1) {
            const int count = Pelorin_server_get_request(server_id, request.data(), room, 0);
            if (count < 0) {
                ++failed;
            } else {
                const std::size_t shown = std::min(static_cast<std::size_t>(count), ECHOED);
                const std::string reply =
                    "served " + std::to_string(count) + " " + std::string(request.data(), shown);
                if (Pelorin_server_send_response(server_id, reply.c_str()) < 0) {
                    ++failed;
                } else {
                    ++served;
                }
            }
        }
        std::this_thread::sleep_for(TIMER);
    }
    if (Pelorin_server_destroy(server_id) == -1 || Pelorin_deinit() == -1) {
        return fail_exit();
    }
    std::printf("SERVED %lu FAILED %lu\n", served, failed);
    return 0;
}

// The native twin of the terminal stand-in's server under attack
// (tests/windows/terminal_attacked.cpp): one server on a port, served as a
// timer-driven expert serves it: every 50 ms the timer fires and the
// expert answers at most PER_TICK requests (default 1; PelorinEchoExpert
// answers up to 100), each read whole (up to PELORIN_MAX_REQUEST_SIZE) and
// answered with its size and first bytes. With SECOND_PORT a second
// server of the same process, as a second expert on a thread of its own,
// is served the same way. The attack tests (test_attacks.py) measure its
// memory from outside.
//
// Usage: pelorin_paced_server PORT [PER_TICK [SECOND_PORT]] (see
// server_loop.h for what it prints)
#include "server_loop.h"

#include "Pelorin.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto TIMER = std::chrono::milliseconds(50);
constexpr std::size_t ECHOED = 32;

int per_tick = 1;

void answer_one(int server_id, Tally &tally)
{
    thread_local std::vector<char> request(PELORIN_MAX_REQUEST_SIZE + 1);
    const auto room = static_cast<std::int32_t>(request.size());
    const int count = Pelorin_server_get_request(server_id, request.data(), room, 0);
    if (count < 0) {
        ++tally.failed;
        return;
    }
    const std::size_t shown = std::min(static_cast<std::size_t>(count), ECHOED);
    const std::string reply =
        "served " + std::to_string(count) + " " + std::string(request.data(), shown);
    if (Pelorin_server_send_response(server_id, reply.c_str()) < 0) {
        ++tally.failed;
        return;
    }
    ++tally.served;
}

// One tick of the expert's timer.
void serve_pass(int server_id, Tally &tally)
{
    for (int answered = 0;
         answered < per_tick && Pelorin_server_request_available(server_id) == 1; ++answered) {
        answer_one(server_id, tally);
    }
    std::this_thread::sleep_for(TIMER);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 || argc == 4) {
        per_tick = std::max(1, std::atoi(argv[2]));
        char *ports[] = {argv[0], argv[1], argc == 4 ? argv[3] : nullptr};
        return run_server_loop(argc - 1, ports, serve_pass);
    }
    return run_server_loop(argc, argv, serve_pass);
}

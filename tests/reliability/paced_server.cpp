// The native twin of the terminal stand-in's server under attack
// (tests/windows/terminal_attacked.cpp): one server on a port, served as a
// timer-driven expert serves it: every 50 ms the timer fires and the
// expert answers at most PER_TICK requests (default 1; PelorinEchoExpert
// answers up to 100), each read whole (up to PELORIN_MAX_REQUEST_SIZE) and
// answered with its size and first bytes; a request "large N" gets a reply
// of N bytes as they travel (at most PELORIN_MAX_REPLY_SIZE), as an expert
// that answers with history or a file does. With SECOND_PORT a second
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto TIMER = std::chrono::milliseconds(50);
constexpr std::size_t ECHOED = 32;

int per_tick = 1;

// The size a request "large N" asks for, or 0.
long large_reply_size(const char *request)
{
    if (std::strncmp(request, "large ", 6) != 0) {
        return 0;
    }
    const long asked = std::strtol(request + 6, nullptr, 10);
    return asked >= 1 && asked <= PELORIN_MAX_REPLY_SIZE ? asked : 0;
}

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
    thread_local std::string large;
    const long asked = large_reply_size(request.data());
    if (asked > 0 && large.size() != static_cast<std::size_t>(asked) - 1) {
        large.assign(static_cast<std::size_t>(asked) - 1, 'L');
    }
    const std::string reply =
        asked > 0 ? std::string()
                  : "served " + std::to_string(count) + " " + std::string(request.data(), shown);
    const char *text = asked > 0 ? large.c_str() : reply.c_str();
    if (Pelorin_server_send_response(server_id, text) < 0) {
        ++tally.failed;
        return;
    }
    ++tally.served;
}

// One tick of the expert's timer.
void serve_pass(int server_id, Tally &tally)
{
    for (int answered = 0; answered < per_tick && Pelorin_server_request_available(server_id) == 1;
         ++answered) {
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

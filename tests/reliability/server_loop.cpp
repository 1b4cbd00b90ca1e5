// The start and end of the reliability tests' server programs.
#include "server_loop.h"

#include "Pelorin.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Set by the handler below and looked at by each serving loop between passes. Nothing resets it,
// so one signal ends the loops of all servers.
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

// A stop is noticed only between passes, so serve_pass must keep returning even when no request
// comes. Each loop counts in a tally of its own.
void serve_until_stopped(ServePass serve_pass, int server_id, Tally &tally)
{
    while (stop_requested == 0) {
        serve_pass(server_id, tally);
    }
}

}  // namespace

int run_server_loop(int argc, char **argv, ServePass serve_pass)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [PORT...]\n", argv[0]);
        return 2;
    }
    // Installed before READY is printed, so a signal sent on seeing that line ends the loops
    // instead of the process.
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    if (Pelorin_init() == -1) {
        return fail_exit();
    }
    std::vector<int> server_ids;
    for (int index = 1; index < argc; ++index) {
        const int server_id = Pelorin_server_create(argv[index]);
        if (server_id == -1) {
            return fail_exit();
        }
        server_ids.push_back(server_id);
    }
    std::printf("READY %s\n", argv[1]);
    // Output to a pipe is buffered, and a reader waiting for READY would not see it without this.
    std::fflush(stdout);

    // Sized once and not grown afterwards: the threads hold references to its elements.
    std::vector<Tally> tallies(server_ids.size());
    std::vector<std::thread> others;
    for (std::size_t index = 1; index < server_ids.size(); ++index) {
        others.emplace_back(serve_until_stopped, serve_pass, server_ids[index],
                            std::ref(tallies[index]));
    }
    serve_until_stopped(serve_pass, server_ids[0], tallies[0]);
    Tally total;
    for (std::size_t index = 0; index < server_ids.size(); ++index) {
        if (index > 0) {
            // The first server runs on this thread, so others[0] serves server_ids[1]. Joining
            // comes before the tally is read and the server destroyed, as the thread uses both.
            others[index - 1].join();
        }
        total.served += tallies[index].served;
        total.failed += tallies[index].failed;
        if (Pelorin_server_destroy(server_ids[index]) == -1) {
            return fail_exit();
        }
    }
    if (Pelorin_deinit() == -1) {
        return fail_exit();
    }
    std::printf("SERVED %lu FAILED %lu\n", total.served, total.failed);
    return 0;
}

// The start and end of the reliability tests' server programs.
#include "server_loop.h"

#include "Pelorin.h"

#include <csignal>
#include <cstdio>

namespace {

// Written by the signal handler and read by the loop, so it is volatile sig_atomic_t, a type a
// handler may set at any moment.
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

int run_server_loop(int argc, char **argv, ServePass serve_pass)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    // Installed before READY is printed, so a test that signals as soon as it reads that line
    // still gets an orderly end.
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

    Tally tally;
    // The flag is looked at between passes, so a pass under way finishes first.
    while (stop_requested == 0) {
        serve_pass(server_id, tally);
    }
    if (Pelorin_server_destroy(server_id) == -1 || Pelorin_deinit() == -1) {
        return fail_exit();
    }
    std::printf("SERVED %lu FAILED %lu\n", tally.served, tally.failed);
    return 0;
}

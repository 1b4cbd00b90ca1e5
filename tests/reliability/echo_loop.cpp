// The echo server's loop on a port of the caller's choice, so reliability
// tests can run many of them side by side on free ports. The loop is the
// console server's: test for a request without waiting, read it into 100
// bytes, answer "HELLO " + request + " !!!", never sleep.
//
// Usage: pelorin_echo_loop PORT
// Prints "READY <port>" once bound. SIGTERM or SIGINT ends the loop; it then
// destroys the server, deinits and prints "SERVED <n> FAILED <m>" where m
// counts receives and sends that failed.
#include "Pelorin.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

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

struct Tally {
    unsigned long served = 0;
    unsigned long failed = 0;
};

void serve_one(int server_id, Tally &tally)
{
    char request[100];
    char response[200];
    const int count = Pelorin_server_get_request(server_id, request, sizeof request, 0);
    if (count < 0) {
        ++tally.failed;
        return;
    }
    // An empty message is answered too: a REP socket that owes a reply
    // takes no further request, so leaving it unanswered would stall the
    // server for every client.
    std::snprintf(response, sizeof response, "HELLO %s !!!", request);
    if (Pelorin_server_send_response(server_id, response) < 0) {
        ++tally.failed;
        return;
    }
    ++tally.served;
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

    Tally tally;
    while (stop_requested == 0) {
        if (Pelorin_server_request_available(server_id) == 1) {
            serve_one(server_id, tally);
        }
    }
    if (Pelorin_server_destroy(server_id) == -1 || Pelorin_deinit() == -1) {
        return fail_exit();
    }
    std::printf("SERVED %lu FAILED %lu\n", tally.served, tally.failed);
    return 0;
}

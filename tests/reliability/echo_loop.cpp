// The echo server's loop on a port of the caller's choice, so reliability
// tests can run many of them side by side on free ports. The loop is the
// console server's: test for a request without waiting, read it into 100
// bytes, answer "HELLO " + request + " !!!", never sleep.
//
// Usage: pelorin_echo_loop PORT (see server_loop.h for what it prints)
#include "server_loop.h"

#include "Pelorin.h"

#include <cstdio>

namespace {

void serve_pass(int server_id, Tally &tally)
{
    if (Pelorin_server_request_available(server_id) != 1) {
        return;
    }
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
    return run_server_loop(argc, argv, serve_pass);
}

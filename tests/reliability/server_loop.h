// What the reliability tests' server programs share: one server on the
// port named on the command line, served pass by pass until SIGTERM or
// SIGINT, then destroyed and deinited.
//
// Usage: PROGRAM PORT
// Prints "READY <port>" once bound, and at the end "SERVED <n> FAILED <m>",
// where m counts receives and sends that failed; a failed init, create,
// destroy or deinit prints "Error: TEXT" and exits -1.
#ifndef PELORIN_TESTS_RELIABILITY_SERVER_LOOP_H
#define PELORIN_TESTS_RELIABILITY_SERVER_LOOP_H

struct Tally {
    unsigned long served = 0;
    unsigned long failed = 0;
};

// One pass of the loop on server_id; it counts what it answered in tally.
using ServePass = void (*)(int server_id, Tally &tally);

// main() of such a program: runs serve_pass until asked to stop.
int run_server_loop(int argc, char **argv, ServePass serve_pass);

#endif

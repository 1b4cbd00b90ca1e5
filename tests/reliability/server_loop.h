// What the reliability tests' server programs share: one server on each
// port named on the command line, each served pass by pass on a thread of
// its own (as a terminal runs each expert on its own) until SIGTERM or
// SIGINT, then destroyed, and the library deinited.
//
// Usage: PROGRAM PORT [PORT...]
// Prints "READY <first port>" once all are bound, and at the end "SERVED
// <n> FAILED <m>" for all servers together, where m counts receives and
// sends that failed; a failed init, create, destroy or deinit prints
// "Error: TEXT" and exits -1.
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

// What the terminal stand-in's scenarios share: the loaded exports, checks
// that print and count, figures for the test to read, and threads started
// the way the terminal starts an expert's (CreateThread).
#ifndef PELORIN_TESTS_WINDOWS_TERMINAL_HOST_H
#define PELORIN_TESTS_WINDOWS_TERMINAL_HOST_H

#include "pelorin_exports.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace terminal {

extern host::Exports pelorin;
extern std::atomic<int> failures;

// Prints "PASS what" or "FAIL what"; a failure counts towards the exit code.
void check(bool ok, const std::string &what);

// Prints "figure NAME VALUE", the form the Python side reads.
void figure(const char *name, long long value);

// The reply both of the stand-in's servers and the test's pyzmq peer give.
std::string echo_of(const std::string &request);

// Waits up to timeout_ms for path to exist: how the test says "go on".
bool wait_for_file(const char *path, unsigned timeout_ms);

// Answers up to count requests on server_id with echo_of, polling the way
// an expert's timer does; returns how many it answered within timeout_ms.
int serve(std::int32_t server_id, int count, unsigned timeout_ms);

// Private memory the process has committed, summed over its address space
// region by region; independent of what the system's counters include.
long long committed_private_kib();

// Threads started with CreateThread, each running its own body.
class Threads {
  public:
    Threads() = default;
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
    ~Threads();

    void start(std::function<void()> body);
    // Waits for every thread; false after timeout_ms with one still running.
    bool join(unsigned timeout_ms);

  private:
    std::vector<std::function<void()> *> bodies_;
    std::vector<void *> handles_;
};

// Ends the process at once: a thread stuck in a call cannot be joined, and
// the test must see a failure, not a hang.
[[noreturn]] void give_up(const std::string &why);

// The scenarios; each returns after its own checks.
void run_experts(const char *port_a, const char *port_b, const char *rep_port);
void run_destroy_while_waiting(const char *port);
void run_unload(const char *dll_name, const char *port, const char *gap_file);
void run_hostile(const char *port, const char *go_file);
// second_port: a second server, served by a second expert, or null.
void run_attacked(const char *port, const char *stop_file, int per_tick, const char *second_port);
void run_asking(const char *port, std::int32_t timeout_ms, std::int32_t response_size,
                int requests);
// leak_bytes plants a leak of that many bytes per thread, to show that
// the measurement sees one.
void run_short_lived_threads(int count, int warm_up, int leak_bytes);

}  // namespace terminal

#endif

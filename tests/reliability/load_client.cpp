// A client process for the reliability tests: several clients of the
// library in one process, each sending requests that carry a unique token,
// each reply checked against the request it answers.
//
// Usage: pelorin_load_client --port P [--host H] [--clients N]
//          [--requests R | --duration-ms D] [--timeout-ms T] [--tag TAG]
//          [--start-at EPOCH_MS] [--pause-ms X] [--log FILE] [--announce]
//
// Clients are made once and never made again: a lost reply must be mended
// by the library's own rebuild of the client. Each request is
// "TAG:client:seq"; its reply must be "HELLO TAG:client:seq !!!" with its
// NUL. The last line on stdout is
//   SUMMARY tag=.. clients=.. requests=.. ok=.. wrong=.. e41=.. e40=.. other=..
//           interrupted=.. teardown=ok|failed
// With --log each request is one line: start_ms end_ms client seq result errno.
// With --announce "REQ client seq" is printed (and flushed) before each request.
// SIGTERM or SIGINT ends the run after the request under way.
#include "Pelorin.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    std::string tag = "t";
    std::string log_path;
    int clients = 1;
    long requests = 0;
    long duration_ms = 0;
    int timeout_ms = 1500;
    long long start_at_ms = 0;
    int pause_ms = 0;
    bool announce = false;
};

struct Tally {
    long requests = 0;
    long ok = 0;
    long wrong = 0;
    long e41 = 0;
    long e40 = 0;
    long other = 0;
    long interrupted = 0;
};

long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool parse(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--announce") {
            options.announce = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char *value = argv[++i];
        if (flag == "--host") {
            options.host = value;
        } else if (flag == "--port") {
            options.port = value;
        } else if (flag == "--tag") {
            options.tag = value;
        } else if (flag == "--log") {
            options.log_path = value;
        } else if (flag == "--clients") {
            options.clients = std::atoi(value);
        } else if (flag == "--requests") {
            options.requests = std::atol(value);
        } else if (flag == "--duration-ms") {
            options.duration_ms = std::atol(value);
        } else if (flag == "--timeout-ms") {
            options.timeout_ms = std::atoi(value);
        } else if (flag == "--start-at") {
            options.start_at_ms = std::atoll(value);
        } else if (flag == "--pause-ms") {
            options.pause_ms = std::atoi(value);
        } else {
            return false;
        }
    }
    const bool one_bound = (options.requests > 0) != (options.duration_ms > 0);
    return !options.port.empty() && options.clients >= 1 && options.clients <= 10 && one_bound;
}

// Classifies one finished request; a reply counts only when it is exactly
// the echo of this request's own token.
void judge(int result, const char *token, const char *response, Tally &tally)
{
    ++tally.requests;
    if (result >= 0) {
        const std::string expected = std::string("HELLO ") + token + " !!!";
        const bool exact = result == static_cast<int>(expected.size()) + 1 &&
                           std::memcmp(response, expected.c_str(), expected.size() + 1) == 0 &&
                           Pelorin_errno() == 0;
        if (exact) {
            ++tally.ok;
        } else {
            ++tally.wrong;
            std::fprintf(stderr, "WRONG token=%s result=%d reply=%.60s\n", token, result, response);
        }
        return;
    }
    switch (Pelorin_errno()) {
    case -41:
        ++tally.e41;
        break;
    case -40:
        ++tally.e40;
        break;
    default:
        ++tally.other;
        std::fprintf(stderr, "OTHER token=%s errno=%d\n", token, Pelorin_errno());
    }
}

bool make_clients(const Options &options, std::vector<int> &ids)
{
    if (Pelorin_init() == -1) {
        return false;
    }
    for (int i = 0; i < options.clients; ++i) {
        const int id = Pelorin_client_create();
        if (id == -1 ||
            Pelorin_client_connect(id, options.host.c_str(), options.port.c_str()) == -1) {
            std::fprintf(stderr, "setup failed: %s\n", Pelorin_errdesc());
            return false;
        }
        ids.push_back(id);
    }
    return true;
}

bool tear_down(const std::vector<int> &ids)
{
    bool clean = true;
    for (const int id : ids) {
        clean = Pelorin_client_destroy(id) == 0 && clean;
    }
    return Pelorin_deinit() == 0 && clean;
}

void run(const Options &options, const std::vector<int> &ids, std::FILE *log, Tally &tally)
{
    const long long deadline = options.duration_ms > 0 ? now_ms() + options.duration_ms : 0;
    for (long seq = 0;; ++seq) {
        if (options.requests > 0 ? seq >= options.requests : now_ms() >= deadline) {
            return;
        }
        for (const int id : ids) {
            if (stop_requested != 0) {
                return;
            }
            char token[40];
            char response[50];
            std::snprintf(token, sizeof token, "%s:%d:%ld", options.tag.c_str(), id, seq);
            if (options.announce) {
                std::printf("REQ %d %ld\n", id, seq);
                std::fflush(stdout);
            }
            const long long start = now_ms();
            const int result =
                Pelorin_client_request(id, token, response, sizeof response, options.timeout_ms);
            const int code = Pelorin_errno();
            // The stop signal breaks the request's poll (EINTR): that
            // failure is ours, not the library's, so it is kept apart.
            if (result == -1 && stop_requested != 0) {
                ++tally.interrupted;
                return;
            }
            judge(result, token, response, tally);
            if (log != nullptr) {
                std::fprintf(log, "%lld %lld %d %ld %d %d\n", start, now_ms(), id, seq, result,
                             code);
            }
            if (options.pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: see the head of load_client.cpp\n");
        return 2;
    }
    std::vector<int> ids;
    if (!make_clients(options, ids)) {
        return 3;
    }
    std::FILE *log = nullptr;
    if (!options.log_path.empty()) {
        log = std::fopen(options.log_path.c_str(), "w");
        if (log == nullptr) {
            return 3;
        }
        // Line by line, so a test can follow the run while it goes on.
        std::setvbuf(log, nullptr, _IOLBF, 0);
    }
    while (options.start_at_ms > 0 && now_ms() < options.start_at_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Tally tally;
    run(options, ids, log, tally);
    if (log != nullptr) {
        std::fclose(log);
    }
    const bool clean = tear_down(ids);
    std::printf("SUMMARY tag=%s clients=%d requests=%ld ok=%ld wrong=%ld e41=%ld e40=%ld "
                "other=%ld interrupted=%ld teardown=%s\n",
                options.tag.c_str(), options.clients, tally.requests, tally.ok, tally.wrong,
                tally.e41, tally.e40, tally.other, tally.interrupted, clean ? "ok" : "failed");
    return 0;
}

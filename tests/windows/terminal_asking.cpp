// An expert's client asking a server that may be hostile: the test
// (test_terminal_attacks.py) points it at native servers on this machine
// that answer with endless or huge replies. It asks REQUESTS requests
// "ask N" on one client, each with TIMEOUT_MS and a response buffer of
// RESPONSE_SIZE bytes, and reports what each call returned and how much
// private memory the process had committed at its peak during the call
// (sampled every 10 ms on a thread of its own, since the memory a reply
// takes is given back when the call ends).
#include "terminal_host.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace terminal {

namespace {

constexpr DWORD SAMPLE_MS = 10;

std::uint32_t fnv1a(const char *bytes, std::int32_t count)
{
    std::uint32_t hash = 2166136261u;
    for (std::int32_t i = 0; i < count; ++i) {
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    }
    return hash;
}

// The highest committed_private_kib seen while a call runs.
class PeakSampler {
  public:
    void start()
    {
        peak_ = committed_private_kib();
        running_ = true;
        threads_.start([this] {
            while (running_) {
                peak_ = std::max(peak_.load(), committed_private_kib());
                Sleep(SAMPLE_MS);
            }
        });
    }

    long long stop()
    {
        running_ = false;
        if (!threads_.join(10000)) {
            give_up("the memory sampler did not end within 10 s");
        }
        return std::max(peak_.load(), committed_private_kib());
    }

  private:
    std::atomic<bool> running_{false};
    std::atomic<long long> peak_{0};
    Threads threads_;
};

}  // namespace

void run_asking(const char *port, std::int32_t timeout_ms, std::int32_t response_size,
                int requests)
{
    check(pelorin.init() == 0, "init");
    const std::int32_t client = pelorin.client_create();
    check(client >= 0, "a client");
    check(pelorin.client_connect(client, "127.0.0.1", port) == 0, "connected to " + std::string(port));
    std::vector<char> response(static_cast<std::size_t>(std::max(response_size, 1)));
    figure("before_kib", committed_private_kib());
    for (int n = 1; n <= requests; ++n) {
        const std::string request = "ask " + std::to_string(n);
        PeakSampler sampler;
        sampler.start();
        const DWORD started = GetTickCount();
        const std::int32_t result = pelorin.client_request(client, request.c_str(), response.data(),
                                                           response_size, timeout_ms);
        const std::int32_t code = pelorin.error_code();
        const DWORD spent = GetTickCount() - started;
        const long long peak = sampler.stop();
        const std::string prefix = "ask" + std::to_string(n) + "_";
        figure((prefix + "result").c_str(), result);
        figure((prefix + "code").c_str(), code);
        figure((prefix + "ms").c_str(), spent);
        figure((prefix + "fnv").c_str(), result > 0 ? fnv1a(response.data(), result) : 0);
        figure((prefix + "peak_kib").c_str(), peak);
    }
    check(pelorin.client_destroy(client) == 0, "the client is destroyed");
    check(pelorin.deinit() == 0, "deinit");
    std::printf("done\n");
}

}  // namespace terminal

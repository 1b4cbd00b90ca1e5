// Several experts at once, as the terminal runs them: each on a thread of
// its own, all sharing the one loaded DLL. Two experts serve on their own
// servers; six ask on their own clients, of those servers and of the
// test's pyzmq REP; two share one client; two create, connect and destroy
// clients all the time. Every reply must carry its own thread's token, no
// id may be held by two threads at once, and every thread reads the error
// code of its own last call.
#include "terminal_host.h"

#include <cstring>

namespace terminal {

namespace {

constexpr int SLOTS = 10;
constexpr int REQUESTS_PER_EXPERT = 40;
constexpr int CHURN_ROUNDS = 150;
constexpr std::int32_t REPLY_TIMEOUT_MS = 5000;
constexpr std::int32_t CANT_SEND_REQUEST = -40;

struct Tally {
    std::atomic<int> replies_ok{0};
    std::atomic<int> wrong_replies{0};
    std::atomic<int> failed_calls{0};
    std::atomic<int> foreign_codes{0};
    std::atomic<int> shared_ids{0};
    std::atomic<int> requests_served{0};
};

// Which expert holds each id; -1 when free. Two threads holding one id
// at the same time means the library handed it out twice.
struct Owners {
    std::atomic<int> by_id[SLOTS];
    Owners()
    {
        for (auto &owner : by_id) {
            owner = -1;
        }
    }
};

Owners client_owners;
Owners server_owners;

void claim(Owners &owners, std::int32_t id, int expert, Tally &tally)
{
    if (id < 0 || id >= SLOTS) {
        ++tally.failed_calls;
        return;
    }
    int expected = -1;
    if (!owners.by_id[id].compare_exchange_strong(expected, expert)) {
        ++tally.shared_ids;
        std::printf("FAIL expert %d got id %d, which expert %d holds\n", expert, id, expected);
    }
}

void release(Owners &owners, std::int32_t id, int expert)
{
    if (id >= 0 && id < SLOTS) {
        int expected = expert;
        owners.by_id[id].compare_exchange_strong(expected, -1);
    }
}

// The code this thread's last call set must be the one it expects, however
// many calls other threads made meanwhile.
void expect_own_code(std::int32_t code, const char *text, Tally &tally)
{
    if (pelorin.error_code() != code || std::strcmp(pelorin.error_text(), text) != 0) {
        ++tally.foreign_codes;
    }
}

// A failing call, a pause in which the other experts' calls succeed, then
// the code read back on this thread.
void fail_and_read_back(std::int32_t client_id, Tally &tally)
{
    char reply[8];
    if (pelorin.client_request(client_id, nullptr, reply, sizeof reply, 0) != -1) {
        ++tally.failed_calls;
    }
    Sleep(1);
    expect_own_code(CANT_SEND_REQUEST, "CANT SEND REQUEST", tally);
}

void ask(int expert, std::int32_t client_id, Tally &tally)
{
    for (int n = 0; n < REQUESTS_PER_EXPERT; ++n) {
        const std::string token = "expert-" + std::to_string(expert) + "-" + std::to_string(n);
        const std::string expected = echo_of(token);
        char reply[256];
        const std::int32_t count =
            pelorin.client_request(client_id, token.c_str(), reply, sizeof reply, REPLY_TIMEOUT_MS);
        if (count < 0) {
            ++tally.failed_calls;
            continue;
        }
        expect_own_code(0, "NO ERROR", tally);
        if (count == static_cast<std::int32_t>(expected.size() + 1) && expected == reply) {
            ++tally.replies_ok;
        } else {
            ++tally.wrong_replies;
        }
        fail_and_read_back(client_id, tally);
    }
}

void own_client_expert(int expert, const char *port, Tally &tally)
{
    const std::int32_t id = pelorin.client_create();
    claim(client_owners, id, expert, tally);
    if (pelorin.client_connect(id, "127.0.0.1", port) != 0) {
        ++tally.failed_calls;
    }
    ask(expert, id, tally);
    release(client_owners, id, expert);
    if (pelorin.client_destroy(id) != 0) {
        ++tally.failed_calls;
    }
}

void churning_expert(int expert, const char *port, Tally &tally)
{
    for (int round = 0; round < CHURN_ROUNDS; ++round) {
        const std::int32_t id = pelorin.client_create();
        claim(client_owners, id, expert, tally);
        if (pelorin.client_connect(id, "127.0.0.1", port) != 0) {
            ++tally.failed_calls;
        }
        expect_own_code(0, "NO ERROR", tally);
        release(client_owners, id, expert);
        if (pelorin.client_destroy(id) != 0) {
            ++tally.failed_calls;
        }
    }
}

void serving_expert(int expert, const char *port, HANDLE ready, const std::atomic<bool> &stop,
                    Tally &tally)
{
    const std::int32_t id = pelorin.server_create(port);
    claim(server_owners, id, expert, tally);
    SetEvent(ready);
    while (!stop) {
        const int answered = serve(id, 1, 20);
        tally.requests_served += answered;
        if (answered == 1) {
            expect_own_code(0, "NO ERROR", tally);
        }
    }
    release(server_owners, id, expert);
    if (pelorin.server_destroy(id) != 0) {
        ++tally.failed_calls;
    }
}

void check_fresh_thread_reads_no_error()
{
    check(pelorin.client_destroy(42) == -1 && pelorin.error_code() == -30,
          "a failed destroy sets -30 on the main thread");
    std::int32_t code = 1;
    std::string text;
    Threads fresh;
    fresh.start([&] {
        code = pelorin.error_code();
        text = pelorin.error_text();
    });
    if (!fresh.join(10000)) {
        give_up("a thread reading the error code did not end within 10 s");
    }
    check(code == 0 && text == "NO ERROR",
          "a thread that never called reads " + std::to_string(code) + " " + text);
    check(pelorin.error_code() == -30, "the main thread still reads its own -30");
}

void report(const Tally &tally, int askers)
{
    const int expected_replies = askers * REQUESTS_PER_EXPERT;
    figure("replies_ok", tally.replies_ok);
    figure("replies_expected", expected_replies);
    figure("wrong_replies", tally.wrong_replies);
    figure("failed_calls", tally.failed_calls);
    figure("foreign_codes", tally.foreign_codes);
    figure("shared_ids", tally.shared_ids);
    figure("requests_served", tally.requests_served);
    check(tally.replies_ok == expected_replies && tally.wrong_replies == 0,
          "every reply carries its own thread's token");
    check(tally.failed_calls == 0, "no call failed that should have succeeded");
    check(tally.foreign_codes == 0, "every thread read the code of its own last call");
    check(tally.shared_ids == 0, "no id was held by two threads at once");
}

}  // namespace

void run_experts(const char *port_a, const char *port_b, const char *rep_port)
{
    check(pelorin.init() == 0, "init");
    check_fresh_thread_reads_no_error();

    Tally tally;
    std::atomic<bool> stop{false};
    HANDLE ready[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                       CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    Threads servers;
    servers.start([&] { serving_expert(100, port_a, ready[0], stop, tally); });
    servers.start([&] { serving_expert(101, port_b, ready[1], stop, tally); });
    if (WaitForMultipleObjects(2, ready, TRUE, 10000) != WAIT_OBJECT_0) {
        give_up("the serving experts did not create their servers within 10 s");
    }

    const std::int32_t shared_client = pelorin.client_create();
    check(shared_client >= 0 && pelorin.client_connect(shared_client, "127.0.0.1", port_a) == 0,
          "a client shared by two experts connects");
    claim(client_owners, shared_client, 99, tally);

    // The terminal runs every expert's OnInit together: all start at once.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const char *targets[] = {port_a, port_b, rep_port};
    Threads experts;
    int askers = 0;
    for (int expert = 0; expert < 6; ++expert, ++askers) {
        const char *port = targets[expert % 3];
        experts.start([=, &tally] {
            WaitForSingleObject(go, INFINITE);
            own_client_expert(expert, port, tally);
        });
    }
    for (int expert = 6; expert < 8; ++expert, ++askers) {
        experts.start([=, &tally] {
            WaitForSingleObject(go, INFINITE);
            ask(expert, shared_client, tally);
        });
    }
    for (int expert = 8; expert < 10; ++expert) {
        experts.start([=, &tally] {
            WaitForSingleObject(go, INFINITE);
            churning_expert(expert, port_b, tally);
        });
    }
    SetEvent(go);
    if (!experts.join(120000)) {
        give_up("the experts did not finish within 120 s");
    }
    stop = true;
    if (!servers.join(10000)) {
        give_up("the serving experts did not stop within 10 s");
    }
    release(client_owners, shared_client, 99);
    check(pelorin.client_destroy(shared_client) == 0, "the shared client is destroyed");
    check(pelorin.deinit() == 0, "deinit: every slot was given back");
    report(tally, askers);
    for (HANDLE event : {ready[0], ready[1], go}) {
        CloseHandle(event);
    }
}

}  // namespace terminal

// The library as a host with many threads uses it: experts on their own
// threads, calls that overlap on shared and on separate slots, lifecycle
// calls racing with traffic, and an error code per thread.
#include "fixture.h"

#include <algorithm>
#include <future>
#include <set>
#include <vector>

using namespace pelorin_test;

namespace {

// Runs body on a thread of its own and returns what it returned.
template <typename Body>
auto on_new_thread(Body body)
{
    // The async policy is needed: a deferred call would run inside get() on the calling thread and
    // would read that thread's error code. Waiting for the result here means that the other
    // thread's calls are over before the caller goes on.
    return std::async(std::launch::async, body).get();
}

// A library server answering "re:" + request on a thread of its own, until
// stopped: the peer that every client thread talks to.
class LibraryEchoServer {
  public:
    // The id depends on the port text, so port_ must stay declared before id_, as members are
    // initialised in that order. The thread starts in the body, when stop_ and the id are ready
    // for serve().
    LibraryEchoServer() : port_(free_port()), id_(Pelorin_server_create(port_.c_str()))
    {
        EXPECT_GE(id_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the loop is told to stop and has ended before the slot is destroyed, so
    // serve() never works on a freed id.
    ~LibraryEchoServer()
    {
        stop_ = true;
        thread_.join();
        EXPECT_EQ(Pelorin_server_destroy(id_), 0);
    }
    const std::string &port() const { return port_; }
    int id() const { return id_; }

  private:
    void serve()
    {
        char request[256];
        char response[300];
        while (!stop_) {
            // Asks first and sleeps briefly when nothing is there, because a get with timeout 0
            // waits without limit and would not notice stop_. This thread is the only one taking
            // requests from the slot, so the get below finds the one announced.
            if (Pelorin_server_request_available(id_) != 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const int count = Pelorin_server_get_request(id_, request, sizeof request, 0);
            if (count < 0) {
                continue;
            }
            // A request of at most 255 characters, the prefix of 3 and the NUL make 259 bytes,
            // which fit in 300. The %s relies on the NUL that the client sends with its text.
            std::snprintf(response, sizeof response, "re:%s", request);
            Pelorin_server_send_response(id_, response);
        }
    }

    std::string port_;
    int id_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ConcurrencyTest : public LibraryTest {};

TEST(ThreadErrorCode, EachThreadReadsTheOutcomeOfItsOwnLastCall)
{
    EXPECT_EQ(Pelorin_client_destroy(7), -1);
    ASSERT_EQ(Pelorin_errno(), -30);

    // A thread that never called reads no error, whatever others did.
    EXPECT_EQ(on_new_thread([] { return Pelorin_errno(); }), 0);
    // The pointer is read after its thread has ended, so the description must not be stored in
    // memory that belongs to that thread.
    EXPECT_STREQ(on_new_thread([] { return Pelorin_errdesc(); }), "NO ERROR");

    // Another thread's failure and success leave this thread's code alone.
    const std::pair<int, std::string> other = on_new_thread([] {
        Pelorin_server_destroy(3);
        return std::make_pair(Pelorin_errno(), std::string(Pelorin_errdesc()));
    });
    EXPECT_EQ(other.first, -60);
    EXPECT_EQ(other.second, "SERVER NOT EXISTS");
    EXPECT_EQ(Pelorin_errno(), -30);
    EXPECT_STREQ(Pelorin_errdesc(), "CLIENT NOT EXISTS");

    ASSERT_EQ(Pelorin_init(), 0);
    // Ends the context that another thread started: the context is shared by the process, while
    // the codes are not. The 0 read next replaces the -30 from above and comes from this thread's
    // own init.
    EXPECT_EQ(on_new_thread([] { return Pelorin_deinit(); }), 0);
    EXPECT_EQ(Pelorin_errno(), 0) << "this thread's init succeeded";
}

TEST_F(ConcurrencyTest, ThreadsCreatingAtOnceNeverShareAnId)
{
    constexpr int threads = 16;
    std::vector<std::thread> workers;
    std::vector<int> ids(threads);
    std::vector<int> codes(threads);
    // A starting gate: the workers spin until all of them exist, so the creates overlap as closely
    // as possible instead of running one by one as the threads start.
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while the threads run. Each
        // worker writes its own two elements, so the vectors need no lock, and they are read after
        // the joins.
        workers.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            ids[t] = Pelorin_client_create();
            codes[t] = Pelorin_errno();
        });
    }
    go = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    std::set<int> given;
    int refused = 0;
    for (int t = 0; t < threads; ++t) {
        if (ids[t] == -1) {
            EXPECT_EQ(codes[t], -21) << "read on the thread that made the call";
            ++refused;
        } else {
            EXPECT_EQ(codes[t], 0);
            // The insert reports false for an id already in the set, which would mean that two
            // threads were given the same slot. With 16 threads and 10 slots, 10 ids are given and
            // 6 calls are refused.
            EXPECT_TRUE(given.insert(ids[t]).second) << "id " << ids[t] << " given twice";
        }
    }
    EXPECT_EQ(given.size(), 10u);
    EXPECT_EQ(refused, threads - 10);
}

TEST_F(ConcurrencyTest, ManyThreadsOnOwnAndSharedClientsEachGetTheirOwnReplies)
{
    LibraryEchoServer server;
    constexpr int own_threads = 6;
    constexpr int shared_threads = 4;
    constexpr int rounds = 150;
    // The six workers with their own client and this one take 7 of the 10 slots, so no create
    // should be refused.
    const int shared = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(shared, "127.0.0.1", server.port().c_str()), 0);

    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    // Counts problems in atomics that are checked once at the end. The tokens, such as "own2.17"
    // or "shared1.3", are unique across threads and rounds, so a reply that reached the wrong
    // caller counts as a mismatch even on the shared client.
    auto exchange = [&](int client, const std::string &token) {
        char response[64];
        const std::string request = token;
        const int count =
            Pelorin_client_request(client, request.c_str(), response, sizeof response, 5000);
        if (count < 0) {
            ++failures;
            return;
        }
        if (Pelorin_errno() != 0 || std::string(response) != "re:" + request) {
            ++mismatches;
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < own_threads; ++t) {
        workers.emplace_back([&, t] {
            const int client = Pelorin_client_create();
            if (client < 0 ||
                Pelorin_client_connect(client, "127.0.0.1", server.port().c_str()) != 0) {
                ++failures;
                return;
            }
            for (int round = 0; round < rounds; ++round) {
                exchange(client, "own" + std::to_string(t) + "." + std::to_string(round));
            }
            if (Pelorin_client_destroy(client) != 0) {
                ++failures;
            }
        });
    }
    for (int t = 0; t < shared_threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                exchange(shared, "shared" + std::to_string(t) + "." + std::to_string(round));
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ConcurrencyTest, ALongWaitOnOneClientDoesNotDelayOtherSlots)
{
    // A REP that reads the request and answers only when the test says so.
    const std::string silent_port = free_port();
    RawSocket silent(ZMQ_REP);
    silent.bind(loopback(silent_port));
    const int waiting = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(waiting, "127.0.0.1", silent_port.c_str()), 0);

    LibraryEchoServer server;
    const int busy = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(busy, "127.0.0.1", server.port().c_str()), 0);

    // The long wait has no limit: it ends only when the silent REP answers,
    // so every exchange below that completes went past it, however slow
    // the machine.
    std::future<int> long_wait = std::async(std::launch::async, [&] {
        char response[16];
        return Pelorin_client_request(waiting, "hold", response, sizeof response, -1);
    });
    // Once the server has the request, the other thread is known to be inside its call, so the
    // exchanges below really overlap with the wait.
    ASSERT_EQ(silent.receive(), with_nul("hold"));

    char response[64];
    for (int i = 0; i < 50; ++i) {
        // If one lock covered all slots for the length of a request, the first of these would fail
        // or hang, since the long wait cannot end before the answer is sent further down.
        ASSERT_GT(Pelorin_client_request(busy, "quick", response, sizeof response, 10000), 0)
            << "exchange " << i << " on another slot waited for the long one";
    }
    EXPECT_EQ(long_wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the long wait must still be going on";
    silent.send(with_nul("late"));
    ASSERT_EQ(long_wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(long_wait.get(), 5);
}

TEST_F(ConcurrencyTest, DestroyEndsAWaitOfAnotherThreadOnTheSameSlot)
{
    const std::string port = free_port();
    const int server = Pelorin_server_create(port.c_str());
    ASSERT_GE(server, 0);
    const std::string silent_port = free_port();
    RawSocket silent(ZMQ_REP);
    silent.bind(loopback(silent_port));
    const int client = Pelorin_client_create();
    ASSERT_EQ(Pelorin_client_connect(client, "127.0.0.1", silent_port.c_str()), 0);

    // Nothing will ever arrive: a get that waits for ever, and a request
    // with no time limit.
    std::future<std::pair<int, int>> get = std::async(std::launch::async, [&] {
        char request[16];
        const int result = Pelorin_server_get_request(server, request, sizeof request, 0);
        return std::make_pair(result, Pelorin_errno());
    });
    std::future<std::pair<int, int>> request = std::async(std::launch::async, [&] {
        char response[16];
        const int result = Pelorin_client_request(client, "never", response, sizeof response, -1);
        return std::make_pair(result, Pelorin_errno());
    });
    ASSERT_EQ(silent.receive(), with_nul("never"));
    // Receiving "never" proves that the request is waiting, but the get gives no such sign, so it
    // is allowed 100 ms to enter its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(Pelorin_deinit(), -1) << "refused at once, not after the waits";
    EXPECT_EQ(Pelorin_errno(), -70);

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Pelorin_server_destroy(server), 0);
    EXPECT_EQ(Pelorin_client_destroy(client), 0);
    EXPECT_LT(elapsed_ms(start), 1000);

    ASSERT_EQ(get.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    ASSERT_EQ(request.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // The interrupted calls return the codes of an unknown server and an unknown client, the same
    // as if they had been made after the destroy.
    EXPECT_EQ(get.get(), std::make_pair(-1, -60));
    EXPECT_EQ(request.get(), std::make_pair(-1, -30));
}

TEST(LifecycleRace, InitDeinitCreateAndTrafficOverlapWithoutHarm)
{
    // Threads make, use and destroy endpoints while another one keeps
    // trying to end and restart the library. Every call must return one of
    // its documented results; the last deinit must find nothing left.
    const std::string peer_port = free_port();
    ReplyPeer peer(peer_port, [](const std::string &request) { return request; });
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    // Checks failures alone: a result other than -1 passes whatever the code is. It must be called
    // directly after the library call and on the same thread, as the code belongs to that thread's
    // last call.
    auto expect_code = [&](int result, std::initializer_list<int> codes) {
        const int code = Pelorin_errno();
        if (result == -1 && std::find(codes.begin(), codes.end(), code) == codes.end()) {
            ++unexpected;
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&, t] {
            char buffer[32];
            while (!stop) {
                const int client = Pelorin_client_create();
                // Both refusals are normal here: the context may be gone at this moment, or the
                // slots may be full. The worker then simply tries again.
                expect_code(client, {-20, -21});
                if (client >= 0) {
                    expect_code(Pelorin_client_connect(client, "127.0.0.1", peer_port.c_str()),
                                {-30});
                    expect_code(Pelorin_client_request(client, "x", buffer, sizeof buffer, 200),
                                {-30, -40, -41});
                    expect_code(Pelorin_client_destroy(client), {-30});
                }
                // Half of the threads (0, 2 and 4) also make servers, so deinit races with both
                // kinds of slot.
                if (t % 2 == 0) {
                    const int server = Pelorin_server_create(free_port().c_str());
                    expect_code(server, {-20, -50, -51});
                    if (server >= 0) {
                        Pelorin_server_request_available(server);
                        expect_code(Pelorin_server_destroy(server), {-60});
                    }
                }
            }
        });
    }
    const Clock::time_point start = Clock::now();
    int cycles = 0;
    while (elapsed_ms(start) < 1500) {
        // The empty list allows no failure at all: init has to succeed whether the context is gone
        // or still alive because the last deinit was refused.
        expect_code(Pelorin_init(), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (Pelorin_deinit() == 0) {
            ++cycles;
        } else {
            // The result is given as -1 because deinit has already failed; what remains to check
            // is that its code is one of the two allowed refusals.
            expect_code(-1, {-70, -71});
        }
    }
    stop = true;
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    // Whatever the last round left: destroy it, then the context goes.
    Pelorin_init();
    for (int id = 0; id < 10; ++id) {
        Pelorin_client_destroy(id);
        Pelorin_server_destroy(id);
    }
    EXPECT_EQ(Pelorin_deinit(), 0);
    // Stores the number of successful restarts in the test report. It is not asserted, because it
    // depends on how the threads happened to be scheduled.
    RecordProperty("init_deinit_cycles", cycles);
}

}  // namespace

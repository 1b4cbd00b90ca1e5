// Shared test fixture: a clean library per test, free ports, and raw libzmq
// peers that stand in for any other ZeroMQ program on the wire.
#ifndef PELORIN_TESTS_FIXTURE_H
#define PELORIN_TESTS_FIXTURE_H

#include "Pelorin.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <zmq.h>

namespace pelorin_test {

// Each test starts with a context and no endpoints, and leaves the library
// the way it found it: whatever it made is destroyed and the context gone.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(Pelorin_init(), 0); }

    void TearDown() override
    {
        // Destroying a free slot only fails, so every id can be tried.
        for (int id = 0; id < 10; ++id) {
            Pelorin_client_destroy(id);
            Pelorin_server_destroy(id);
        }
        EXPECT_EQ(Pelorin_deinit(), 0);
    }
};

using Clock = std::chrono::steady_clock;

inline long elapsed_ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Bounded wait until the library's server sees a request waiting.
bool wait_for_request(int server_id, int timeout_ms = 5000);

// A TCP port on which nothing listens right now, as decimal text.
std::string free_port();

// "tcp://127.0.0.1:" + port
std::string loopback(const std::string &port);

// One raw libzmq socket in a context of its own.
class RawSocket {
  public:
    explicit RawSocket(int kind);
    ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    void bind(const std::string &endpoint);
    void connect(const std::string &endpoint);
    // Sends the bytes as they are: no NUL is added.
    void send(const std::string &bytes);
    // The next message's bytes; fails the test if none comes within timeout_ms.
    std::string receive(int timeout_ms = 5000);
    bool readable(int timeout_ms);
    void *handle() const { return socket_; }

  private:
    void *context_;
    void *socket_;
};

// A raw REP socket on a thread that answers each request with
// reply(request), after delay_ms. It stops when destroyed.
class ReplyPeer {
  public:
    using Reply = std::function<std::string(const std::string &)>;
    ReplyPeer(const std::string &port, Reply reply, int delay_ms = 0);
    ~ReplyPeer();
    ReplyPeer(const ReplyPeer &) = delete;
    ReplyPeer &operator=(const ReplyPeer &) = delete;

    int served() const { return served_.load(); }

  private:
    void run(Reply reply, int delay_ms);

    RawSocket socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// The C text and its NUL, as this library puts them on the wire.
inline std::string with_nul(const char *text)
{
    return std::string(text, std::strlen(text) + 1);
}

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace pelorin_test

#endif

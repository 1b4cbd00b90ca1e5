#include "fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelorin_test {

// Ports below the range the system hands out as the source ports of
// connections (32768 and up on Linux, which Wine uses too; 49152 and up on
// Windows): a port from that range, free when probed, can be taken by
// another program's connection before the server binds it, and on a busy
// machine (the attack tests open thousands) it is.
constexpr int FIRST_TEST_PORT = 20000;
constexpr int TEST_PORTS = 12000;

std::string free_port()
{
    static std::atomic<unsigned> turn{static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ std::rand())};
    for (int tries = 0; tries < 200; ++tries) {
        const int port = FIRST_TEST_PORT + static_cast<int>((turn += 7919) % TEST_PORTS);
        void *context = zmq_ctx_new();
        void *probe = zmq_socket(context, ZMQ_REP);
        const std::string endpoint = "tcp://*:" + std::to_string(port);
        const bool bound = zmq_bind(probe, endpoint.c_str()) == 0;
        zmq_close(probe);
        zmq_ctx_term(context);
        if (bound) {
            return std::to_string(port);
        }
    }
    ADD_FAILURE() << "no free port among 200 tried";
    return std::string();
}

bool wait_for_request(int server_id, int timeout_ms)
{
    // Counts sleeps, not clock time: a timeout of 12 tests at 0, 5 and 10, and 0 returns false
    // untested.
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (Pelorin_server_request_available(server_id) == 1) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string loopback(const std::string &port)
{
    return "tcp://127.0.0.1:" + port;
}

RawSocket::RawSocket(int kind) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, kind))
{
    // Without this, zmq_ctx_term in the destructor could block on messages still queued for a peer
    // that never reads them.
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
}

RawSocket::~RawSocket()
{
    zmq_close(socket_);
    zmq_ctx_term(context_);
}

void RawSocket::bind(const std::string &endpoint)
{
    ASSERT_EQ(zmq_bind(socket_, endpoint.c_str()), 0)
        << endpoint << ": " << zmq_strerror(zmq_errno());
}

void RawSocket::connect(const std::string &endpoint)
{
    ASSERT_EQ(zmq_connect(socket_, endpoint.c_str()), 0) << endpoint;
}

void RawSocket::send(const std::string &bytes)
{
    ASSERT_EQ(zmq_send(socket_, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size()));
}

bool RawSocket::readable(int timeout_ms)
{
    zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, timeout_ms) == 1 && (item.revents & ZMQ_POLLIN) != 0;
}

std::string RawSocket::receive(int timeout_ms)
{
    if (!readable(timeout_ms)) {
        ADD_FAILURE() << "no message within " << timeout_ms << " ms";
        return std::string();
    }
    zmq_msg_t message;
    zmq_msg_init(&message);
    const int size = zmq_msg_recv(&message, socket_, 0);
    std::string bytes;
    if (size >= 0) {
        // Copied by length, so NUL bytes survive, and before the close releases the data.
        bytes.assign(static_cast<const char *>(zmq_msg_data(&message)), static_cast<size_t>(size));
    }
    zmq_msg_close(&message);
    return bytes;
}

ReplyPeer::ReplyPeer(const std::string &port, Reply reply, int delay_ms) : socket_(ZMQ_REP)
{
    socket_.bind(loopback(port));
    thread_ = std::thread(&ReplyPeer::run, this, std::move(reply), delay_ms);
}

ReplyPeer::~ReplyPeer()
{
    // The worker checks this between requests, so the join may wait out a 20 ms poll or a delayed
    // reply.
    stop_ = true;
    thread_.join();
}

void ReplyPeer::run(Reply reply, int delay_ms)
{
    while (!stop_) {
        if (!socket_.readable(20)) {
            continue;
        }
        const std::string request = socket_.receive(0);
        if (delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        }
        const std::string answer = reply(request);
        // Counted before the send: a client that has its reply must find
        // it counted.
        ++served_;
        zmq_send(socket_.handle(), answer.data(), answer.size(), 0);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pelorin_test

// libFuzzer target: a hostile server against a Pelorin client. Each input
// is a script (peer_script.h) played by a raw listening socket on loopback:
// it accepts the client's connections (a first one, and those the client
// makes again after a reset or a rebuild), answers the client's greeting
// with any greeting, READY, commands and frames (replies of any shape and
// size, announced and never sent, of countless parts), and closes or resets
// at any point, while Pelorin_client_request calls run on a thread of
// their own with short timeouts. A crash or a sanitizer report is what this
// looks for; each call's result is also held to what Pelorin.h promises.
#include "Pelorin.h"
#include "fuzz_run.h"
#include "peer_fuzzing.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace peer_script;
using peer_fuzzing::broken;
using peer_fuzzing::Connection;

constexpr std::size_t MOST_CONNECTIONS = 8;
constexpr long ACCEPT_MS = 50;
constexpr long WRITE_MS = 200;
constexpr long HANDSHAKE_MS = 20;
// Nothing more from the client for this long: it has answered.
constexpr long QUIET_MS = 5;
constexpr long WAIT_MOST_MS = 40;
constexpr int MOST_TIMEOUT_MS = 80;

int listener = -1;
std::string listener_port;

enum Reached { ACCEPTED, REPLIES, REPLIES_CUT, TIMEOUTS, SEND_REFUSED, REACHED_COUNT };
const char *const reached_names[REACHED_COUNT] = {
    "connections accepted", "replies received", "replies cut to the buffer",
    "requests timed out (-41)", "requests refused (-40)"};
unsigned long reached[REACHED_COUNT];

// One Pelorin_client_request, on the thread that runs it: the error code is
// that thread's.
void call(std::int32_t client_id, std::string request, std::int32_t size, std::int32_t timeout_ms)
{
    std::vector<char> response(static_cast<std::size_t>(size));
    const std::int32_t result =
        Pelorin_client_request(client_id, request.c_str(), response.data(), size, timeout_ms);
    if (result == -1) {
        const int code = Pelorin_errno();
        if (code != -40 && code != -41) {
            broken("a failed request reports -40 or -41", result);
        }
        ++reached[code == -41 ? TIMEOUTS : SEND_REFUSED];
        return;
    }
    if (result < 0 || result > size - 1 || response[static_cast<std::size_t>(result)] != '\0' ||
        Pelorin_errno() != 0) {
        broken("a reply is at most size - 1 bytes and a NUL", result);
    }
    ++reached[REPLIES];
    reached[REPLIES_CUT] += result == size - 1 ? 1 : 0;
}

class Run {
  public:
    ~Run() { finish(); }

    bool start()
    {
        if (Pelorin_init() != 0) {
            broken("Pelorin_init", -1);
        }
        client_id_ = Pelorin_client_create();
        if (client_id_ < 0 ||
            Pelorin_client_connect(client_id_, "127.0.0.1", listener_port.c_str()) != 0) {
            broken("a client connected to the listener", client_id_);
        }
        return true;
    }

    // Each call was held to its promise as it returned.
    void end_of_script() {}

    void own_action(std::uint8_t op, Reader &in)
    {
        switch (op) {
        case OP_ACCEPT:
            accept_one(peer_fuzzing::read_protocol(in));
            break;
        case OP_CALL: {
            const std::int32_t timeout_ms = in.u8() % (MOST_TIMEOUT_MS + 1);
            const std::int32_t size = in.u16() % 4096 + 1;
            const std::string request = in.bytes(in.u8()).c_str();
            join();
            caller_ = std::thread(call, client_id_, request, size, timeout_ms);
            break;
        }
        case OP_WAIT: {
            const long ms = in.u8() % (WAIT_MOST_MS + 1);
            const zmtp::Clock::time_point deadline =
                zmtp::Clock::now() + std::chrono::milliseconds(ms);
            for (std::size_t i = 0; i < connections_.size();) {
                if (zmtp::drain(connections_[i].fd, zmtp::ms_left(deadline))) {
                    ++i;
                } else {
                    connections_.end_connection(i, zmtp::Ending::close);
                }
            }
            break;
        }
        default:
            break;
        }
    }

    void peer_action(Op op, Reader &in)
    {
        peer_fuzzing::play_peer_action(
            op, in, connections_, WRITE_MS, 0, [](Connection &, Op, const Reader &) {},
            // As a well-behaved server, the reply waits until the client
            // has answered the greeting: its READY and its request come at
            // once.
            [](int fd) { zmtp::drain(fd, HANDSHAKE_MS, QUIET_MS); });
    }

  private:
    void accept_one(Protocol protocol)
    {
        connections_.make_room(MOST_CONNECTIONS);
        if (!zmtp::wait_for(listener, POLLIN, ACCEPT_MS)) {
            return;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            zmtp::set_nonblocking(fd);
            connections_.add({fd, protocol});
            ++reached[ACCEPTED];
        }
    }

    void join()
    {
        if (caller_.joinable()) {
            caller_.join();
        }
    }

    void finish()
    {
        // A call ends within its timeout (and the rebuild after it).
        join();
        connections_.end_all();
        if (client_id_ >= 0 && Pelorin_client_destroy(client_id_) != 0) {
            broken("client_destroy", -1);
        }
        if (Pelorin_deinit() != 0) {
            broken("Pelorin_deinit with nothing left", -1);
        }
        // Connections the client made that no action accepted: none may
        // be left for the next input to take for its own.
        for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
            zmtp::end_connection(fd, zmtp::Ending::reset);
        }
    }

    peer_fuzzing::Connections<Connection> connections_;
    std::thread caller_;
    std::int32_t client_id_ = -1;
};

}  // namespace

// A client takes replies of any size (Pelorin.h), and libzmq sets aside
// what a frame's header announces as soon as it arrives: up to 2^64 - 1
// bytes. Where malloc refuses, libzmq drops the connection; ASan would stop
// the process instead of returning null as malloc does. (The tier also lifts
// libFuzzer's limit on one allocation for this target.)
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int port = 0;
    listener = zmtp::listen_loopback(port);
    if (listener < 0) {
        std::abort();
    }
    listener_port = std::to_string(port);
    fuzz_run::print_reached_at_exit(reached_names, reached, REACHED_COUNT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    peer_fuzzing::play_input<Run>(data, size, CLIENT_OP_COUNT);
    return 0;
}

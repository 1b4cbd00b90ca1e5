// libFuzzer target: hostile peers against a Pelorin server. Each input is a
// script (peer_script.h) of raw TCP connections to a server on loopback,
// speaking ZMTP 3.x, 2.0 or 1.0 or nothing valid at all, that send
// greetings, commands, identities and frames of any shape and leave with a
// close, a reset or a half close at any point, and in between the calls an
// expert makes: request_available, get_request and send_response. A crash
// or a sanitizer report of the process is what this looks for; the calls'
// results are also held to what Pelorin.h promises.
//
// The peers reach the server on an endpoint of its socket bound with a
// share of LIMITED_SHARE connections, fewer than a script plays, so that
// they fill it and the choice of who gives way is made. Once a script has
// run, with every request answered, a well-behaved REQ client must be
// served within LOCKOUT_MS when the only connections that hold places have
// never completed a request: a client refused while they hold the places
// is a lockout, and a finding.
//
// Every input starts with a context and a server of its own and ends with
// neither. The REP socket numbers the peers that give no identity from a
// counter that starts at rand(); the harness seeds rand() before each
// server (the host may, the library must not), so that an input meets the
// same numbers every time it runs, and a peer may name itself in that
// numbering, near where the counter stands.
#include "Pelorin.h"
#include "fuzz_run.h"
#include "peer_fuzzing.h"
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace {

using namespace peer_script;
using peer_fuzzing::broken;

constexpr unsigned SERVER_RAND_SEED = 1;  // glibc's own start, as in a host that never seeds
constexpr std::size_t MOST_PEERS = 8;
constexpr long CONNECT_MS = 50;
constexpr long WRITE_MS = 40;
constexpr long HANDSHAKE_MS = 10;
constexpr long SETTLE_MOST_MS = 20;
// Without an event for this long the server's socket counts as quiet.
constexpr long QUIET_MS = 3;
constexpr char MONITOR_ENDPOINT[] = "inproc://pelorin-fuzz-server-monitor";
constexpr int LIMITED_SHARE = 2;
// The stall period twice and a newcomer's handshake, with room for a busy
// machine and the sanitizers.
constexpr long LOCKOUT_MS = 8000;
constexpr int MOST_ANSWERED = 64;

int server_port;
std::string server_port_text;
// The endpoint the peers connect to, with the small share.
int limited_port;
// The well-behaved client's own context, apart from the library's.
void *client_context;
// PELORIN_FUZZ_EVENTS=1: every event of the server's socket on standard
// error, for reading what one input does.
bool print_events = false;

// ---- What the run reached, printed at exit with PELORIN_FUZZ_STATS=1 ----

enum Reached {
    CONNECTIONS,
    ACCEPTED,
    HANDSHAKES,
    HANDSHAKES_FAILED,
    DISCONNECTS,
    AVAILABLE,
    REQUESTS_READ,
    REQUESTS_REFUSED,
    RESPONSES_SENT,
    LIMIT_FULL,
    REACHED_COUNT
};
const char *const reached_names[REACHED_COUNT] = {
    "connections opened", "connections accepted",
    "handshakes",         "handshakes failed",
    "disconnects",        "requests available",
    "requests read",      "requests refused (-61)",
    "responses sent",     "limits held by peers that never completed a request"};
unsigned long reached[REACHED_COUNT];

struct Peer : peer_fuzzing::Connection {
    // Whether a write of it may have completed a message: all but its
    // first opening, ZMTP 3 greetings and commands, and frames flagged
    // "more" or not sent whole. ZMTP 1.0 and 2.0 have no commands: what a
    // script meant as one is read as frames, and so is a second opening
    // (a ZMTP 1.0 identity frame).
    bool may_have_completed;
    bool wrote;
};

bool may_complete(Op op, Reader in, Protocol protocol)
{
    switch (op) {
    case OP_GREETING:
    case OP_COMMAND:
        return !peer_fuzzing::speaks_zmtp3(protocol);
    case OP_FRAME: {
        const std::uint8_t flags = in.u8();
        const std::uint32_t announced = in.u32();
        const std::uint32_t sent = in.u32();
        return (flags & 0x01) == 0 && sent >= announced && announced <= MOST_BYTES_PER_ACTION;
    }
    case OP_PARTS: {
        const std::uint32_t count = in.u16() % (MOST_PARTS + 1);
        in.u8();
        const std::uint8_t options = in.u8();
        return (options & LAST_PART_MORE) == 0 && (count > 0 || (options & WITHOUT_DELIMITER) != 0);
    }
    default:
        return true;
    }
}

class Run {
  public:
    ~Run() { finish(); }

    bool start()
    {
        if (Pelorin_init() != 0) {
            broken("Pelorin_init", -1);
        }
        // Where the REP socket's counter will start: libzmq's
        // generate_random() makes it of two rand() values.
        srand(SERVER_RAND_SEED);
        const auto low = static_cast<std::uint32_t>(rand());
        const auto high = static_cast<std::uint32_t>(rand());
        counter_start_ = high << 31 | low;
        srand(SERVER_RAND_SEED);
        // The port the last input's server gave up is free once its context
        // has gone; a moment more is allowed for a busy machine.
        for (int attempt = 0; attempt < 40 && server_id_ < 0; ++attempt) {
            server_id_ = Pelorin_server_create(server_port_text.c_str());
            if (server_id_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (server_id_ < 0) {
            std::fprintf(stderr, "no server on port %d: input skipped\n", server_port);
            return false;
        }
        void *socket = pelorin::server_slots[server_id_].socket.load();
        monitor_ = zmq_socket(pelorin::context_handle, ZMQ_PAIR);
        if (zmq_socket_monitor(socket, MONITOR_ENDPOINT, ZMQ_EVENT_ALL) != 0 ||
            zmq_connect(monitor_, MONITOR_ENDPOINT) != 0) {
            broken("the server's monitor", -1);
        }
        // The same socket's options, but for a share smaller than the
        // peers a script plays.
        const int share = LIMITED_SHARE;
        const std::string limited = "tcp://127.0.0.1:" + std::to_string(limited_port);
        if (zmq_setsockopt(socket, ZMQ_CONNECTIONS_SHARE, &share, sizeof share) != 0) {
            broken("the limited endpoint's share", -1);
        }
        bool bound = false;
        for (int attempt = 0; attempt < 40 && !bound; ++attempt) {
            bound = zmq_bind(socket, limited.c_str()) == 0;
            if (!bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (!bound) {
            std::fprintf(stderr, "no limited endpoint on port %d: input skipped\n", limited_port);
            return false;
        }
        return true;
    }

    // Answers what waits, then, when every connection that holds a place
    // has never completed a request and they fill the share, has a
    // well-behaved client ask: it must be served.
    void end_of_script() { check_lockout(); }

    void check_lockout()
    {
        settle(SETTLE_MOST_MS);
        answer_waiting();
        settle(SETTLE_MOST_MS);
        for (std::size_t i = peers_.size(); i-- > 0;) {
            if (!zmtp::drain(peers_[i].fd, 0)) {
                peers_.end_connection(i, zmtp::Ending::close);
            }
        }
        if (peers_.size() < static_cast<std::size_t>(LIMITED_SHARE)) {
            return;
        }
        for (const Peer &peer : peers_) {
            if (peer.may_have_completed) {
                return;
            }
        }
        ++reached[LIMIT_FULL];
        void *req = zmq_socket(client_context, ZMQ_REQ);
        const int linger = 0;
        const int reconnect_ms = 20;
        zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(req, ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof reconnect_ms);
        const std::string limited = "tcp://127.0.0.1:" + std::to_string(limited_port);
        if (zmq_connect(req, limited.c_str()) != 0 || zmq_send(req, "knock", 6, 0) != 6) {
            broken("the well-behaved client's request", -1);
        }
        const zmtp::Clock::time_point deadline =
            zmtp::Clock::now() + std::chrono::milliseconds(LOCKOUT_MS);
        bool served = false;
        while (!served && zmtp::ms_left(deadline) > 0) {
            answer_waiting();
            for (const Peer &peer : peers_) {
                zmtp::drain(peer.fd, 0);
            }
            zmq_pollitem_t item = {req, 0, ZMQ_POLLIN, 0};
            served = zmq_poll(&item, 1, 10) == 1;
        }
        zmq_close(req);
        if (!served) {
            std::fprintf(stderr,
                         "LOCKOUT: a well-behaved client was refused for %ld ms while %zu "
                         "connections that never completed a request held the places\n",
                         LOCKOUT_MS, peers_.size());
            std::abort();
        }
    }

    void own_action(std::uint8_t op, Reader &in)
    {
        switch (op) {
        case OP_CONNECT:
            connect(peer_fuzzing::read_protocol(in));
            break;
        case OP_AVAILABLE:
            available();
            break;
        case OP_GET:
            get(in.u16());
            break;
        case OP_RESPOND:
            respond(in.bytes(in.u8()));
            break;
        case OP_SETTLE:
            settle(in.u8() % (SETTLE_MOST_MS + 1));
            break;
        default:
            break;
        }
    }

    void peer_action(Op op, Reader &in)
    {
        peer_fuzzing::play_peer_action(
            op, in, peers_, WRITE_MS, counter_start_,
            [](Peer &peer, Op write, const Reader &operands) {
                peer.may_have_completed =
                    peer.may_have_completed ||
                    (write == OP_OPENING ? peer.wrote
                                         : may_complete(write, operands, peer.protocol));
                peer.wrote = true;
            },
            // As a well-behaved peer, no message before the server's READY.
            [](int fd) { zmtp::await_handshake(fd, HANDSHAKE_MS); });
    }

  private:
    void connect(Protocol protocol)
    {
        peers_.make_room(MOST_PEERS);
        const int fd = zmtp::connect_loopback(limited_port, CONNECT_MS);
        if (fd >= 0) {
            peers_.add({{fd, protocol}, false, false});
            ++reached[CONNECTIONS];
        }
    }

    void answer_waiting()
    {
        // A request the script read and left unanswered keeps the socket
        // from reading the next.
        if (owes_response_) {
            respond("answered");
        }
        for (int answered = 0; answered < MOST_ANSWERED; ++answered) {
            available();
            if (!announced_) {
                return;
            }
            get(4095);
            respond("answered");
        }
    }

    void available()
    {
        const int result = Pelorin_server_request_available(server_id_);
        if (result != 0 && result != 1) {
            broken("request_available is 0 or 1", result);
        }
        announced_ = result == 1;
        reached[AVAILABLE] += announced_ ? 1 : 0;
    }

    // A get only where the last test said a request is waiting: otherwise
    // the call would wait for one, and nothing in this thread could send it.
    void get(std::uint16_t size_operand)
    {
        if (!announced_) {
            available();
            if (!announced_) {
                return;
            }
        }
        announced_ = false;
        const std::int32_t size = size_operand % 4096 + 1;
        // Exactly the size given, so that a write past it is ASan's to see.
        std::vector<char> buffer(static_cast<std::size_t>(size));
        const std::int32_t result = Pelorin_server_get_request(server_id_, buffer.data(), size, 0);
        if (result == -1) {
            if (Pelorin_errno() != -61) {
                broken("a failed get_request reports -61", result);
            }
            ++reached[REQUESTS_REFUSED];
            return;
        }
        if (result < 0 || result > size - 1 || buffer[static_cast<std::size_t>(result)] != '\0' ||
            Pelorin_errno() != 0) {
            broken("get_request stores at most size - 1 bytes and a NUL", result);
        }
        ++reached[REQUESTS_READ];
        owes_response_ = true;
    }

    void respond(const Bytes &text)
    {
        const std::string response = text.c_str();  // up to its first NUL
        const std::int32_t result = Pelorin_server_send_response(server_id_, response.c_str());
        if (result == -1 ? Pelorin_errno() != -62
                         : result != static_cast<std::int32_t>(response.size() + 1)) {
            broken("send_response sends the text and its NUL, or fails with -62", result);
        }
        reached[RESPONSES_SENT] += result > 0 ? 1 : 0;
        owes_response_ = false;
    }

    // Waits until the server's socket has reported nothing for QUIET_MS
    // (at most most_ms), reading what the peers were sent meanwhile. The
    // events come from libzmq's I/O thread as it accepts, handshakes and
    // drops connections; the socket itself takes in their effects on the
    // next call.
    void settle(long most_ms)
    {
        const zmtp::Clock::time_point deadline =
            zmtp::Clock::now() + std::chrono::milliseconds(most_ms);
        for (;;) {
            for (const Peer &peer : peers_) {
                zmtp::drain(peer.fd, 0);
            }
            const long left = zmtp::ms_left(deadline);
            zmq_pollitem_t item = {monitor_, 0, ZMQ_POLLIN, 0};
            if (left == 0 || zmq_poll(&item, 1, left < QUIET_MS ? left : QUIET_MS) != 1) {
                return;
            }
            read_events();
        }
    }

    void read_events()
    {
        for (;;) {
            zmq_msg_t frame;
            zmq_msg_init(&frame);
            if (zmq_msg_recv(&frame, monitor_, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&frame);
                return;
            }
            std::uint16_t event = 0;
            std::uint32_t value = 0;
            if (zmq_msg_more(&frame) != 0 && zmq_msg_size(&frame) >= 6) {
                std::memcpy(&event, zmq_msg_data(&frame), sizeof event);
                std::memcpy(&value, static_cast<char *>(zmq_msg_data(&frame)) + 2, sizeof value);
                count_event(event);
                if (print_events) {
                    std::fprintf(stderr, "event 0x%x value 0x%x\n", event, value);
                }
            }
            zmq_msg_close(&frame);
        }
    }

    static void count_event(std::uint16_t event)
    {
        switch (event) {
        case ZMQ_EVENT_ACCEPTED:
            ++reached[ACCEPTED];
            break;
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            ++reached[HANDSHAKES];
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            ++reached[HANDSHAKES_FAILED];
            break;
        case ZMQ_EVENT_DISCONNECTED:
            ++reached[DISCONNECTS];
            break;
        default:
            break;
        }
    }

    void finish()
    {
        peers_.end_all();
        if (server_id_ >= 0 && Pelorin_server_destroy(server_id_) != 0) {
            broken("server_destroy", -1);
        }
        server_id_ = -1;
        if (monitor_ != nullptr) {
            const int linger = 0;
            zmq_setsockopt(monitor_, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(monitor_);
            monitor_ = nullptr;
        }
        if (Pelorin_deinit() != 0) {
            broken("Pelorin_deinit with nothing left", -1);
        }
    }

    peer_fuzzing::Connections<Peer> peers_;
    int server_id_ = -1;
    void *monitor_ = nullptr;
    bool announced_ = false;
    bool owes_response_ = false;
    std::uint32_t counter_start_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    server_port = zmtp::free_port();
    server_port_text = std::to_string(server_port);
    do {
        limited_port = zmtp::free_port();
    } while (limited_port == server_port);
    client_context = zmq_ctx_new();
    print_events = fuzz_run::flag("PELORIN_FUZZ_EVENTS");
    fuzz_run::print_reached_at_exit(reached_names, reached, REACHED_COUNT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    peer_fuzzing::play_input<Run>(data, size, SERVER_OP_COUNT);
    return 0;
}

// The clients under comparison, and the driver loops that time them: one
// sample per round trip, a count inside a time window, or a plain count.
// Each prints "done requests=N errors=E late=L rss_start_kib=R rss_end_kib=R".
#include "Pelorin.h"
#include "calls.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <zmq.h>

namespace bench {
namespace {

// The library's client in the shape that drive expects: open, round_trip, close. A round trip
// succeeds when the reply has exactly 19 bytes; its text is not compared.
class OurClient {
  public:
    bool open(const std::string &port)
    {
        if (Pelorin_init() == -1) {
            return false;
        }
        id_ = Pelorin_client_create();
        return id_ != -1 && Pelorin_client_connect(id_, "127.0.0.1", port.c_str()) == 0;
    }
    bool round_trip() { return our_request(id_, response_) == REPLY_BYTES; }
    // Lets the reset run send its own text and timeout on this same client.
    std::int32_t id() const { return id_; }
    void close()
    {
        Pelorin_client_destroy(id_);
        Pelorin_deinit();
    }

  private:
    std::int32_t id_ = -1;
    ReplyBuffer response_;
};

// One REQ socket in a context of its own. The flag fixes the call pattern for the client's
// lifetime: true for a blocking send and receive, false for the poll with a timeout.
class RawClient {
  public:
    explicit RawClient(bool blocking) : blocking_(blocking) {}
    bool open(const std::string &port)
    {
        context_ = zmq_ctx_new();
        socket_ = zmq_socket(context_, ZMQ_REQ);
        // Without linger, a request still queued at close is dropped, so zmq_ctx_destroy does not
        // wait for a peer that has gone.
        const int linger = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
        const std::string endpoint = "tcp://127.0.0.1:" + port;
        return zmq_connect(socket_, endpoint.c_str()) == 0;
    }
    bool round_trip()
    {
        const int count =
            blocking_ ? blocking_request(socket_, response_) : pattern_request(socket_, response_);
        return count == REPLY_BYTES;
    }
    void *socket() const { return socket_; }
    void close()
    {
        // The socket has to go first: zmq_ctx_destroy blocks while the context still has an open
        // socket.
        zmq_close(socket_);
        zmq_ctx_destroy(context_);
    }

  private:
    bool blocking_;
    void *context_ = nullptr;
    void *socket_ = nullptr;
    ReplyBuffer response_;
};

// The same exchange on a plain TCP socket, as a floor to compare against. There is no length
// prefix, so the client relies on the reply's fixed size.
class TcpClient {
  public:
    bool open(const std::string &port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
               set_no_delay(fd_);
    }
    bool round_trip()
    {
        // The 9 bytes sent include the NUL of the text. The 19th byte received must be the reply's
        // own NUL, a cheap check that the stream is still aligned on whole replies.
        return write_full(fd_, REQUEST_TEXT, REQUEST_BYTES) &&
               read_full(fd_, response_, REPLY_BYTES) && response_[REPLY_BYTES - 1] == '\0';
    }
    void close() { ::close(fd_); }

  private:
    int fd_ = -1;
    char response_[REPLY_BYTES];
};

void sleep_until(std::int64_t deadline_ns)
{
    // Sleep most of the way, then spin, so that every client starts its
    // window within microseconds of the others.
    const std::int64_t spin_ns = 2000000;
    // The last 2 ms are left for spinning: with 5 ms to go it sleeps 3 and spins the rest. Under 2
    // ms the result is negative and the sleep is skipped.
    const std::int64_t left = deadline_ns - now_ns() - spin_ns;
    if (left > 0) {
        // nanosleep wants the nanosecond part below one second, so 1500000000 becomes 1 s and
        // 500000000 ns.
        timespec pause{static_cast<time_t>(left / 1000000000),
                       static_cast<long>(left % 1000000000)};
        // A stop signal cuts the sleep short, and the loop below then ends at once because the
        // flag is set.
        nanosleep(&pause, nullptr);
    }
    while (now_ns() < deadline_ns && stop_requested == 0) {
    }
}

// What one run reports. In count_until, requests holds successful round trips only; the other two
// loops count failed ones as well.
struct Tally {
    long long requests = 0;
    long long errors = 0;
    bool late = false;
};

// Times each round trip on its own, failed ones included. The samples stay in memory until the
// loop is over and are then written as one nanosecond figure per line, so that file output never
// falls inside a sample.
template <typename Client>
void record_samples(Client &client, long long count, const std::string &out, Tally &tally)
{
    std::vector<std::int64_t> samples;
    // Room for the whole run up front, so that the vector does not reallocate between requests.
    samples.reserve(static_cast<std::size_t>(count));
    for (long long i = 0; i < count && stop_requested == 0; ++i) {
        const std::int64_t start = now_ns();
        const bool ok = client.round_trip();
        samples.push_back(now_ns() - start);
        tally.errors += ok ? 0 : 1;
    }
    tally.requests = static_cast<long long>(samples.size());
    std::FILE *file = std::fopen(out.c_str(), "w");
    if (file == nullptr) {
        // Samples that cannot be written make the run a failure: drive returns 1 once errors is
        // above 0.
        ++tally.errors;
        return;
    }
    for (const std::int64_t sample : samples) {
        std::fprintf(file, "%lld\n", static_cast<long long>(sample));
    }
    std::fclose(file);
}

// Counts the replies that arrive before end_ns; the window is shared by all
// clients of a throughput run, so their counts add up.
template <typename Client>
void count_until(Client &client, std::int64_t end_ns, Tally &tally)
{
    while (stop_requested == 0) {
        const bool ok = client.round_trip();
        // The clock is read after the reply, so a round trip that crosses end_ns is dropped
        // altogether, as neither a request nor an error.
        if (now_ns() > end_ns) {
            break;
        }
        tally.requests += ok ? 1 : 0;
        tally.errors += ok ? 0 : 1;
    }
}

// Takes one client from connecting to the closing line: warm-up, the optional wait for start_ns,
// then one of three loops. end_ns takes precedence over out, and count has no effect when end_ns
// is given. Returns 0 only if no error was tallied, those of the warm-up included.
template <typename Client>
int drive(Client &client, const Options &options)
{
    if (!client.open(options.text("port"))) {
        std::fprintf(stderr, "client: cannot connect\n");
        return 1;
    }
    Tally tally;
    const long long warmup = options.number("warmup", 100);
    for (long long i = 0; i < warmup && stop_requested == 0; ++i) {
        tally.errors += client.round_trip() ? 0 : 1;
    }
    // Clients of one run start together at start_ns, once all are warm.
    if (options.has("start_ns")) {
        const std::int64_t start_ns = options.number("start_ns", 0);
        // Late means that the warm-up ran past the common start. The run still goes on, since
        // sleep_until returns at once, and the closing line shows late=1.
        tally.late = now_ns() > start_ns;
        sleep_until(start_ns);
    }
    // Read after the warm-up, so that the memory taken by connecting and by the first requests is
    // already in the starting figure.
    const long rss_start = resident_kib();
    const long long count = options.number("count", 1000);
    if (options.has("end_ns")) {
        count_until(client, options.number("end_ns", 0), tally);
    } else if (options.has("out")) {
        record_samples(client, count, options.text("out"), tally);
    } else {
        // requests is also the loop counter, so a failed round trip uses up a turn.
        for (; tally.requests < count && stop_requested == 0; ++tally.requests) {
            tally.errors += client.round_trip() ? 0 : 1;
        }
    }
    const long rss_end = resident_kib();
    client.close();
    std::printf("done requests=%lld errors=%lld late=%d rss_start_kib=%ld rss_end_kib=%ld\n",
                tally.requests, tally.errors, tally.late ? 1 : 0, rss_start, rss_end);
    std::fflush(stdout);
    return tally.errors == 0 ? 0 : 1;
}

}  // namespace

// Picks the client type for a kind. drive is a template, so each type gets its own copy of the
// loops and the timed path has no virtual call. An unknown kind returns 2, which tells it apart
// from the 1 of a failed run.
int run_client(const Options &options)
{
    const std::string kind = options.text("kind");
    if (kind == "ours") {
        OurClient client;
        return drive(client, options);
    }
    if (kind == "pattern" || kind == "req") {
        RawClient client(kind == "req");
        return drive(client, options);
    }
    if (kind == "tcp") {
        TcpClient client;
        return drive(client, options);
    }
    std::fprintf(stderr, "client: unknown kind %s\n", kind.c_str());
    return 2;
}

double microseconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1000.0;
}

// How long a raw socket's send and poll take when the reply is lost, on a
// connection that has just carried a request: the part of a lost reply's
// lateness that is libzmq's timer, not our rebuild.
std::int64_t raw_lost_reply_ns(const std::string &port, int timeout_ms)
{
    // Each measurement needs a new client, because a REQ socket whose reply was lost cannot simply
    // send again.
    RawClient raw(false);
    raw.open(port);
    raw.round_trip();
    const std::int64_t start = now_ns();
    // The 5 bytes are "drop" and its NUL. With no reply coming, the poll runs into its timeout,
    // and whatever the elapsed time holds beyond timeout_ms is the send and the lateness of the
    // timer.
    zmq_send(raw.socket(), "drop", 5, ZMQ_DONTWAIT);
    zmq_pollitem_t item = {raw.socket(), 0, ZMQ_POLLIN, 0};
    zmq_poll(&item, 1, timeout_ms);
    const std::int64_t elapsed = now_ns() - start;
    raw.close();
    return elapsed;
}

// The reset path against a server that forgets requests beginning with
// "drop": each round loses one reply, then times the two requests after it.
int run_reset_client(const Options &options)
{
    const std::string port = options.text("port");
    const long long rounds = options.number("rounds", 10);
    const int timeout_ms = static_cast<int>(options.number("timeout_ms", 100));
    OurClient client;
    if (!client.open(port)) {
        std::fprintf(stderr, "reset: cannot connect\n");
        return 1;
    }
    std::FILE *file = std::fopen(options.text("out").c_str(), "w");
    if (file == nullptr) {
        return 1;
    }
    std::fprintf(file, "round,lost_reply_us,past_timeout_us,first_after_reset_us,"
                       "second_after_reset_us,raw_poll_past_timeout_us\n");
    long long errors = 0;
    // Twenty ordinary round trips first, so that round 0 loses its reply on a connection already
    // in use.
    for (int i = 0; i < 20; ++i) {
        errors += client.round_trip() ? 0 : 1;
    }
    const double timeout_us = static_cast<double>(timeout_ms) * 1000.0;
    ReplyBuffer response;
    for (long long round = 0; round < rounds && stop_requested == 0; ++round) {
        const std::int64_t t0 = now_ns();
        const std::int32_t lost =
            Pelorin_client_request(client.id(), "drop", response, sizeof response, timeout_ms);
        const std::int64_t t1 = now_ns();
        // Here failure is the wanted outcome: the request must return -1 and leave -41 in
        // Pelorin_errno. A reply, or another code, counts as an error.
        errors += (lost == -1 && Pelorin_errno() == -41) ? 0 : 1;
        // The two round trips are timed apart, so that a cost left over from the reset shows as a
        // difference between the first and the second.
        errors += client.round_trip() ? 0 : 1;
        const std::int64_t t2 = now_ns();
        errors += client.round_trip() ? 0 : 1;
        const std::int64_t t3 = now_ns();
        const std::int64_t raw_ns = raw_lost_reply_ns(port, timeout_ms);
        const double lost_us = microseconds(t1 - t0);
        // With a timeout of 100 ms, a lost request that took 100350 us gives 350.0 in
        // past_timeout_us. The raw figure has the same timeout taken off, so the two can be
        // compared directly.
        std::fprintf(file, "%lld,%.1f,%.1f,%.1f,%.1f,%.1f\n", round, lost_us, lost_us - timeout_us,
                     microseconds(t2 - t1), microseconds(t3 - t2),
                     microseconds(raw_ns) - timeout_us);
    }
    std::fclose(file);
    client.close();
    // Lateness and memory are not measured in this run; the zeros keep the line in the form that
    // drive prints.
    std::printf("done requests=%lld errors=%lld late=0 rss_start_kib=0 rss_end_kib=0\n", rounds * 3,
                errors);
    return errors == 0 ? 0 : 1;
}

}  // namespace bench

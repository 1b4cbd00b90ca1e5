// What the benchmark peers share: the echo exchange of the console programs,
// a clock, a stop flag, key=value options and a look at resident memory.
#ifndef PELORIN_BENCH_PEER_H
#define PELORIN_BENCH_PEER_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace bench {

// The exchange of PelorinClient and PelorinServer: "client 0" travels as 9
// bytes, "HELLO client 0 !!!" as 19, both with their NUL.
constexpr const char *REQUEST_TEXT = "client 0";
constexpr int REQUEST_BYTES = 9;
constexpr int REPLY_BYTES = 19;
// PelorinServer's buffers, and PelorinClient's response buffer and timeout.
constexpr int REQUEST_BUFFER_SIZE = 100;
constexpr int RESPONSE_BUFFER_SIZE = 200;
constexpr int CLIENT_RESPONSE_SIZE = 50;
constexpr int CLIENT_TIMEOUT_MS = 1500;

std::int64_t now_ns();

// "HELLO " + request + " !!!", the way the echo server frames its reply.
void build_response(char (&response)[RESPONSE_BUFFER_SIZE], const char *request);

// Set by SIGTERM and SIGINT. The handlers are installed without SA_RESTART,
// so a peer blocked in zmq_recv, accept or read gets EINTR and can stop.
extern volatile std::sig_atomic_t stop_requested;
void install_stop_handlers();

// Whole-buffer reads and writes on a blocking TCP socket; false on EOF or
// error, so that a peer that went away ends the exchange.
bool read_full(int fd, void *buffer, std::size_t size);
bool write_full(int fd, const void *buffer, std::size_t size);
// Turns off Nagle's algorithm, or else a 9-byte request waits for an ACK.
bool set_no_delay(int fd);

// Resident set of this process in KiB, from /proc/self/statm; -1 if unknown.
long resident_kib();

// Arguments of the form key=value.
class Options {
  public:
    Options(int argc, char **argv, int first);
    std::string text(const std::string &key, const std::string &fallback = "") const;
    long long number(const std::string &key, long long fallback) const;
    bool has(const std::string &key) const { return values_.count(key) != 0; }

  private:
    std::map<std::string, std::string> values_;
};

int run_server(const Options &options);
int run_client(const Options &options);
int run_reset_client(const Options &options);

}  // namespace bench

#endif

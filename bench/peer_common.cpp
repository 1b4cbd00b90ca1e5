/*
 * Gives the benchmark peers their clock, reply framing, stop flag, socket transfers, memory
 * reading and options. After install_stop_handlers has run, SIGTERM or SIGINT only sets
 * stop_requested, and loops elsewhere have to look at it to end. Apart from that flag the
 * functions share no state.
 */
#include "peer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

volatile std::sig_atomic_t stop_requested = 0;

std::int64_t now_ns()
{
    // A steady clock does not jump when the system time is set. On Linux its readings also agree
    // between processes, which a start_ns shared by several clients depends on.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void build_response(char (&response)[RESPONSE_BUFFER_SIZE], const char *request)
{
    // For "client 0" this writes 6 + 8 + 4 = 18 characters and a NUL, the 19 of REPLY_BYTES. A
    // longer request is cut to fit the buffer.
    std::snprintf(response, sizeof response, "HELLO %s !!!", request);
}

namespace {

void on_stop_signal(int)
{
    // Setting a sig_atomic_t is about all a signal handler may portably do, so the real stopping
    // is left to the loops.
    stop_requested = 1;
}

}  // namespace

void install_stop_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool read_full(int fd, void *buffer, std::size_t size)
{
    char *at = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        // 0 is the end of the stream and -1 an error, EINTR from a stop signal included. Bytes
        // already read stay in the buffer, but the caller is not told how many.
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_full(int fd, const void *buffer, std::size_t size)
{
    const char *at = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t put = write(fd, at, size);
        if (put <= 0) {
            return false;
        }
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool set_no_delay(int fd)
{
    const int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

long resident_kib()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    long pages_total = 0;
    long pages_resident = -1;
    if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) {
        pages_resident = -1;
    }
    std::fclose(statm);
    // statm counts in pages: 2500 pages of 4096 bytes are 2500 * 4 = 10000 KiB.
    return pages_resident < 0 ? -1 : pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Options::Options(int argc, char **argv, int first)
{
    for (int i = first; i < argc; ++i) {
        const char *equals = std::strchr(argv[i], '=');
        if (equals != nullptr) {
            // The split is at the first equals sign, so out=a=b gives the key out and the value
            // a=b. An argument without one is skipped, and a repeated key keeps its last value.
            values_[std::string(const_cast<const char *>(argv[i]), equals)] = equals + 1;
        }
    }
}

std::string Options::text(const std::string &key, const std::string &fallback) const
{
    const auto found = values_.find(key);
    return found == values_.end() ? fallback : found->second;
}

long long Options::number(const std::string &key, long long fallback) const
{
    const auto found = values_.find(key);
    // The fallback stands in only for a missing key; a value that does not start with a number
    // makes std::stoll throw.
    return found == values_.end() ? fallback : std::stoll(found->second);
}

}  // namespace bench

// The wire steps that client and server operations share.
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <zmq.h>

namespace pelorin {

namespace {

// Reads and drops the parts that follow a message's first one. The parts of
// a message arrive together, so this never waits.
void drop_remaining_parts(void *socket)
{
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        const int rc = zmq_msg_recv(&part, socket, ZMQ_DONTWAIT);
        const bool more = rc != -1 && zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
        if (!more) {
            return;
        }
    }
}

}  // namespace

long ms_until(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

bool fits(const char *text, std::size_t size)
{
    // Bounded scan: a text without a NUL in reach is never walked past size.
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == '\0') {
            return true;
        }
    }
    return false;
}

bool valid_port(const char *port)
{
    unsigned long value = 0;
    for (const char *digit = port; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || value > 65535) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*digit - '0');
    }
    return value >= 1 && value <= 65535;
}

void build_connect_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *host,
                            const char *port)
{
    std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%s", host, port);
}

void build_bind_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *port)
{
    std::snprintf(endpoint, sizeof endpoint, "tcp://*:%s", port);
}

void *make_socket(int kind)
{
    void *socket = zmq_socket(context_handle, kind);
    if (socket == nullptr) {
        return nullptr;
    }
    // Linger 0: closing a socket drops what it has not sent instead of
    // holding the close (and later the context's destruction) for a peer.
    const int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger) == -1) {
        zmq_close(socket);
        return nullptr;
    }
    return socket;
}

int send_text(void *socket, const char *text, int flags)
{
    // The NUL travels with the text, so a peer can use the bytes as a
    // C string as they arrive.
    return zmq_send(socket, text, std::strlen(text) + 1, flags);
}

int receive_into(void *socket, char *buffer, std::int32_t size, int flags)
{
    zmq_msg_t message;
    zmq_msg_init(&message);
    const int count = zmq_msg_recv(&message, socket, flags);
    if (count == -1) {
        const int error = zmq_errno();
        zmq_msg_close(&message);
        errno = error;
        return -1;
    }
    // A REQ socket takes no new request, and a REP socket no response,
    // while parts of the last message are still unread.
    const bool more = zmq_msg_more(&message) != 0;
    // Store what fits and report what was stored, so the NUL and any read
    // of count bytes stay inside the caller's buffer.
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    const std::size_t stored = std::min(static_cast<std::size_t>(count), room);
    std::memcpy(buffer, zmq_msg_data(&message), stored);
    zmq_msg_close(&message);
    if (more) {
        drop_remaining_parts(socket);
    }
    buffer[stored] = '\0';
    return static_cast<int>(stored);
}

int test_readable(void *socket, long timeout_ms)
{
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) == -1) {
        // A signal of the host's that interrupted the wait is no failure.
        return zmq_errno() == EINTR ? POLL_INTERRUPTED : -1;
    }
    return (item.revents & ZMQ_POLLIN) != 0 ? 1 : 0;
}

Received receive_within(SlotUse &use, void *socket, char *buffer, std::int32_t size,
                        long timeout_ms)
{
    // The clock is read only once the first slice brought no message, so
    // a reply that is there at once costs no clock reads.
    bool limited = timeout_ms >= 0;
    long remaining = timeout_ms;
    bool clock_started = false;
    Clock::time_point deadline;
    for (;;) {
        const long slice = (!limited || remaining > WAIT_SLICE_MS) ? WAIT_SLICE_MS : remaining;
        const int readable = test_readable(socket, slice);
        if (readable == -1) {
            return {Wait::poll_failed, -1};
        }
        if (readable == 1) {
            // Without waiting: a REQ or REP socket says it is readable for a
            // message that it then drops as malformed, and a waiting
            // receive would block until some other message came.
            const int count = receive_into(socket, buffer, size, ZMQ_DONTWAIT);
            if (count >= 0) {
                return {Wait::received, count};
            }
            if (zmq_errno() != EAGAIN) {
                return {Wait::receive_failed, -1};
            }
        }
        if (use.destroyers.load() > 0) {
            return {Wait::gave_way, -1};
        }
        if (!limited) {
            continue;
        }
        if (!clock_started) {
            // A poll that found nothing waited its slice, less up to a
            // millisecond that libzmq's own clock may round away; one that
            // a signal interrupted may have waited no time at all.
            const long spent = readable == 0 && slice > 0 ? slice - 1 : 0;
            deadline = Clock::now() + std::chrono::milliseconds(remaining - spent);
            clock_started = true;
        }
        remaining = ms_until(deadline);
        if (remaining == 0) {
            return {Wait::timed_out, -1};
        }
    }
}

}  // namespace pelorin

// The wire steps that client and server operations share: endpoint texts,
// sockets, and one-part messages that carry a text and its NUL.
// Internal: nothing here is exported.
#ifndef PELORIN_WIRE_H
#define PELORIN_WIRE_H

#include "state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pelorin {

// How long a waiting call sleeps before it looks whether a destroy of its
// slot is waiting; the longest a destroy waits for it.
constexpr long WAIT_SLICE_MS = 50;

using Clock = std::chrono::steady_clock;

// Whole milliseconds left until deadline, rounded up: a wait never ends
// before its deadline.
long ms_until(Clock::time_point deadline);

// True when text and its NUL fit in size bytes (text must be non-null).
bool fits(const char *text, std::size_t size);
// True when port is a TCP port number in decimal: digits only, 1 to 65535.
// libzmq reads a port with atoi and keeps the low 16 bits, so "99999" would
// quietly mean port 34463 and "5555x" port 5555.
bool valid_port(const char *port);
// "tcp://" + host + ":" + port, bounded to ENDPOINT_BUFFER_SIZE.
void build_connect_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *host,
                            const char *port);
// "tcp://*:" + port, bounded to ENDPOINT_BUFFER_SIZE.
void build_bind_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *port);

// A socket of kind in the context with linger 0, or null; a socket whose
// option could not be set is closed before null is returned. The caller
// holds table_lock and has made sure a context exists.
void *make_socket(int kind);
// Sends text and its NUL as one message; the byte count sent or -1.
int send_text(void *socket, const char *text, int flags);
// Receives one message into buffer (size >= 1) with a NUL behind what was
// stored; the byte count stored or -1 (errno as libzmq set it). A longer
// message is cut to size - 1. Further parts of a multi-part message are
// read and dropped, so the socket is ready for its next send or receive.
int receive_into(void *socket, char *buffer, std::int32_t size, int flags);
// 1 when a message can be received within timeout_ms, 0 if not, -1 when
// the poll fails, POLL_INTERRUPTED when a signal ended the wait early (no
// failure: nothing is known yet).
constexpr int POLL_INTERRUPTED = -2;
int test_readable(void *socket, long timeout_ms);

enum class Wait { received, timed_out, poll_failed, receive_failed, gave_way };
struct Received {
    Wait how;
    int count;
};
// Waits up to timeout_ms (negative: no limit) for a message and receives
// it into buffer as receive_into does. Waits in slices, and gives way
// (without receiving) once another thread wants to destroy the slot. A
// message that the socket drops as malformed does not end the wait.
Received receive_within(SlotUse &use, void *socket, char *buffer, std::int32_t size,
                        long timeout_ms);

}  // namespace pelorin

#endif

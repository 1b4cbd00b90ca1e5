// The wire steps that client and server operations share: endpoint texts,
// sockets, and one-part messages that carry a text and its NUL.
#include "state.h"

#include <cstdio>
#include <cstring>
#include <zmq.h>

namespace pelorin {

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

int receive_into(void *socket, char *buffer, std::int32_t size)
{
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    int count = zmq_recv(socket, buffer, room, 0);
    if (count == -1) {
        return -1;
    }
    // zmq_recv reports the whole message length even when it stored less;
    // report what was stored, so the NUL and any read of count bytes stay
    // inside the caller's buffer.
    if (static_cast<std::size_t>(count) > room) {
        count = static_cast<int>(room);
    }
    buffer[count] = '\0';
    return count;
}

int test_readable(void *socket, long timeout_ms)
{
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, timeout_ms) == -1) {
        return -1;
    }
    return (item.revents & ZMQ_POLLIN) != 0 ? 1 : 0;
}

}  // namespace pelorin

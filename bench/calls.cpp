/*
 * Carries out one request or one served request per call, either through the library or directly
 * on a ZeroMQ socket. Both raw request functions send the text with its NUL and read the answer
 * through receive_text; one polls with a timeout in between, the other blocks until something
 * arrives. Both serving functions frame the answer with build_response, so the two variants do the
 * same work around their socket calls.
 */
#include "calls.h"

#include "Pelorin.h"

#include <cstring>
#include <zmq.h>

namespace bench {
namespace {

// Receives into a buffer of size bytes with a NUL behind what was stored, the
// way the library does.
template <std::size_t N>
int receive_text(void *socket, char (&buffer)[N])
{
    int count = zmq_recv(socket, buffer, N - 1, 0);
    if (count == -1) {
        return -1;
    }
    // zmq_recv returns the full length of a message even when it stored only part of it. With a
    // 50-byte buffer, an 80-byte message returns 80, which is brought down to 49 so that the NUL
    // lands on the last byte.
    if (count > static_cast<int>(N) - 1) {
        count = static_cast<int>(N) - 1;
    }
    buffer[count] = '\0';
    return count;
}

}  // namespace

__attribute__((noinline)) int our_request(std::int32_t client_id, ReplyBuffer &reply)
{
    return Pelorin_client_request(client_id, REQUEST_TEXT, reply, sizeof reply, CLIENT_TIMEOUT_MS);
}

__attribute__((noinline)) int pattern_request(void *socket, ReplyBuffer &reply)
{
    if (zmq_send(socket, REQUEST_TEXT, std::strlen(REQUEST_TEXT) + 1, ZMQ_DONTWAIT) == -1) {
        return -1;
    }
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, CLIENT_TIMEOUT_MS) == -1 || (item.revents & ZMQ_POLLIN) == 0) {
        return -1;
    }
    return receive_text(socket, reply);
}

__attribute__((noinline)) int blocking_request(void *socket, ReplyBuffer &reply)
{
    if (zmq_send(socket, REQUEST_TEXT, std::strlen(REQUEST_TEXT) + 1, 0) == -1) {
        return -1;
    }
    return receive_text(socket, reply);
}

__attribute__((noinline)) int serve_one_ours(std::int32_t server_id, RequestBuffer &request,
                                             ResponseBuffer &response)
{
    // Zero or less means that no request was taken, so no response may be sent.
    if (Pelorin_server_get_request(server_id, request, sizeof request, 0) <= 0) {
        return 0;
    }
    build_response(response, request);
    return Pelorin_server_send_response(server_id, response) > 0 ? 1 : 0;
}

__attribute__((noinline)) int serve_one_raw(void *socket, RequestBuffer &request,
                                            ResponseBuffer &response)
{
    if (receive_text(socket, request) <= 0) {
        return 0;
    }
    build_response(response, request);
    return zmq_send(socket, response, std::strlen(response) + 1, 0) > 0 ? 1 : 0;
}

bool raw_readable_now(void *socket)
{
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    return zmq_poll(&item, 1, 0) != -1 && (item.revents & ZMQ_POLLIN) != 0;
}

}  // namespace bench

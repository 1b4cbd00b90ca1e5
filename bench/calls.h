// The measured calls, ours and their equivalents written directly on libzmq,
// kept out of line so that a profiler can charge each request to one symbol
// and the in-process and two-process benchmarks run the very same code.
#ifndef PELORIN_BENCH_CALLS_H
#define PELORIN_BENCH_CALLS_H

#include "peer.h"

#include <cstdint>

namespace bench {

using RequestBuffer = char[REQUEST_BUFFER_SIZE];
using ResponseBuffer = char[RESPONSE_BUFFER_SIZE];
using ReplyBuffer = char[CLIENT_RESPONSE_SIZE];

// One request of PelorinClient: the reply's byte count or -1.
int our_request(std::int32_t client_id, ReplyBuffer &reply);
// Our client's call pattern on a raw REQ socket: a send that does not wait,
// one poll with the timeout, the receive.
int pattern_request(void *socket, ReplyBuffer &reply);
// A raw REQ socket's send and receive, both blocking.
int blocking_request(void *socket, ReplyBuffer &reply);

// Serves the request that is waiting, the way PelorinServer does: 1 when a
// response went out, else 0.
int serve_one_ours(std::int32_t server_id, RequestBuffer &request, ResponseBuffer &response);
// The same receive, framing and send on a raw REP socket; blocks until a
// request is there.
int serve_one_raw(void *socket, RequestBuffer &request, ResponseBuffer &response);
// zmq_poll of one socket with timeout 0: true when a message is waiting.
bool raw_readable_now(void *socket);

}  // namespace bench

#endif

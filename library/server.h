// Reply servers: the operations behind the server exports.
#ifndef PELORIN_SERVER_H
#define PELORIN_SERVER_H

#include "Pelorin.h"
#include "errors.h"

#include <cstdint>

namespace pelorin {

// The most a peer may send in one message to a server: larger messages
// make libzmq drop the connection instead of buffering them.
constexpr std::int64_t MAX_INBOUND_MESSAGE_SIZE = PELORIN_MAX_REQUEST_SIZE;

Outcome server_create(const char *port);
Outcome server_request_available(std::int32_t server_id);
Outcome server_get_request(std::int32_t server_id, char *request, std::int32_t request_size);
Outcome server_send_response(std::int32_t server_id, const char *response);
Outcome server_destroy(std::int32_t server_id);

}  // namespace pelorin

#endif

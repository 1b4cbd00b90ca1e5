// Reply servers: the operations behind the server exports.
#ifndef PELORIN_SERVER_H
#define PELORIN_SERVER_H

#include "Pelorin.h"
#include "errors.h"

#include <cstdint>

namespace pelorin {

Outcome server_create(const char *port);
Outcome server_request_available(std::int32_t server_id);
Outcome server_get_request(std::int32_t server_id, char *request, std::int32_t request_size);
Outcome server_send_response(std::int32_t server_id, const char *response);
Outcome server_destroy(std::int32_t server_id);

}  // namespace pelorin

#endif

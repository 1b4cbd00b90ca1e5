// Request clients: the operations behind the client exports.
#ifndef PELORIN_CLIENT_H
#define PELORIN_CLIENT_H

#include "errors.h"

#include <cstdint>

namespace pelorin {

Outcome client_create();
Outcome client_connect(std::int32_t client_id, const char *host, const char *port);
Outcome client_request(std::int32_t client_id, const char *request, char *response,
                       std::int32_t response_size, std::int32_t timeout_ms);
Outcome client_destroy(std::int32_t client_id);

}  // namespace pelorin

#endif

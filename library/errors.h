// Error codes, their texts, and the outcome every operation ends with.
// Internal: nothing here is exported.
#ifndef PELORIN_ERRORS_H
#define PELORIN_ERRORS_H

#include <cstdint>

namespace pelorin {

enum ErrorCode : std::int8_t {
    ERR_NONE = 0,
    ERR_CANT_CREATE_CONTEXT = -11,
    ERR_CONTEXT_NOT_EXISTS = -20,
    ERR_MAX_CLIENTS_REACHED = -21,
    ERR_CANT_CREATE_CLIENT = -22,
    ERR_CLIENT_NOT_EXISTS = -30,
    ERR_CANT_CREATE_CONNECTION = -31,
    ERR_CANT_SEND_REQUEST = -40,
    ERR_NO_RESPONSE_FROM_SERVER = -41,
    ERR_CANT_CREATE_SERVER = -50,
    ERR_MAX_SERVERS_REACHED = -51,
    ERR_CANT_BIND_SERVER = -52,
    ERR_SERVER_NOT_EXISTS = -60,
    ERR_CANT_PROCESS_REQUEST = -61,
    ERR_CANT_SEND_RESPONSE = -62,
    ERR_ACTIVE_CLIENTS = -70,
    ERR_ACTIVE_SERVERS = -71,
    ERR_CANT_DESTROY_CONTEXT = -72,
};

// What an operation hands back to its export: the result for the caller
// and the code to record for the calling thread, unless it leaves the code
// alone (the availability test).
struct Outcome {
    std::int32_t result;
    ErrorCode code;
    bool records_code;
};

// The one way to end an operation: `return fail(ERR_..., -1);`.
inline Outcome fail(ErrorCode code, std::int32_t result)
{
    return {result, code, true};
}
inline Outcome succeed(std::int32_t result)
{
    return {result, ERR_NONE, true};
}
inline Outcome leave_code(std::int32_t result)
{
    return {result, ERR_NONE, false};
}

// "NO ERROR" for 0 and for any value without a text.
const char *error_text(std::int8_t code);

}  // namespace pelorin

#endif

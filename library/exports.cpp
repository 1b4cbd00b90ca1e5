// The thirteen exports. Each one is a gate in front of an operation: it
// runs the operation, records the operation's code for the calling thread,
// and keeps anything thrown (a lock that cannot be taken) from crossing the
// C boundary.
#include "Pelorin.h"

#include "client.h"
#include "errors.h"
#include "platform.h"
#include "server.h"
#include "state.h"

using namespace pelorin;

namespace {

// Carries most of the C calls to their operations and turns each Outcome into a plain integer plus
// a code stored for the calling thread. A success stores ERR_NONE and so clears an earlier
// failure. The two calls that read the code stay outside the gate, so reading it does not change
// it.
template <typename Operation>
std::int32_t gate(Outcome on_exception, Operation operation) noexcept
{
    // Stays in force when the operation throws, because the assignment below then never happens.
    // Each export picks the result and code its caller sees in that case.
    Outcome outcome = on_exception;
    try {
        outcome = operation();
    } catch (...) {
    }
    if (outcome.records_code) {
        set_thread_error_code(outcome.code);
    }
    return outcome.result;
}

}  // namespace

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_init(void)
{
    return gate(fail(ERR_CANT_CREATE_CONTEXT, -1), [] { return init(); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_deinit(void)
{
    return gate(fail(ERR_CANT_DESTROY_CONTEXT, -1), [] { return deinit(); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_errno(void)
{
    // The code is widened from eight bits with its sign kept, so -41 arrives as -41. It belongs to
    // the calling thread: a failure on another thread does not show here.
    return thread_error_code();
}

extern "C" PELORIN_API const char *PELORIN_CALL Pelorin_errdesc(void)
{
    return error_text(thread_error_code());
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_create(void)
{
    return gate(fail(ERR_CANT_CREATE_CLIENT, -1), [] { return client_create(); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_connect(std::int32_t client_id,
                                                                        const char *host,
                                                                        const char *port)
{
    // Capturing by reference is sound because the gate runs the lambda before this call returns.
    return gate(fail(ERR_CANT_CREATE_CONNECTION, -1),
                [&] { return client_connect(client_id, host, port); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_request(std::int32_t client_id,
                                                                        const char *request,
                                                                        char *response,
                                                                        std::int32_t response_size,
                                                                        std::int32_t timeout_ms)
{
    // A throw reads as a request that could not be sent: result -1, code -40.
    return gate(fail(ERR_CANT_SEND_REQUEST, -1), [&] {
        return client_request(client_id, request, response, response_size, timeout_ms);
    });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_client_destroy(std::int32_t client_id)
{
    return gate(fail(ERR_CLIENT_NOT_EXISTS, -1), [&] { return client_destroy(client_id); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_create(const char *port)
{
    return gate(fail(ERR_CANT_CREATE_SERVER, -1), [&] { return server_create(port); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL
Pelorin_server_request_available(std::int32_t server_id)
{
    // The fallback is 0 without a code, so a throw looks like a poll that found nothing. An
    // unknown server also gives 0 but records -60, which is how a caller tells the two apart.
    return gate(leave_code(0), [&] { return server_request_available(server_id); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_get_request(
    std::int32_t server_id, char *request, std::int32_t request_size, std::int32_t /*reserved*/)
{
    // The last parameter is ignored, so it sets no time limit: with no request waiting, the
    // operation can block until one arrives or the server is destroyed.
    return gate(fail(ERR_CANT_PROCESS_REQUEST, -1),
                [&] { return server_get_request(server_id, request, request_size); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL
Pelorin_server_send_response(std::int32_t server_id, const char *response)
{
    return gate(fail(ERR_CANT_SEND_RESPONSE, -1),
                [&] { return server_send_response(server_id, response); });
}

extern "C" PELORIN_API std::int32_t PELORIN_CALL Pelorin_server_destroy(std::int32_t server_id)
{
    return gate(fail(ERR_SERVER_NOT_EXISTS, -1), [&] { return server_destroy(server_id); });
}

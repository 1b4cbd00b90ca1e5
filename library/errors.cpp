// The one table of error texts.
#include "errors.h"

namespace pelorin {

namespace {

// Turns an error code into a fixed text by walking a constant table from the top; the first row
// with that code wins. The texts are string literals, so the returned pointer needs no freeing and
// does not change when a later call fails.
struct ErrorText {
    std::int8_t code;
    const char *text;
};

constexpr ErrorText error_texts[] = {
    {ERR_CANT_CREATE_CONTEXT, "CANT CREATE CONTEXT"},
    {ERR_CONTEXT_NOT_EXISTS, "CONTEXT NOT EXISTS"},
    {ERR_MAX_CLIENTS_REACHED, "MAX CLIENTS REACHED"},
    {ERR_CANT_CREATE_CLIENT, "CANT CREATE CLIENT"},
    {ERR_CLIENT_NOT_EXISTS, "CLIENT NOT EXISTS"},
    {ERR_CANT_CREATE_CONNECTION, "CANT CREATE CONNECTION"},
    {ERR_CANT_SEND_REQUEST, "CANT SEND REQUEST"},
    {ERR_NO_RESPONSE_FROM_SERVER, "NO RESPONSE FROM SERVER"},
    {ERR_CANT_CREATE_SERVER, "CANT CREATE SERVER"},
    {ERR_MAX_SERVERS_REACHED, "MAX SERVERS REACHED"},
    {ERR_CANT_BIND_SERVER, "CANT BIND SERVER"},
    {ERR_SERVER_NOT_EXISTS, "SERVER NOT EXISTS"},
    {ERR_CANT_PROCESS_REQUEST, "CANT PROCESS REQUEST"},
    {ERR_CANT_SEND_RESPONSE, "CANT SEND RESPONSE"},
    {ERR_ACTIVE_CLIENTS, "THERE ARE ACTIVE CLIENTS"},
    {ERR_ACTIVE_SERVERS, "THERE ARE ACTIVE SERVERS"},
    {ERR_CANT_DESTROY_CONTEXT, "CANT DESTROY CONTEXT"},
};

}  // namespace

const char *error_text(std::int8_t code)
{
    for (const ErrorText &row : error_texts) {
        if (row.code == code) {
            return row.text;
        }
    }
    // ERR_NONE has no row, so 0 ends here. So would a code added to the enum without a row here:
    // its failure would read as no error.
    return "NO ERROR";
}

}  // namespace pelorin

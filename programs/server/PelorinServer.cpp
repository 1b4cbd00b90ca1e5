// PelorinServer: an echo server on port 5555 for trying the library from a
// console. It answers every request with "HELLO " + request + " !!!" and
// stops when a key is pressed (on POSIX also on SIGINT or SIGTERM).
#include "Pelorin.h"
#include "console.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char SERVER_PORT[] = "5555";
constexpr int REQUEST_BUFFER_SIZE = 100;
constexpr int RESPONSE_BUFFER_SIZE = 200;

int failure_exit()
{
    std::printf("Error: %s \n", Pelorin_errdesc());
    return -1;
}

// An empty request is answered as well: a reply socket that owes a
// response takes no further request, so leaving one unanswered would shut
// out every later client. Failures here only cost this one request.
void serve_request(std::int32_t server_id)
{
    char request[REQUEST_BUFFER_SIZE];
    if (Pelorin_server_get_request(server_id, request, sizeof request, 0) < 0) {
        return;
    }
    std::printf("Request: %s \n", request);
    // A request holds at most 99 characters, so the response always fits.
    char response[RESPONSE_BUFFER_SIZE];
    std::snprintf(response, sizeof response, "HELLO %s !!!", request);
    Pelorin_server_send_response(server_id, response);
}

// Spins without sleeping: both tests return at once, and a request is
// answered as soon as it arrives. A request test that finds nothing hands
// the rest of the time slice to any thread that is ready, libzmq's I/O
// thread among them, so the loop never holds up the traffic it waits for.
void serve_until_key(std::int32_t server_id)
{
    for (;;) {
        if (Pelorin_server_request_available(server_id) == 1) {
            serve_request(server_id);
        }
        if (console::key_pressed()) {
            return;
        }
    }
}

}  // namespace

int main()
{
    // Every print shows at once, also a status line still waiting for its end.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    console::open(console::StopRequest::counts_as_key, console::InputEnd::means_no_key);

    std::printf("--- Pelorin Server ---\n");
    std::printf("Pelorin init...");
    if (Pelorin_init() == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    std::printf("Pelorin creating server...");
    const std::int32_t server_id = Pelorin_server_create(SERVER_PORT);
    if (server_id == -1) {
        return failure_exit();
    }
    std::printf("OK - Server ID: %d \n", server_id);
    std::printf("Waiting client requests...\n\n");

    serve_until_key(server_id);
    console::read_key();

    std::printf("Pelorin destroy server...");
    if (Pelorin_server_destroy(server_id) == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    std::printf("Pelorin deinit...");
    if (Pelorin_deinit() == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    return 0;
}

// PelorinClient: sends ten requests to the echo server on port 5555 of this
// machine, prints each reply or error and the total time, and waits for a
// key before it ends.
#include "Pelorin.h"
#include "console.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char SERVER_HOST[] = "localhost";
constexpr char SERVER_PORT[] = "5555";
constexpr int REQUEST_COUNT = 10;
constexpr int REQUEST_BUFFER_SIZE = 39;
constexpr int RESPONSE_BUFFER_SIZE = 50;
constexpr std::int32_t RESPONSE_TIMEOUT_MS = 1500;
constexpr std::uint32_t PAUSE_MS = 1000;

int failure_exit()
{
    std::printf("Error: %s \n", Pelorin_errdesc());
    return -1;
}

// A failed request is reported and the run goes on: after a lost reply the
// library has rebuilt the client, so the next request goes out normally.
void send_requests(std::int32_t client_id)
{
    char request[REQUEST_BUFFER_SIZE];
    char response[RESPONSE_BUFFER_SIZE];
    for (int remaining = REQUEST_COUNT; remaining > 0; --remaining) {
        std::snprintf(request, sizeof request, "client %d", client_id);
        std::printf("Sending: %s", request);
        if (Pelorin_client_request(client_id, request, response, sizeof response,
                                   RESPONSE_TIMEOUT_MS) < 0) {
            std::printf(" - Error: %s \n", Pelorin_errdesc());
        } else {
            std::printf(" - Response: %s\n", response);
        }
        console::sleep_ms(PAUSE_MS);
    }
}

}  // namespace

int main()
{
    // Every print shows at once: "Sending: ..." is visible while the
    // request waits for its reply.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    console::open(console::StopRequest::default_action, console::InputEnd::counts_as_key);

    std::printf("--- Pelorin Client ---\n");
    std::printf("Pelorin init...");
    if (Pelorin_init() == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    std::printf("Pelorin creating client...");
    const std::int32_t client_id = Pelorin_client_create();
    if (client_id == -1) {
        return failure_exit();
    }
    std::printf("OK - Client ID: %d \n", client_id);
    std::printf("Pelorin creating connection...");
    if (Pelorin_client_connect(client_id, SERVER_HOST, SERVER_PORT) == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    const std::uint32_t start_ms = console::tick_count_ms();
    std::printf("\n");

    send_requests(client_id);

    // The tick count wraps; the unsigned difference stays right across it.
    const auto total_ms = static_cast<std::int32_t>(console::tick_count_ms() - start_ms);
    std::printf("\n");
    std::printf("Total time of comms: %d ms\n\n", total_ms);
    std::printf("Pelorin destroy client...");
    if (Pelorin_client_destroy(client_id) == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    std::printf("Pelorin deinit...");
    if (Pelorin_deinit() == -1) {
        return failure_exit();
    }
    std::printf("OK \n");
    std::printf("Press any key... \n");
    // Nothing else runs now: a short sleep between tests keeps a waiting
    // client from holding a processor while its user looks at the results.
    while (!console::key_pressed()) {
        console::sleep_ms(10);
    }
    console::read_key();
    return 0;
}

// Process-wide state of the library and the steps every operation shares.
// Internal: nothing here is exported.
#ifndef PELORIN_STATE_H
#define PELORIN_STATE_H

#include <cstddef>
#include <cstdint>

namespace pelorin {

constexpr int MAX_CLIENTS = 10;
constexpr int MAX_SERVERS = 10;
constexpr std::size_t HOST_FIELD_SIZE = 15;
constexpr std::size_t PORT_FIELD_SIZE = 10;
constexpr std::size_t ENDPOINT_BUFFER_SIZE = 50;
// A server keeps no port field; its port only has to fit the bind endpoint.
constexpr std::size_t SERVER_PORT_MAX_LENGTH = 10;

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

// A slot is in use exactly when its socket is non-null. host and port
// outlive the socket: a client rebuilt after a lost reply reconnects to them.
struct ClientSlot {
    void *socket;
    char host[HOST_FIELD_SIZE];
    char port[PORT_FIELD_SIZE];
};

struct ServerSlot {
    void *socket;
};

extern void *context_handle;
extern ClientSlot client_slots[MAX_CLIENTS];
extern ServerSlot server_slots[MAX_SERVERS];
extern std::int8_t last_error;

// Records code as the outcome of the current call and returns result, so an
// operation can end with `return fail(ERR_..., -1)`.
std::int32_t fail(ErrorCode code, std::int32_t result);
std::int32_t succeed(std::int32_t result);

int count_active_clients();
int count_active_servers();
// Index of the lowest free slot, or -1 when all are in use.
int lowest_free_client_slot();
int lowest_free_server_slot();

const char *error_text(std::int8_t code);

// ---- Wire steps ----

// True when text and its NUL fit in size bytes (text must be non-null).
bool fits(const char *text, std::size_t size);
// True when port is a TCP port number in decimal: digits only, 1 to 65535.
// libzmq reads a port with atoi and keeps the low 16 bits, so "99999" would
// quietly mean port 34463 and "5555x" port 5555.
bool valid_port(const char *port);
// "tcp://" + host + ":" + port, bounded to ENDPOINT_BUFFER_SIZE.
void build_connect_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *host,
                            const char *port);
// "tcp://*:" + port, bounded to ENDPOINT_BUFFER_SIZE.
void build_bind_endpoint(char (&endpoint)[ENDPOINT_BUFFER_SIZE], const char *port);

// A socket of kind in the context with linger 0, or null; a socket whose
// option could not be set is closed before null is returned.
void *make_socket(int kind);
// Sends text and its NUL as one message; the byte count sent or -1.
int send_text(void *socket, const char *text, int flags);
// Receives one message into buffer (size >= 1) with a NUL behind what was
// stored; the byte count stored or -1. A longer message is cut to size - 1.
int receive_into(void *socket, char *buffer, std::int32_t size);
// 1 when a message can be received within timeout_ms, 0 if not, -1 when
// the poll fails.
int test_readable(void *socket, long timeout_ms);

}  // namespace pelorin

#endif

/*
 * Pelorin: short text requests and replies over ZeroMQ, behind thirteen
 * plain C functions.
 *
 * Every argument and result is a signed 32-bit integer or a pointer to 8-bit
 * characters. Clients and servers are named by slot numbers 0 to 9 (two
 * separate number spaces); all state lives in the library, and nothing it
 * returns needs freeing. Each call reports by its result and, except where
 * noted, sets the calling thread's error code that Pelorin_errno and
 * Pelorin_errdesc read (0 on success).
 *
 * Threads: any function may be called from any thread at any time. The
 * error code is kept per thread, as Win32's GetLastError is: a thread reads
 * the outcome of its own last call, and a thread that never made one reads
 * 0. Calls on the same client or server run one after the other; calls on
 * different ones do not wait for each other, so one client waiting for its
 * reply never holds up another client or a server. A lock per slot guards
 * its socket for the length of a call, and one short-held table lock
 * guards the context and which slots are in use. A call that waits (a
 * request for its reply, Pelorin_server_get_request for a request) gives
 * up within about 50 ms when another thread destroys that same client or
 * server: it then returns -1 with -30 or -60, and the destroy goes ahead.
 *
 * Unloading: from the first successful Pelorin_init on, the library stays
 * in memory until the process ends, whatever unloads it, so a host that
 * unloads it without Pelorin_deinit cannot crash; loading it again finds
 * the same context, clients and servers.
 *
 * Order of use: Pelorin_init; create and connect clients, create servers;
 * traffic; destroy every client and server; Pelorin_deinit.
 */
#ifndef PELORIN_H
#define PELORIN_H

#include <stdint.h>

/* PELORIN_VERSION, the version as text, and PELORIN_VERSION_MAJOR, _MINOR
 * and _PATCH, its numbers. */
#include "pelorin_version.h"

#if defined(_WIN32)
/* stdcall, exported under undecorated names by Pelorin.def. */
#define PELORIN_CALL __stdcall
#define PELORIN_API
#else
#define PELORIN_CALL
#define PELORIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The largest message a server takes from a peer, in bytes as they travel
 * (a text and its NUL), all of its parts together. A peer that sends more
 * is disconnected; other clients are not affected. */
#define PELORIN_MAX_REQUEST_SIZE 1048576

/* The largest reply a client takes, counted the same way. A server that
 * sends more is disconnected, and the request fails as when no reply comes
 * (-41, the client rebuilt). It is also what a server can make a client
 * hold at all (with libzmq inside: plus 64 KiB for the parts' bookkeeping),
 * however it sends: in parts, announced and never sent, or unasked. */
#define PELORIN_MAX_REPLY_SIZE 16777216

/* What peers can make the servers hold, for all ten servers of the process
 * together (in the Windows DLLs and a library built with libzmq inside):
 * - PELORIN_INBOUND_BUDGET bytes of requests: those announced and not yet
 *   arrived, the parts of unfinished ones and those waiting to be read,
 *   each part counted with its bookkeeping. A request that finds no room
 *   while other connections' unfinished requests hold it waits for it,
 *   reading nothing meanwhile, for ten times PELORIN_STALL_GIVE_WAY_MS at
 *   most; large ones get the room in the order they came to wait. While
 *   one waits, an unfinished request that brought in less than 16 KiB in
 *   the last PELORIN_STALL_GIVE_WAY_MS gives way: its peer is
 *   disconnected. A request that finds no room otherwise costs its peer
 *   the connection.
 * - A connection that holds more than PELORIN_CONNECTION_ALLOWANCE bytes
 *   may use only the first half of the budget, so a client sending a few
 *   KiB is served however much larger requests hold.
 * - PELORIN_MAX_CONNECTIONS connections.
 * One server's peers may take at most PELORIN_SERVER_INBOUND_BUDGET bytes
 * of the budget (connections over the allowance: half of that) and
 * PELORIN_SERVER_MAX_CONNECTIONS of the connections, so that peers that
 * fill one server's port leave the others room.
 * A connection over either limit takes the place of one of its server's
 * connections that gives way, and is closed as soon as it is accepted when
 * none may: first one that has never sent a whole request (an unfinished
 * handshake, a peer that only holds its place, or one whose requests all
 * lacked the empty delimiter a REQ puts first, which the server drops
 * unread) once silent for a tenth of PELORIN_IDLE_GIVE_WAY_MS, or that
 * is inside its first request and brought in less than 16 KiB in the last
 * PELORIN_STALL_GIVE_WAY_MS, the one silent longest first; only then one that was served: first one
 * inside a request that brings in as little, then one that has had every
 * request answered once silent for PELORIN_IDLE_GIVE_WAY_MS, the one
 * connected last first, so that the clients there longest keep their
 * connections. While one that has never sent a whole request is held,
 * no idle one that was served gives way. A connection with a request not
 * yet answered never gives way; one the server dropped unread is none. A
 * client that gave way connects again by itself; only a request it sends
 * just then is lost (-41, as when no reply comes). */
#define PELORIN_INBOUND_BUDGET 33554432
#define PELORIN_CONNECTION_ALLOWANCE 8192
#define PELORIN_MAX_CONNECTIONS 1024
#define PELORIN_SERVER_INBOUND_BUDGET 16777216
#define PELORIN_SERVER_MAX_CONNECTIONS 512
#define PELORIN_IDLE_GIVE_WAY_MS 1000
#define PELORIN_STALL_GIVE_WAY_MS 500

/* What the servers' replies may hold until the kernel has taken their last
 * byte, for all ten servers of the process together (in the Windows DLLs
 * and a library built with libzmq inside): PELORIN_OUTBOUND_BUDGET bytes,
 * and PELORIN_CONNECTION_OUTBOUND_BUDGET for the replies of one
 * connection, each reply counted with its bookkeeping from the moment it
 * is sent. A connection that would then hold more than
 * PELORIN_CONNECTION_ALLOWANCE may use only the first half of the budget,
 * so a reply of a few KiB finds room however much peers that read nothing
 * hold. A peer that reads its replies holds nothing once they are in the
 * kernel, and a connection may hold one reply of PELORIN_MAX_REPLY_SIZE and
 * its bookkeeping: such a peer never meets its connection's bound (while
 * peers that read nothing hold the budget's first half, a reply over the
 * allowance to any peer may find no room). A reply past either
 * bound is dropped, silently, as one past the queue of
 * Pelorin_server_send_response's replies is: the call succeeds, and the
 * peer that left its replies unread gets none (its request meets -41).
 * Replies of 33 bytes or fewer travel inside the queue's slots and are not
 * counted. */
#define PELORIN_OUTBOUND_BUDGET 41943040
#define PELORIN_CONNECTION_OUTBOUND_BUDGET 16842752

/* Error codes, as Pelorin_errno returns them, with Pelorin_errdesc's texts:
 *    0 NO ERROR                   -50 CANT CREATE SERVER
 *  -11 CANT CREATE CONTEXT        -51 MAX SERVERS REACHED
 *  -20 CONTEXT NOT EXISTS         -52 CANT BIND SERVER (not reported)
 *  -21 MAX CLIENTS REACHED        -60 SERVER NOT EXISTS
 *  -22 CANT CREATE CLIENT         -61 CANT PROCESS REQUEST
 *  -30 CLIENT NOT EXISTS          -62 CANT SEND RESPONSE
 *  -31 CANT CREATE CONNECTION     -70 THERE ARE ACTIVE CLIENTS
 *  -40 CANT SEND REQUEST          -71 THERE ARE ACTIVE SERVERS
 *  -41 NO RESPONSE FROM SERVER    -72 CANT DESTROY CONTEXT
 */

/* ---- Lifecycle and errors ------------------------------------------- */

/* Creates the messaging context; 0 or -1 (-11). When a context already
 * exists, returns 0 and keeps every client and server. */
PELORIN_API int32_t PELORIN_CALL Pelorin_init(void);

/* Destroys the context; 0 or -1. Refuses while a client exists (-70), then
 * while a server exists (-71); -72 when there is no context or the
 * messaging library refuses to destroy it. */
PELORIN_API int32_t PELORIN_CALL Pelorin_deinit(void);

/* The error code of the calling thread's last call that sets it (0 or a
 * code above). Any time, also before Pelorin_init; changes nothing. */
PELORIN_API int32_t PELORIN_CALL Pelorin_errno(void);

/* The calling thread's error code as constant upper-case text, "NO ERROR"
 * for 0. The text lives as long as the library; changes nothing. */
PELORIN_API const char *PELORIN_CALL Pelorin_errdesc(void);

/* ---- Request clients ------------------------------------------------- */

/* Makes a client in the lowest free slot; its id (0-9) or -1:
 * -20 no context, -21 all ten in use, -22 the socket could not be made. */
PELORIN_API int32_t PELORIN_CALL Pelorin_client_create(void);

/* Connects the client to tcp://host:port and remembers host and port; 0 or
 * -1: -30 no such client, -31 host NULL or over 14 characters, port NULL or
 * over 9 characters, or the address refused. Does not wait for the server:
 * connecting to a port where nothing listens yet succeeds. Nor for a host
 * name: its lookup starts on a thread of its own and the requests wait for
 * it; a host that is an address goes to the messaging library at once. */
PELORIN_API int32_t PELORIN_CALL Pelorin_client_connect(int32_t client_id, const char *host,
                                                        const char *port);

/* Sends request (with its NUL) and waits up to timeout_ms for the reply
 * (0: no wait, negative: no limit), which lands in response with a NUL
 * behind it. Returns the reply's byte count (a Pelorin server's reply counts
 * its NUL) or -1. A reply longer than response_size - 1 bytes is cut to that
 * and the result is response_size - 1. Errors: -30 no such client; -40 NULL
 * texts, response_size below 1, a client never connected, or the send or
 * poll failed; -41 no reply in time (the client is then rebuilt on the same
 * endpoint and id, so the next request goes out normally) or the receive
 * failed; -30 also when another thread destroys the client while this call
 * waits. A client connected to a host name first waits, within the same
 * timeout_ms, for the name's address, then connects to it and sends; a name
 * not found in time fails with -41 and nothing is sent. A reply of several
 * parts yields its first part; the rest is dropped. */
PELORIN_API int32_t PELORIN_CALL Pelorin_client_request(int32_t client_id, const char *request,
                                                        char *response, int32_t response_size,
                                                        int32_t timeout_ms);

/* Disconnects and closes the client and frees its slot; 0 or -1 (-30). */
PELORIN_API int32_t PELORIN_CALL Pelorin_client_destroy(int32_t client_id);

/* ---- Reply servers --------------------------------------------------- */

/* Makes a server bound to port on all interfaces in the lowest free slot;
 * its id (0-9) or -1: -50 port NULL or over 10 characters (tested first),
 * port taken or not a port; -20 no context; -51 all ten in use. The server
 * refuses messages over PELORIN_MAX_REQUEST_SIZE bytes and holds what peers
 * send within the bounds above. */
PELORIN_API int32_t PELORIN_CALL Pelorin_server_create(const char *port);

/* 1 when a request is waiting, else 0; never waits. Sets the error code
 * only for an unknown id (-60). */
PELORIN_API int32_t PELORIN_CALL Pelorin_server_request_available(int32_t server_id);

/* Receives one request into request with a NUL behind it; returns its byte
 * count (a Pelorin client's request counts its NUL) or -1. A request longer
 * than request_size - 1 bytes is cut to that and the result is
 * request_size - 1; a request of several parts yields its first part.
 * reserved is ignored. After Pelorin_server_request_available returned 1 it
 * never waits: if what was waiting was no well-formed request (the socket
 * drops it), it fails with -61. When nothing at all is waiting it waits
 * until a request comes, or until another thread destroys the server (-60).
 * Errors: -60 no such server; -61 NULL buffer, request_size below 1, a
 * response still owed, a malformed request, or the receive failed. */
PELORIN_API int32_t PELORIN_CALL Pelorin_server_get_request(int32_t server_id, char *request,
                                                            int32_t request_size, int32_t reserved);

/* Sends response (with its NUL) to the client whose request was read last;
 * the byte count sent or -1: -60 no such server; -62 NULL text, no request
 * read before, or the send failed. */
PELORIN_API int32_t PELORIN_CALL Pelorin_server_send_response(int32_t server_id,
                                                              const char *response);

/* Closes the server, giving up its port, and frees its slot; 0 or -1 (-60). */
PELORIN_API int32_t PELORIN_CALL Pelorin_server_destroy(int32_t server_id);

#ifdef __cplusplus
}
#endif

#endif /* PELORIN_H */

// Process-wide state of the library and how threads share it.
// Internal: nothing here is exported.
//
// Locks:
// - table_lock guards the context and which slots are in use: every change
//   of a slot's socket handle, and every look at the context, happens under
//   it. It is held only for short steps (making or closing a socket,
//   binding, counting), never while a call waits on the network.
// - Each slot has a use lock, held by the one call that uses the slot's
//   socket (or a client's host and port texts) for the whole of that call.
//   Calls on the same slot run one after another; calls on different slots
//   never wait for each other.
// - Order: a slot's use lock first, then table_lock. Create takes only
//   table_lock: a free slot has no socket that anyone could be using.
// - A call that waits (a request for its reply, a get for a request) waits
//   in short slices and gives up when another thread asks to destroy its
//   slot, so that destroy never waits longer than one slice.
#ifndef PELORIN_STATE_H
#define PELORIN_STATE_H

#include "errors.h"
#include "keys.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace pelorin {

constexpr int MAX_CLIENTS = 10;
constexpr int MAX_SERVERS = 10;
constexpr std::size_t HOST_FIELD_SIZE = 15;
constexpr std::size_t PORT_FIELD_SIZE = 10;
// Room for a client's endpoint with its host's looked-up address in place
// of the name: an IPv6 address with a zone, in brackets.
constexpr std::size_t ENDPOINT_BUFFER_SIZE = 128;
// A server keeps no port field; its port only has to fit the bind endpoint.
constexpr std::size_t SERVER_PORT_MAX_LENGTH = 10;

// What one slot's calls share beside the socket.
struct SlotUse {
    std::mutex lock;
    // Threads waiting to destroy the slot; a waiting call gives way to them.
    std::atomic<int> destroyers{0};
};

struct Lookup;

// A slot is in use exactly when its socket is non-null. host, port,
// endpoint and keys outlive the socket: a client rebuilt after a lost reply
// reconnects to the same endpoint with the same keys.
struct ClientSlot {
    std::atomic<void *> socket;
    char host[HOST_FIELD_SIZE];
    char port[PORT_FIELD_SIZE];
    ClientCurveKeys keys;
    // A CURVE client's socket monitor, whose handshake events say why a
    // server refused it; null for a NULL client. last_refusal keeps the
    // report from repeating a reason at every lost reply.
    void *monitor;
    int last_refusal;
    // What libzmq was handed for host and port; empty while host is a name
    // whose address is still to be looked up (awaiting_address).
    char endpoint[ENDPOINT_BUFFER_SIZE];
    bool endpoint_ipv6;
    bool awaiting_address;
    // The lookup of host's address, while awaiting_address.
    std::shared_ptr<Lookup> lookup;
    SlotUse use;
};

struct ServerSlot {
    std::atomic<void *> socket;
    // The last availability test saw something waiting; a get then must not
    // block if that turns out not to be a request.
    bool announced;
    SlotUse use;
};

extern std::mutex table_lock;
extern void *context_handle;
extern ClientSlot client_slots[MAX_CLIENTS];
extern ServerSlot server_slots[MAX_SERVERS];

// Callers hold table_lock.
int count_active_clients();
int count_active_servers();
// Index of the lowest free slot, or -1 when all are in use.
int lowest_free_client_slot();
int lowest_free_server_slot();

// Holds a slot's use lock for one call; while held, socket() is the slot's
// socket for the rest of the call, or null when the slot is free.
class SlotCall {
  public:
    template <typename Slot>
    explicit SlotCall(Slot &slot) : hold_(slot.use.lock), socket_(slot.socket.load())
    {
    }
    void *socket() const { return socket_; }

  private:
    std::lock_guard<std::mutex> hold_;
    void *socket_;
};

// Marks the calling thread as a destroyer of the slot while it lives, so
// that a call waiting on the slot lets go of it within a slice.
class DestroyIntent {
  public:
    explicit DestroyIntent(SlotUse &use) : use_(use) { ++use_.destroyers; }
    ~DestroyIntent() { --use_.destroyers; }
    DestroyIntent(const DestroyIntent &) = delete;
    DestroyIntent &operator=(const DestroyIntent &) = delete;

  private:
    SlotUse &use_;
};

Outcome init();
Outcome deinit();

}  // namespace pelorin

#endif

// How the peer-playing fuzz targets read their input: a sequence of
// actions, each an opcode byte and its operands (big-endian; an input that
// ends early reads as zeros). The writes a peer can make are shared by both
// targets; each target adds its own actions (connecting and the server
// calls, or accepting and the client call). seed_writer.cpp writes inputs
// with the same encoding through Script.
#ifndef PELORIN_FUZZ_PEER_SCRIPT_H
#define PELORIN_FUZZ_PEER_SCRIPT_H

#include "zmtp_wire.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace peer_script {

using zmtp::Bytes;
using zmtp::Protocol;

// The largest run of bytes one action sends: past PELORIN_MAX_REQUEST_SIZE,
// so that a request over the limit can be made, and little more, so that
// one input stays within milliseconds.
constexpr std::uint32_t MOST_BYTES_PER_ACTION = (1u << 20) + (1u << 18);
constexpr std::uint32_t MOST_PARTS = 8192;

enum Op : std::uint8_t {
    // What a peer writes on one of its connections (operand one: which).
    OP_OPENING,   // type, kind, [u8 offset | u8 length, bytes]: greeting and identity
    OP_GREETING,  // major, minor, mechanism, as_server: a ZMTP 3 greeting
    OP_COMMAND,   // name, u16 length, body: a ZMTP 3 command
    OP_FRAME,     // flags, u32 announced, u32 sent, fill: one frame, any shape
    OP_MESSAGE,   // options, u16 length, body: a request or reply, one part
    OP_PARTS,     // u16 count, part size, options: a message of many parts
    OP_RAW,       // u16 length, bytes
    OP_END,       // how: close, reset or shutdown of the sending half
    PEER_OP_COUNT,
};

// The server target's own actions, after the peers' writes.
enum ServerOp : std::uint8_t {
    OP_CONNECT = PEER_OP_COUNT,  // protocol: a new connection to the server
    OP_AVAILABLE,                // Pelorin_server_request_available
    OP_GET,                      // u16 size: Pelorin_server_get_request, never waiting
    OP_RESPOND,                  // u8 length, text: Pelorin_server_send_response
    OP_SETTLE,                   // ms: until the server's socket is quiet, at most ms
    SERVER_OP_COUNT,
};

// The client target's own actions.
enum ClientOp : std::uint8_t {
    OP_ACCEPT = PEER_OP_COUNT,  // protocol: the client's next connection
    OP_CALL,                    // timeout, u16 size, u8 length, text: Pelorin_client_request
    OP_WAIT,                    // ms: reading what the client sends, at most ms
    CLIENT_OP_COUNT,
};

constexpr Protocol PROTOCOLS[] = {Protocol::zmtp31, Protocol::zmtp30, Protocol::zmtp20,
                                  Protocol::zmtp10};

// The socket types a peer may claim (ZMTP 3's names, ZMTP 2.0's numbers).
struct SocketType {
    const char *name;
    std::uint8_t number;
};
constexpr SocketType SOCKET_TYPES[] = {{"REQ", 3},  {"DEALER", 5}, {"REP", 4},  {"ROUTER", 6},
                                       {"PAIR", 0}, {"PUB", 1},    {"SUB", 2},  {"PULL", 7},
                                       {"PUSH", 8}, {"XPUB", 9},   {"XSUB", 10}, {"", 255}};
constexpr std::size_t SOCKET_TYPE_COUNT = std::size(SOCKET_TYPES);

constexpr const char *MECHANISMS[] = {"NULL", "PLAIN", "CURVE", "GSSAPI", "null", ""};
constexpr const char *COMMANDS[] = {"READY",   "PING",     "PONG",    "ERROR",
                                    "HELLO",   "INITIATE", "WELCOME", "SUBSCRIBE",
                                    "CANCEL",  "X-Large",  "",        "READYREADY"};

// How an identity is given: none at all (ZMTP 3: no property), empty (an
// anonymous peer), in the form a router gives anonymous peers (a zero byte
// and a 32-bit number, counted from where the target knows the router's
// counter starts: the operand is how far past it, within the ids of the
// next few anonymous peers), or any bytes.
enum IdentityKind : std::uint8_t { ID_NONE, ID_EMPTY, ID_COUNTER_FORM, ID_BYTES, ID_KIND_COUNT };

// OP_MESSAGE options and OP_PARTS options.
constexpr std::uint8_t WITHOUT_DELIMITER = 0x01;
constexpr std::uint8_t COUNTER_FORM_REACH = 8;
constexpr std::uint8_t LAST_PART_MORE = 0x02;

class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}
    bool done() const { return left_ == 0; }
    std::uint8_t u8()
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *data_++;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
    Bytes bytes(std::size_t count)
    {
        const std::size_t taken = count < left_ ? count : left_;
        Bytes out(reinterpret_cast<const char *>(data_), taken);
        data_ += taken;
        left_ -= taken;
        return out;
    }

  private:
    const std::uint8_t *data_;
    std::size_t left_;
};

// The writing side of the same encoding, for seeds.
class Script {
  public:
    Script &u8(std::uint8_t value)
    {
        data += static_cast<char>(value);
        return *this;
    }
    Script &u16(std::uint16_t value)
    {
        zmtp::put_be(data, value, 2);
        return *this;
    }
    Script &u32(std::uint32_t value)
    {
        zmtp::put_be(data, value, 4);
        return *this;
    }
    Script &bytes(const Bytes &value)
    {
        data += value;
        return *this;
    }
    Script &u16_bytes(const Bytes &value) { return u16(static_cast<std::uint16_t>(value.size())).bytes(value); }
    Bytes data;
};

inline std::uint8_t socket_type_index(const char *name)
{
    for (std::size_t i = 0; i < SOCKET_TYPE_COUNT; ++i) {
        if (Bytes(SOCKET_TYPES[i].name) == name) {
            return static_cast<std::uint8_t>(i);
        }
    }
    return static_cast<std::uint8_t>(SOCKET_TYPE_COUNT - 1);
}

// The bytes of one peer write (the opcode and which connection already
// read), for a connection speaking protocol; counter_start is where the
// numbers of the router's anonymous peers start, where known (else 0).
inline Bytes decode_write(Op op, Reader &in, Protocol protocol, std::uint32_t counter_start = 0)
{
    switch (op) {
    case OP_OPENING: {
        const SocketType &type = SOCKET_TYPES[in.u8() % SOCKET_TYPE_COUNT];
        const auto kind = static_cast<IdentityKind>(in.u8() % ID_KIND_COUNT);
        Bytes identity;
        if (kind == ID_COUNTER_FORM) {
            identity = Bytes(1, '\0');
            zmtp::put_be(identity, counter_start + in.u8() % COUNTER_FORM_REACH, 4);
        } else if (kind == ID_BYTES) {
            identity = in.bytes(in.u8());
        }
        return zmtp::opening(protocol, type.name, type.number, kind != ID_NONE, identity);
    }
    case OP_GREETING: {
        const std::uint8_t major = in.u8();
        const std::uint8_t minor = in.u8();
        const char *mechanism = MECHANISMS[in.u8() % std::size(MECHANISMS)];
        return zmtp::greeting3(major, minor, mechanism, (in.u8() & 1) != 0);
    }
    case OP_COMMAND: {
        const char *name = COMMANDS[in.u8() % std::size(COMMANDS)];
        return zmtp::command(name, in.bytes(in.u16()));
    }
    case OP_FRAME: {
        const std::uint8_t flags = in.u8();
        const std::uint32_t announced = in.u32();
        std::uint32_t sent = in.u32();
        sent = sent < announced ? sent : announced;
        sent = sent < MOST_BYTES_PER_ACTION ? sent : MOST_BYTES_PER_ACTION;
        const char fill = static_cast<char>(in.u8());
        // ZMTP 1.0 has no command bit: its flags byte is the frame's own.
        return (protocol == Protocol::zmtp10 ? zmtp::v1_frame_header(announced, flags)
                                             : zmtp::frame_header(announced, flags)) +
               Bytes(sent, fill);
    }
    case OP_MESSAGE: {
        const std::uint8_t options = in.u8();
        const Bytes body = in.bytes(in.u16());
        const Bytes delimiter = (options & WITHOUT_DELIMITER) != 0 ? Bytes() : zmtp::frame(protocol, "", true);
        return delimiter + zmtp::frame(protocol, body, false);
    }
    case OP_PARTS: {
        const std::uint32_t count = in.u16() % (MOST_PARTS + 1);
        const std::uint8_t size = in.u8();
        const std::uint8_t options = in.u8();
        Bytes out = (options & WITHOUT_DELIMITER) != 0 ? Bytes() : zmtp::frame(protocol, "", true);
        const Bytes part(size, 'p');
        for (std::uint32_t i = 0; i < count; ++i) {
            out += zmtp::frame(protocol, part, i + 1 < count || (options & LAST_PART_MORE) != 0);
        }
        return out;
    }
    case OP_RAW:
        return in.bytes(in.u16());
    default:
        return Bytes();
    }
}

}  // namespace peer_script

#endif

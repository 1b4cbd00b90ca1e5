// What the peer-playing fuzz targets put on the wire: ZMTP's bytes as
// libzmq writes them (3.x: RFC 23, 2.0: RFC 15, 1.0: RFC 13), and the raw
// TCP steps of a peer on loopback, every one of them bounded in time.
#ifndef PELORIN_FUZZ_ZMTP_WIRE_H
#define PELORIN_FUZZ_ZMTP_WIRE_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zmtp {

using Bytes = std::string;

constexpr std::uint8_t FLAG_MORE = 0x01;
constexpr std::uint8_t FLAG_LONG = 0x02;
constexpr std::uint8_t FLAG_COMMAND = 0x04;

// The protocols a peer may speak. ZMTP 2.0 differs from 1.0 by its greeting
// and from 3.x by having no handshake commands.
enum class Protocol { zmtp31, zmtp30, zmtp20, zmtp10 };

// Socket types as ZMTP 2.0's greeting numbers them.
constexpr std::uint8_t TYPE_REQ = 3;
constexpr std::uint8_t TYPE_REP = 4;

inline void put_be(Bytes &out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

// libzmq puts 1 in the signature's eight middle bytes: a ZMTP 1.0 peer reads
// them as the length of an identity frame that is all flags, no identity.
inline Bytes signature()
{
    Bytes out(1, '\xff');
    put_be(out, 1, 8);
    out += '\x7f';
    return out;
}

inline Bytes greeting3(std::uint8_t major, std::uint8_t minor, const Bytes &mechanism,
                       bool as_server)
{
    Bytes out = signature();
    out += static_cast<char>(major);
    out += static_cast<char>(minor);
    Bytes name = mechanism.substr(0, 20);
    name.resize(20, '\0');
    out += name;
    out += static_cast<char>(as_server ? 1 : 0);
    out.append(31, '\0');
    return out;
}

// ZMTP 2.0: the signature, revision 1 and the socket type; the identity
// follows as the first frame.
inline Bytes greeting2(std::uint8_t socket_type)
{
    return signature() + '\x01' + static_cast<char>(socket_type);
}

// A ZMTP 2.0/3.x frame header; sizes over 255, or the long flag, take
// eight bytes.
inline Bytes frame_header(std::uint64_t size, std::uint8_t flags)
{
    Bytes out;
    if (size > 255 || (flags & FLAG_LONG) != 0) {
        out += static_cast<char>(flags | FLAG_LONG);
        put_be(out, size, 8);
    } else {
        out += static_cast<char>(flags);
        out += static_cast<char>(size);
    }
    return out;
}

// A ZMTP 1.0 frame header: its length counts the flags byte.
inline Bytes v1_frame_header(std::uint64_t size, std::uint8_t flags)
{
    Bytes out;
    const std::uint64_t length = size + 1;
    if (length < 255) {
        out += static_cast<char>(length);
    } else {
        out += '\xff';
        put_be(out, length, 8);
    }
    out += static_cast<char>(flags & FLAG_MORE);
    return out;
}

inline Bytes header(Protocol protocol, std::uint64_t size, std::uint8_t flags)
{
    return protocol == Protocol::zmtp10 ? v1_frame_header(size, flags) : frame_header(size, flags);
}

inline Bytes frame(Protocol protocol, const Bytes &body, bool more)
{
    return header(protocol, body.size(), more ? FLAG_MORE : 0) + body;
}

inline Bytes property(const Bytes &name, const Bytes &value)
{
    Bytes out(1, static_cast<char>(name.size()));
    out += name;
    put_be(out, value.size(), 4);
    return out + value;
}

inline Bytes command(const Bytes &name, const Bytes &body)
{
    const Bytes payload = static_cast<char>(name.size()) + name + body;
    return frame_header(payload.size(), FLAG_COMMAND) + payload;
}

// A ZMTP 3 READY, as libzmq's REQ sends it with an empty Identity; without
// has_identity the property is left out, as some peers do.
inline Bytes ready(const Bytes &socket_type, bool has_identity, const Bytes &identity)
{
    Bytes body = property("Socket-Type", socket_type);
    if (has_identity) {
        body += property("Identity", identity);
    }
    return command("READY", body);
}

// What a peer of this protocol sends first: its greeting, and its identity
// (a READY's property in ZMTP 3, the first frame before).
inline Bytes opening(Protocol protocol, const Bytes &socket_type, std::uint8_t type_number,
                     bool has_identity, const Bytes &identity)
{
    switch (protocol) {
    case Protocol::zmtp31:
    case Protocol::zmtp30:
        return greeting3(3, protocol == Protocol::zmtp31 ? 1 : 0, "NULL", false) +
               ready(socket_type, has_identity, identity);
    case Protocol::zmtp20:
        return greeting2(type_number) + frame(protocol, identity, false);
    case Protocol::zmtp10:
        break;
    }
    return frame(protocol, identity, false);
}

// ---- Raw TCP on loopback, bounded ----

// A TCP port free on this machine a moment ago; aborts the run if none.
inline int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::abort();
    }
    close(fd);
    return ntohs(address.sin_port);
}

using Clock = std::chrono::steady_clock;

inline long ms_left(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 0;
}

inline bool wait_for(int fd, short events, long timeout_ms)
{
    pollfd item = {fd, events, 0};
    return ::poll(&item, 1, static_cast<int>(timeout_ms)) == 1;
}

inline void set_nonblocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A non-blocking connection to 127.0.0.1:port, established within
// timeout_ms, or -1.
inline int connect_loopback(int port, long timeout_ms)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    set_nonblocking(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        return fd;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, timeout_ms) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 at a port the system picks; its port
// goes to port.
inline int listen_loopback(int &port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return -1;
    }
    set_nonblocking(fd);
    port = ntohs(address.sin_port);
    return fd;
}

// Reads and drops what the other end has sent, for up to most_ms, or until
// nothing more has come for quiet_ms; false once the connection has ended.
inline bool drain(int fd, long most_ms, long quiet_ms = -1)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(most_ms);
    char scratch[65536];
    for (;;) {
        const ssize_t count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        if (count > 0) {
            continue;
        }
        long left = ms_left(deadline);
        left = quiet_ms >= 0 && quiet_ms < left ? quiet_ms : left;
        if (left == 0 || !wait_for(fd, POLLIN, left)) {
            return true;
        }
    }
}

// Reads count bytes into buffer (null: reads them away) before deadline;
// false when the connection ended or the time ran out.
inline bool read_exactly(int fd, unsigned char *buffer, std::uint64_t count,
                         Clock::time_point deadline)
{
    unsigned char scratch[4096];
    while (count > 0) {
        unsigned char *into = buffer != nullptr ? buffer : scratch;
        const std::size_t most = buffer != nullptr || count < sizeof scratch ? count : sizeof scratch;
        const ssize_t got = ::recv(fd, into, most, MSG_DONTWAIT);
        if (got > 0) {
            count -= static_cast<std::uint64_t>(got);
            buffer = buffer != nullptr ? buffer + got : nullptr;
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        const long left = ms_left(deadline);
        if (left == 0 || !wait_for(fd, POLLIN, left)) {
            return false;
        }
    }
    return true;
}

// Reads what a ZMTP 3 peer answers an opening with, its greeting and its
// first command (a READY), within timeout_ms: libzmq ends a connection on
// which a message comes before its own READY has gone out, so a well-behaved
// peer waits for it. False when the connection ended or the time ran out.
inline bool await_handshake(int fd, long timeout_ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned char flags = 0;
    unsigned char size[8] = {};
    if (!read_exactly(fd, nullptr, 64, deadline) || !read_exactly(fd, &flags, 1, deadline)) {
        return false;
    }
    const int size_bytes = (flags & FLAG_LONG) != 0 ? 8 : 1;
    if (!read_exactly(fd, size, static_cast<std::uint64_t>(size_bytes), deadline)) {
        return false;
    }
    std::uint64_t body = 0;
    for (int i = 0; i < size_bytes; ++i) {
        body = body << 8 | size[i];
    }
    return body <= 65536 && read_exactly(fd, nullptr, body, deadline);
}

// Writes bytes within timeout_ms, reading what the other end sends
// meanwhile so that neither side's buffers stall the other; false when the
// connection broke or the time ran out with bytes unsent.
inline bool send_within(int fd, const Bytes &bytes, long timeout_ms)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (!drain(fd, 0)) {
            return false;
        }
        const long left = ms_left(deadline);
        if (left == 0) {
            return false;
        }
        wait_for(fd, POLLOUT, left < 5 ? left : 5);
    }
    return true;
}

enum class Ending { close, reset, half_close };

// Ends a connection: a close after the data, a reset (linger 0: an RST, and
// whatever was unsent is lost) or a shutdown of the sending half only, as a
// peer that has said all it will. Returns the descriptor still open, or -1.
inline int end_connection(int fd, Ending how)
{
    if (how == Ending::half_close) {
        ::shutdown(fd, SHUT_WR);
        return fd;
    }
    if (how == Ending::reset) {
        const linger now = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    return -1;
}

}  // namespace zmtp

#endif

// The resolver's part of the platform seam, shared by both sides.
#include "platform_resolver.h"

// The one difference between the two sides here: where the resolver's
// declarations live. Winsock's headers come before windows.h, which would
// bring the old winsock.h.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace pelorin {

bool numeric_host(const char *text)
{
    // On Windows, called while a context lives, whose WSAStartup covers the
    // call.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0) {
        return false;
    }
    freeaddrinfo(found);
    return true;
}

bool resolve_host(const char *name, HostAddress &address)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return false;
    }
    // libzmq, resolving for itself, asked for IPv4 alone.
    const addrinfo *chosen = nullptr;
    for (const addrinfo *each = found; each != nullptr; each = each->ai_next) {
        if (each->ai_family == AF_INET) {
            chosen = each;
            break;
        }
        if (chosen == nullptr && each->ai_family == AF_INET6) {
            chosen = each;
        }
    }
    const bool written =
        chosen != nullptr &&
        getnameinfo(chosen->ai_addr, static_cast<socklen_t>(chosen->ai_addrlen), address.text,
                    sizeof address.text, nullptr, 0, NI_NUMERICHOST) == 0;
    if (written) {
        address.ipv6 = chosen->ai_family == AF_INET6;
    }
    freeaddrinfo(found);
    return written;
}

}  // namespace pelorin

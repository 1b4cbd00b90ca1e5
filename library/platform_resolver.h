// The resolver's part of the platform seam, written once: POSIX and Winsock
// name getaddrinfo and getnameinfo alike. Only the two platform files use it.
#ifndef PELORIN_PLATFORM_RESOLVER_H
#define PELORIN_PLATFORM_RESOLVER_H

#include "platform.h"

namespace pelorin {

// look_up_host without what a platform must have ready for the call first
// (on Windows a WSAStartup, which is the caller's to make and end).
bool resolve_host(const char *name, HostAddress &address);

}  // namespace pelorin

#endif

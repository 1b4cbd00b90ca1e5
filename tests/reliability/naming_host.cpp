// The native process of the host name tests (test_names.py): the steps of
// naming_scenario.h on the shared library a user gets.
//
// Usage: pelorin_naming_host PORT MUTE_NAME SERVED_NAME TIMEOUT_MS REQUESTS
#include "Pelorin.h"
#include "naming_scenario.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Hands the linked library's functions to the naming::run template, which calls them through these
// member names, so renaming a member breaks its compilation. Each pointer takes its type from the
// declaration in Pelorin.h and so follows a changed signature.
struct LibraryCalls {
    decltype(&Pelorin_init) init = Pelorin_init;
    decltype(&Pelorin_deinit) deinit = Pelorin_deinit;
    // A member called errno would clash with the standard macro of that name.
    decltype(&Pelorin_errno) error_code = Pelorin_errno;
    decltype(&Pelorin_client_create) client_create = Pelorin_client_create;
    decltype(&Pelorin_client_connect) client_connect = Pelorin_client_connect;
    decltype(&Pelorin_client_request) client_request = Pelorin_client_request;
    decltype(&Pelorin_client_destroy) client_destroy = Pelorin_client_destroy;
    decltype(&Pelorin_server_create) server_create = Pelorin_server_create;
    decltype(&Pelorin_server_request_available) server_request_available =
        Pelorin_server_request_available;
    decltype(&Pelorin_server_get_request) server_get_request = Pelorin_server_get_request;
    decltype(&Pelorin_server_send_response) server_send_response = Pelorin_server_send_response;
    decltype(&Pelorin_server_destroy) server_destroy = Pelorin_server_destroy;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT MUTE_NAME SERVED_NAME TIMEOUT_MS REQUESTS\n", argv[0]);
        return 2;
    }
    // The exit status is 1 only when init or server_create fails; later failures show only in the
    // printed STEP lines. Text that is not a number becomes 0 in atoi, and 0 REQUESTS skips the
    // mute_request loop.
    return naming::run(LibraryCalls{}, argv[1], argv[2], argv[3], std::atoi(argv[4]),
                       std::atoi(argv[5]));
}

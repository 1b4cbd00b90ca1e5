// The host name tests' process for the DLL (test_terminal_names.py): the
// steps of tests/reliability/naming_scenario.h on the exports of
// Pelorin.dll, loaded by name as the terminal loads it, run under Wine in
// a network namespace whose DNS never answers. Wine's getaddrinfo asks the
// namespace's resolver.
//
// Usage: terminal_naming.exe PORT MUTE_NAME SERVED_NAME TIMEOUT_MS REQUESTS
#include "../reliability/naming_scenario.h"
#include "pelorin_exports.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s PORT MUTE_NAME SERVED_NAME TIMEOUT_MS REQUESTS\n", argv[0]);
        return 2;
    }
    host::Exports exports{};
    if (!host::load_exports("Pelorin.dll", exports)) {
        return 1;
    }
    return naming::run(exports, argv[1], argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
}

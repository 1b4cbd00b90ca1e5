// The benchmark peer: one server or client of a given kind per process, so
// that the driver can pin, time and measure each side on its own.
//
//   pelorin_bench_peer server kind=ours|pattern|rep|tcp|forgetful port=N
//   pelorin_bench_peer client kind=ours|pattern|req|tcp port=N count=N warmup=N
//                      [start_ns=T] [out=FILE | end_ns=T]
//   pelorin_bench_peer reset port=N rounds=N timeout_ms=N out=FILE
//
// Every peer ends by itself after lifetime=S seconds (default 600), so that
// nothing outlives a driver that died.
#include "peer.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s server|client|reset key=value...\n", argv[0]);
        return 2;
    }
    const bench::Options options(argc, argv, 2);
    bench::install_stop_handlers();
    alarm(static_cast<unsigned>(options.number("lifetime", 600)));
    if (std::strcmp(argv[1], "server") == 0) {
        return bench::run_server(options);
    }
    if (std::strcmp(argv[1], "client") == 0) {
        return bench::run_client(options);
    }
    if (std::strcmp(argv[1], "reset") == 0) {
        return bench::run_reset_client(options);
    }
    std::fprintf(stderr, "unknown role %s\n", argv[1]);
    return 2;
}

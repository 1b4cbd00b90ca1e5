/* The Windows side of a reproducer of a fault of Wine's server (not run by
 * the tiers; see wine_select_reset.py): a select() that names one socket in
 * its read set and in its error set, as libzmq's select poller did for every
 * connection, ends Wine's server with
 *
 *     server/sock.c:1147: complete_async_poll:
 *         Assertion `output->count == signaled_count' failed.
 *
 * (1122 for a 64-bit program) when the peer resets the connection while the
 * server looks through the poll's entries.
 *
 * It listens on 127.0.0.1:PORT and takes FILLERS idle connections, which
 * only stand between the socket's two entries and so widen the moment in
 * which the reset must come. Then, connection after connection, it accepts
 * one, writes one byte to it (the peer's cue to reset it), and selects with
 * a 2 ms timeout until select reports the socket. LAYOUT "both" lists the
 * socket in both sets, "read" in the read set only.
 *
 *     i686-w64-mingw32-gcc -O2 -o wine_select_reset.exe wine_select_reset.c -lws2_32
 *     wine_select_reset.exe PORT FILLERS TRIALS both|read
 */
#define FD_SETSIZE 1024
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static SOCKET fillers[FD_SETSIZE - 1];
static fd_set readable, failed;

static void fill_sets(SOCKET s, int count, int both)
{
    readable.fd_count = 0;
    failed.fd_count = 0;
    readable.fd_array[readable.fd_count++] = s;
    for (int i = 0; i < count; ++i) {
        readable.fd_array[readable.fd_count++] = fillers[i];
        failed.fd_array[failed.fd_count++] = fillers[i];
    }
    if (both)
        failed.fd_array[failed.fd_count++] = s;
}

int main(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[4], "both") && strcmp(argv[4], "read"))) {
        fprintf(stderr, "usage: %s PORT FILLERS TRIALS both|read\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]), count = atoi(argv[2]), trials = atoi(argv[3]);
    const int both = !strcmp(argv[4], "both");
    if (count < 0 || count >= FD_SETSIZE - 1) {
        fprintf(stderr, "FILLERS: 0 to %d\n", FD_SETSIZE - 2);
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa))
        return 1;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) || listen(listener, 64)) {
        fprintf(stderr, "bind or listen: %d\n", WSAGetLastError());
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    for (int i = 0; i < count; ++i)
        if ((fillers[i] = accept(listener, NULL, NULL)) == INVALID_SOCKET)
            return 1;
    for (int t = 1; t <= trials; ++t) {
        SOCKET s = accept(listener, NULL, NULL);
        if (s == INVALID_SOCKET)
            return 1;
        send(s, "g", 1, 0);
        // Bounded: a socket select never reports ends the run.
        int reported = 0;
        for (int round = 0; round < 5000 && !reported; ++round) {
            fill_sets(s, count, both);
            struct timeval timeout = {0, 2000};
            reported = select(0, &readable, NULL, failed.fd_count ? &failed : NULL, &timeout);
            if (reported < 0) {
                fprintf(stderr, "select: %d\n", WSAGetLastError());
                return 1;
            }
        }
        if (!reported) {
            fprintf(stderr, "trial %d: the reset was never reported\n", t);
            return 1;
        }
        closesocket(s);
        if (t % 100 == 0) {
            printf("trial %d\n", t);
            fflush(stdout);
        }
    }
    printf("done\n");
    return 0;
}

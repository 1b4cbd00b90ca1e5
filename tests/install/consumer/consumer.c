/* A C program built against an installed Pelorin: it loads the installed
 * shared library and drives the lifecycle through it. Its build passes the
 * version the package reports (CMake's or pkg-config's) as
 * PACKAGE_VERSION, which must be the header's. */
#include <Pelorin.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%d.%d.%d", PELORIN_VERSION_MAJOR, PELORIN_VERSION_MINOR,
             PELORIN_VERSION_PATCH);
    if (strcmp(PELORIN_VERSION, PACKAGE_VERSION) != 0 || strcmp(numbers, PACKAGE_VERSION) != 0) {
        printf("version: header %s (%s), package %s\n", PELORIN_VERSION, numbers, PACKAGE_VERSION);
        return 1;
    }
    if (Pelorin_init() != 0) {
        printf("init failed: %s\n", Pelorin_errdesc());
        return 1;
    }
    int client = Pelorin_client_create();
    if (client != 0 || Pelorin_client_destroy(client) != 0) {
        printf("client failed: %s\n", Pelorin_errdesc());
        return 1;
    }
    if (Pelorin_deinit() != 0 || strcmp(Pelorin_errdesc(), "NO ERROR") != 0) {
        printf("deinit failed: %s\n", Pelorin_errdesc());
        return 1;
    }
    printf("installed Pelorin %s works\n", PELORIN_VERSION);
    return 0;
}

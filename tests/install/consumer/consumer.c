/* A C program built against an installed Pelorin: it loads the installed
 * shared library and drives the lifecycle through it. */
#include <Pelorin.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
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
    puts("installed Pelorin works");
    return 0;
}

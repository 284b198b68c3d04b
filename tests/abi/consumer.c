/* Compiled as C99 with -pedantic: every public header must be valid C. */
#include <nebrix/nebrix.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    FrameHeader h;
    sdk_mutex m;
    adt_dlist* list;
    int value = 7;
    memset(&h, 0, sizeof h);
    h.uiFrameLen = 32;
    if (sizeof(FrameHeader) != 32) return 1;
    if (sdk_mutex_init(&m, 0) != 1 || sdk_mutex_lock(&m) != 1 || sdk_mutex_unlock(&m) != 1)
        return 2;
    sdk_mutex_destroy(&m);
    list = adt_dlist_create(sizeof value);
    if (!list || !adt_dlist_add(list, NULL, &value) || adt_dlist_size(list) != 1) return 3;
    adt_dlist_destroy(list);
    {
        unsigned char addr[16];
        if (net_os_inet_pton(23, "::1", addr) != 1 || addr[15] != 1) return 4;
        if (sdk_os_set_timer_interval(5) != 1) return 5;
        if (sdk_os_startup(0, 0) != 1) return 6;
        if (sdk_main_lock() != 1 || sdk_main_unlock() != 1) return 7;
        if (sdk_os_cleanup() != -1) return 8;
    }
    puts("c99 consumer ok");
    return 0;
}

#include <nebrix/nebrix.h>
#include <stdio.h>

int main(void) {
    sdk_mutex m;
    if (sdk_mutex_init(&m, 0) != 1 || sdk_mutex_lock(&m) != 1 || sdk_mutex_unlock(&m) != 1)
        return 1;
    sdk_mutex_destroy(&m);
    puts("consumer ok");
    return 0;
}

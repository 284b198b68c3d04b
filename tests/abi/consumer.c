/* Compiled as C99 with -pedantic: every public header must be valid C. */
#include <nebrix/nebrix.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    FrameHeader h;
    sdk_mutex m;
    adt_dlist* list;
    int value = 7;
    unsigned char buf[40] = {0};
    const unsigned char key[] = "key";
    unsigned char index[44 + 12] = {0};
    TIFrameInfo info;
    int32_t out_len = (int32_t)sizeof info;
    memset(&h, 0, sizeof h);
    h.uiFrameLen = 32;
    if (sizeof(FrameHeader) != 32) return 1;
    if (sdk_mutex_init(&m, 0) != 1 || sdk_mutex_lock(&m) != 1 || sdk_mutex_unlock(&m) != 1)
        return 2;
    sdk_mutex_destroy(&m);
    list = adt_dlist_create(sizeof value);
    if (!list || !adt_dlist_add(list, NULL, &value) || adt_dlist_size(list) != 1) return 3;
    adt_dlist_destroy(list);
    if (SA_DecryptAES(buf, (int32_t)sizeof buf, 1, key, 3) != 0 || buf[0] != buf[16]) return 4;
    if (SA_DecryptOneFrame((uint8_t*)&h, (int32_t)sizeof h, key, 3) != -3) return 5;  /* clear */
    index[32] = 1;  /* one item of 12 bytes */
    index[36] = 12;
    memset(&info, 0, sizeof info);
    if (SA_GetIFrameInfo(100, index, (int32_t)sizeof index, &info, &out_len) != 0 ||
        info.iCount != 1 || sizeof(TIFrameInfo) != 24 || sizeof(TIFrameIndexHead) != 44)
        return 6;
    puts("c99 consumer ok");
    return 0;
}

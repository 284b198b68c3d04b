/* Compiled as C99 with -pedantic: every public header must be valid C. */
#include <nebrix/nebrix.h>
#include <nebrix/tcp_client.h>
#include <nebrix/tcp_server.h>
#include <stdio.h>
#include <string.h>

/* Returns 0 just when the command arrives as main sends it. In "USER\tGET\tx" the parameter x is
   words[2], behind the two command words, so word_num is 2 and param_num is 1. The 9 is the number
   main registers for the command, and the 5 is the last argument of the run calls. */
static int32_t on_get(pap_cmd_arg* arg) {
    return arg->word_num == 2 && arg->param_num == 1 && strcmp(arg->words[2], "x") == 0 &&
                   arg->cbk_deal == 9 && arg->user_arg == 5
               ? 0
               : 1;
}

static int on_accept(net_tcp_server* server, int fd, void* arg) {
    (void)server;
    (void)fd;
    (void)arg;
    return 0;
}

static int on_client(net_tcp_client* client, void* arg) {
    (void)client;
    (void)arg;
    return 0;
}

/* Each failing step returns a number of its own, so the exit status names the step. The calls
   differ in what success is: the mutex, timer and TCP set-up calls give 1, the command, map and
   SA_ calls give 0, so each result is compared with its exact value. */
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
    /* A frame with a header and no payload. The same h serves the decryption and the query below,
       and is the template for the frame built at the end. */
    h.uiFrameLen = 32;
    if (sizeof(FrameHeader) != 32) return 1;
    if (sdk_mutex_init(&m, 0) != 1 || sdk_mutex_lock(&m) != 1 || sdk_mutex_unlock(&m) != 1)
        return 2;
    sdk_mutex_destroy(&m);
    list = adt_dlist_create(sizeof value);
    if (!list || !adt_dlist_add(list, NULL, &value) || adt_dlist_size(list) != 1) return 3;
    adt_dlist_destroy(list);
    {
        pap_ctx* pap = pap_init();
        function_map* map = function_map_create_index(4);
        static int bound;
        /* The package length 13 counts the ten characters of the command and the three newlines,
           without the terminating zero. */
        if (!pap || pap_regist_cbk_cmd_analyze(pap, "USER\tGET", on_get) != 0 ||
            pap_regist_cbk_cmd_deal(pap, "USER\tGET", 9) != 0 ||
            pap_run_cmd(pap, "USER\tGET\tx", 0, 5) != 0 ||
            pap_run_cmd_package(pap, "USER\tGET\tx\n\n\n", 13, 5) != 0)
            return 4;
        pap_uninit(pap);
        /* The lookup gives the address of the slot, so one dereference is needed to reach the
           bound pointer. Just the address of bound matters, not its value. */
        if (!map || function_map_bind_index(map, 3, (void*)&bound) != 0 ||
            *function_map_get_index_map(map, 3) != (void*)&bound ||
            function_map_destroy(map) != 0)
            return 5;
        unsigned char addr[16];
        if (net_os_inet_pton(23, "::1", addr) != 1 || addr[15] != 1) return 6;
        if (sdk_os_set_timer_interval(5) != 1) return 7;
        if (sdk_os_startup(0, 0) != 1) return 8;
        if (sdk_main_lock() != 1 || sdk_main_unlock() != 1) return 9;
        {
            net_tcp_server* server = net_tcp_server_create();
            net_tcp_client* client = net_tcp_client_create();
            char ip[64];
            unsigned short port = 1;
            if (!server || net_tcp_server_set_local(server, "127.0.0.1", 0) != 1 ||
                net_tcp_server_bind_accept(server, on_accept, NULL) != 1 ||
                net_tcp_server_open(server) != 1 || net_tcp_server_get_status(server) != 1 ||
                net_tcp_server_get_local(server, ip, &port) != 1 || strcmp(ip, "127.0.0.1") != 0 ||
                net_tcp_server_destroy(server) != 1)
                return 11;
            if (!client || net_tcp_client_set_ip_ver(client, 1) != 1 ||
                net_tcp_client_set_remote(client, "::1", 80) != 1 ||
                net_tcp_client_bind_read(client, on_client, NULL) != 1 ||
                net_tcp_client_get_status(client) != NET_TCP_CLIENT_CLOSED ||
                net_tcp_client_send(client, "x", 1) != -1 || net_tcp_client_destroy(client) != 1)
                return 12;
        }
        if (sdk_os_cleanup() != -1) return 10;
    }
    /* The 40 zero bytes turn into the keystream itself, whose 16-byte block repeats, so bytes 0
       and 16 must agree. */
    if (SA_DecryptAES(buf, (int32_t)sizeof buf, 1, key, 3) != 0 || buf[0] != buf[16]) return 20;
    /* The zeroed flags mean state 0. The state is tested before the room for the encrypted span,
       so these 32 bytes give -3 and not -104. */
    if (SA_DecryptOneFrame((uint8_t*)&h, (int32_t)sizeof h, key, 3) != -3) return 21;  /* clear */
    index[32] = 1;  /* one item of 12 bytes */
    index[36] = 12;
    memset(&info, 0, sizeof info);
    if (SA_GetIFrameInfo(100, index, (int32_t)sizeof index, &info, &out_len) != 0 ||
        info.iCount != 1 || sizeof(TIFrameInfo) != 24 || sizeof(TIFrameIndexHead) != 44)
        return 22;
    {
        UserDataInParam in;
        memset(&in, 0, sizeof in);
        in.iSize = (int32_t)sizeof in;
        in.pFrmHeader = &h;
        in.iFrameLen = 32;
        in.iTypeMask = 1 << USERDATA_KIND_ABSOLUTE_TIME;
        if (SA_GetUserDataInfo(0, NULL, 0, NULL, 0) != -101) return 23;
        /* The request itself passes its checks and the mask is above 0, so mask selection runs;
           the -101 is for the null output buffer. */
        if (SA_GetUserDataInfoEx(&in, (int32_t)sizeof in, NULL, 0) != -101) return 24;
    }
    {
        /* One old H.264 container holding a time record (5097600 s: 1970-03-01). */
        static const unsigned char sei[] = {0, 0, 0, 1, 0x06, 0xF0, 16, 'T', 'D', 'S', 'T', 1, 0,
                                            8, 0, 0xD3, 0xFE, 4, 0, 0x80, 0xC8, 0x4D, 0x00};
        unsigned char frame[32 + sizeof sei];
        uint64_t list[8]; /* entries start at multiples of USERDATA_REPORT_ALIGN */
        UserDataReport first;
        UserDataAbsTime t;
        UserDataInParam in;
        FrameHeader fh = h;
        int32_t used = 0, need = 0;
        /* The two lengths must agree: 55 bytes in all, less the 32 of the header, leave the 23 of
           sei. */
        fh.uiFrameLen = (uint32_t)sizeof frame;
        fh.uiPayloadLen = (uint32_t)sizeof sei;
        memcpy(frame, &fh, sizeof fh);
        memcpy(frame + sizeof fh, sei, sizeof sei);
        memset(&in, 0, sizeof in);
        memset(&t, 0, sizeof t);
        in.iType = USERDATA_KIND_ABSOLUTE_TIME;
        in.pFrmHeader = frame;
        in.iFrameLen = (int32_t)sizeof frame;
        in.iEncode = USERDATA_ENCODE_H264;
        /* The 40 bytes are the 24 that the first entry's iNext steps over and 16 more behind them. */
        if (SA_GetUserDataReports(&in, (int32_t)sizeof in, &t, (int32_t)sizeof t, list,
                                  (int32_t)sizeof list, &used, &need) != 0 ||
            used != need || used != 24 + 16)
            return 25;
        memcpy(&first, list, sizeof first);
        if (first.iType != USERDATA_KIND_ABSOLUTE_TIME || first.iDataLen != 4 ||
            first.iNext != 24 || first.iFlags != 0 || t.usMonth != 3)
            return 26;
    }
    puts("c99 consumer ok");
    return 0;
}

/* Net link: a device end that answers every command packet, and a client link that sends a
 * command and a data series, on 127.0.0.1. */
#include <stdio.h>
#include <string.h>

#include <nebrix/link.h>
#include <nebrix/os.h>
#include <nebrix/tcp_server.h>
#include <nebrix/timer.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

/* Written by the callbacks, on the dispatcher thread under the main lock. */
static int data_bytes, replies, served_ended;
static char reply[32];

/* ---- the device end: each accepted connection becomes a link of ours ---- */

static int32_t on_device_packet(net_link* link, void* udata, int32_t kind, char* data,
                                int32_t len) {
    (void)udata;
    if (kind == LINK_PACK_CMD)  /* 20 header bytes, then the payload */
        net_link_send_command(link, "ok", 2);
    else if (kind == LINK_PACK_DATA)
        data_bytes += len - (int32_t)sizeof(LINK_DATA_HEAD);
    (void)data;
    return 0;
}

static int32_t on_device_gone(net_link* link, void* udata) {
    (void)udata;
    net_link_destroy(link); /* ours to free, and it takes its client with it */
    served_ended++;
    return 0;
}

static int on_accept(net_tcp_server* s, int fd, void* arg) {
    net_link* link = net_link_create();
    net_tcp_client* c = net_tcp_client_create();
    (void)s;
    (void)arg;
    net_link_set_core(link, c); /* the link owns c from here on */
    net_link_bind_parase_protocol(link, on_device_packet);
    net_link_bind_disconnect(link, on_device_gone);
    if (!net_tcp_client_open(c, fd)) {
        net_link_destroy(link);
        return 0; /* the server closes fd */
    }
    return 1;
}

/* ---- the client link ---- */

static int32_t on_reply(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    LINK_CMD_HEAD head;
    (void)link;
    (void)udata;
    if (kind != LINK_PACK_CMD) return 0;
    memcpy(&head, data, sizeof head); /* packets carry no alignment */
    if (head.usPayloadLen < sizeof reply)
        memcpy(reply, data + sizeof head, head.usPayloadLen);
    replies++;
    (void)len;
    return 0;
}

/* Waits up to 5 s for *value to reach want, reading it under the main lock. */
static int wait_for(const int* value, int want) {
    int i, v = 0;
    for (i = 0; i < 500; ++i) {
        sdk_main_lock();
        v = *value;
        sdk_main_unlock();
        if (v >= want) return 1;
        sdk_os_sleep(10);
    }
    return 0;
}

int main(void) {
    static char block[4000]; /* sent as data packets of 1440, 1440 and 1120 bytes */
    char ip[64];
    unsigned short port = 0;
    net_tcp_server* server;
    net_link* link;
    net_tcp_client* c;

    sdk_os_set_timer_interval(10); /* accept within 10 ms instead of a second */
    EXPECT(sdk_os_startup(0, 0) == 1);
    server = net_tcp_server_create();
    net_tcp_server_set_local(server, "127.0.0.1", 0); /* port 0: the system picks one */
    net_tcp_server_set_local_ipv6(server, "::1", 0);
    net_tcp_server_bind_accept(server, on_accept, NULL);
    EXPECT(net_tcp_server_open(server) == 1);
    EXPECT(net_tcp_server_get_local(server, ip, &port) && port != 0); /* the one it got */

    link = net_link_create();
    c = net_tcp_client_create();
    net_tcp_client_set_remote(c, "127.0.0.1", port);
    net_link_set_core(link, c);
    net_link_bind_parase_protocol(link, on_reply);
    EXPECT(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 1);

    /* Sends never wait: while the client still connects, the packets are queued and leave
     * in order once it is up. */
    EXPECT(net_link_send_command(link, "hello", 5) >= 0);
    memset(block, 'x', sizeof block);
    EXPECT(net_link_send_data(link, block, (int)sizeof block) >= 0);

    EXPECT(wait_for(&replies, 1));
    EXPECT(strcmp(reply, "ok") == 0);
    EXPECT(wait_for(&data_bytes, (int)sizeof block));
    printf("command answered \"%s\", %d data bytes arrived\n", reply, data_bytes);

    net_link_destroy(link); /* closes and destroys c too */
    EXPECT(wait_for(&served_ended, 1));
    net_tcp_server_destroy(server);
    sdk_os_cleanup();
    return 0;
}

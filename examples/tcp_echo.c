/* TCP client and server: an echo server, and a client that sends "ping", on 127.0.0.1. */
#include <stdio.h>
#include <string.h>

#include <nebrix/os.h>
#include <nebrix/tcp_client.h>
#include <nebrix/tcp_server.h>
#include <nebrix/timer.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

/* Written by the callbacks, which run on the dispatcher thread under the main lock. */
static char reply[4];
static int reply_len, served, served_ended;

/* ---- the server: each accepted connection becomes a client of ours that echoes ---- */

static int echo(net_tcp_client* c, void* arg) {
    char buf[4096];
    int n;
    (void)arg;
    while ((n = net_tcp_client_read(c, buf, sizeof buf)) > 0)
        net_tcp_client_send(c, buf, n); /* a real server keeps what a send did not take */
    return n < 0 ? -1 : 0;              /* -1 (an error, the end) drops the connection */
}

static int on_served_end(net_tcp_client* c, void* arg) {
    (void)arg;
    net_tcp_client_destroy(c); /* ours to free; its own disconnect callback may do it */
    served_ended++;
    return 0;
}

static int on_accept(net_tcp_server* s, int fd, void* arg) {
    net_tcp_client* c = net_tcp_client_create();
    (void)arg;
    net_tcp_client_set_ip_ver(c, (char)net_tcp_server_get_ip_ver(s)); /* fd's family */
    net_tcp_client_bind_read(c, echo, NULL);
    net_tcp_client_bind_disconnect(c, on_served_end, NULL);
    if (!net_tcp_client_open(c, fd)) { /* adopts fd: closing c closes it */
        net_tcp_client_destroy(c);
        return 0; /* the server closes fd */
    }
    served++;
    return 1;
}

/* ---- the client ---- */

static int on_connect(net_tcp_client* c, void* arg) {
    (void)arg;
    return net_tcp_client_send(c, "ping", 4);
}

static int on_reply(net_tcp_client* c, void* arg) {
    int n;
    (void)arg;
    while (reply_len < 4 && (n = net_tcp_client_read(c, reply + reply_len, 4 - reply_len)) > 0)
        reply_len += n;
    return 0;
}

/* Waits up to 5 seconds for *value to reach want; the main lock keeps the callbacks out
 * while it looks. */
static int wait_for(const int* value, int want) {
    int waited, now = 0;
    for (waited = 0; waited < 5000 && now < want; waited += 10) {
        sdk_main_lock();
        now = *value;
        sdk_main_unlock();
        if (now < want) sdk_os_sleep(10);
    }
    return now >= want;
}

int main(void) {
    char ip[64];
    unsigned short port = 0;
    net_tcp_server* server;
    net_tcp_client* client;

    sdk_os_set_timer_interval(100); /* connections are accepted on each tick: every 100 ms */
    EXPECT(sdk_os_startup(0, 0) == 1);

    /* One port for an IPv4 and an IPv6 listener, both on the loopback address: port 0 lets
     * the system pick a free one, which the open server tells. */
    server = net_tcp_server_create();
    EXPECT(net_tcp_server_set_local(server, "127.0.0.1", 0));
    EXPECT(net_tcp_server_set_local_ipv6(server, "::1", 0));
    net_tcp_server_bind_accept(server, on_accept, NULL);
    EXPECT(net_tcp_server_open(server) == 1 && net_tcp_server_get_status(server) == 1);
    EXPECT(net_tcp_server_get_local(server, ip, &port) && port != 0);

    client = net_tcp_client_create();
    EXPECT(net_tcp_client_set_remote(client, "127.0.0.1", port));
    net_tcp_client_bind_connect(client, on_connect, NULL);
    net_tcp_client_bind_read(client, on_reply, NULL);
    EXPECT(net_tcp_client_open(client, NBX_INVALID_SOCKET)); /* starts the connect */

    EXPECT(wait_for(&reply_len, 4) && memcmp(reply, "ping", 4) == 0);
    printf("port %u: \"%.4s\" came back\n", port, reply);

    net_tcp_client_close(client); /* the server's side sees the end: on_served_end */
    EXPECT(wait_for(&served_ended, 1) && served == 1);
    printf("%d connection served and ended\n", served);

    net_tcp_client_destroy(client);
    net_tcp_server_destroy(server);
    sdk_os_cleanup();
    return 0;
}

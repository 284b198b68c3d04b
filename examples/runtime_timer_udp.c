/* Runtime, timers and UDP: a timer on the dispatcher, a datagram exchange on 127.0.0.1. */
#define _POSIX_C_SOURCE 200112L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nebrix/os.h>
#include <nebrix/timer.h>
#include <nebrix/udp_client.h>

/* Ends the program with 1 when a result is not the one expected. */
#define EXPECT(c) \
    do { if (!(c)) { fprintf(stderr, "failed: %s\n", #c); return 1; } } while (0)

static int fired; /* written by the timer on the dispatcher thread, under the main lock */

static void on_timer(void* arg) { ++*(int*)arg; }

/* A UDP port nobody uses now, as the system hands it out: the library does not tell which
 * port it bound when asked for port 0. */
static unsigned short free_udp_port(void) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &len) != 0)
        a.sin_port = 0;
    if (fd >= 0) close(fd);
    return ntohs(a.sin_port);
}

/* UDP sockets are read by their owners: here for up to 3 seconds. */
static int read_within(net_udp_client* u, char* buf, int size, char* ip, unsigned short* port) {
    int waited, got = 0;
    for (waited = 0; waited < 3000 && got == 0; waited += 10) {
        got = net_udp_client_read(u, buf, size, ip, port); /* 0: nothing waiting yet */
        if (got == 0) sdk_os_sleep(10);
    }
    return got;
}

int main(void) {
    net_udp_client* server = net_udp_client_create(); /* each with its socket */
    net_udp_client* client = net_udp_client_create();
    unsigned short port = free_udp_port(), from_port = 0;
    char buf[1500], from[16];
    int seen = 0, waited;
    sdk_timer* timer;

    sdk_os_set_timer_interval(100); /* a tick every 100 ms; taken only before start-up */
    EXPECT(sdk_os_startup(0, 0) == 1);
    timer = sdk_timer_create(on_timer, 250, &fired); /* every ceil(250 / 100) = 3 ticks */

    /* The dispatcher watches open UDP sockets but owns none of their events: each event
     * writes an error report with an empty message to standard error. */
    EXPECT(net_udp_client_set_local(server, "127.0.0.1", port) && net_udp_client_open(server));
    EXPECT(net_udp_client_set_local(client, "127.0.0.1", 0) && net_udp_client_open(client));
    EXPECT(net_udp_client_send(client, "ping", 4, "127.0.0.1", port) == 4);
    EXPECT(read_within(server, buf, sizeof buf, from, &from_port) == 4);
    EXPECT(memcmp(buf, "ping", 4) == 0 && strcmp(from, "127.0.0.1") == 0);
    printf("server: \"ping\" from %s:%u\n", from, from_port);
    EXPECT(net_udp_client_send(server, "pong", 4, from, from_port) == 4); /* the answer */
    EXPECT(read_within(client, buf, sizeof buf, from, &from_port) == 4);
    EXPECT(memcmp(buf, "pong", 4) == 0 && from_port == port);
    printf("client: \"pong\" from %s:%u\n", from, from_port);

    /* Callbacks run under the main lock: while it is held, none of them runs. */
    for (waited = 0; waited < 3000 && seen < 3; waited += 10) {
        sdk_main_lock();
        seen = fired;
        sdk_main_unlock();
        sdk_os_sleep(10);
    }
    printf("the timer fired %d times\n", seen);
    EXPECT(seen >= 3);

    EXPECT(sdk_timer_destroy(timer) == 1); /* timers and TCP clients go before cleanup */
    net_udp_client_destroy(server); /* cleanup would close UDP clients, but not free them */
    net_udp_client_destroy(client);
    EXPECT(sdk_os_cleanup() == -1); /* the last cleanup stops the runtime */
    return 0;
}

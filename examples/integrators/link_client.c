/* A device link client: connects a net link to a device (IPv4 or IPv6, plain or over TLS),
 * sends one command packet and prints the packets that come back, until the replies it
 * waits for came, the device closed the connection, or 10 seconds passed.
 *
 * Usage: link_client [--tls DIR] HOST PORT TEXT [REPLIES]
 *   --tls DIR  TLS with DIR/ca-cert.pem (the CA the device's certificate must verify
 *              against; the certificate must also name HOST), DIR/client-cert.pem and
 *              DIR/client-key.pem; the key's pass phrase is taken from the environment
 *              variable NEBRIX_TLS_PASSPHRASE when it is set
 *   REPLIES    the number of replies to wait for (default 1)
 * Exit status: 0 every reply came; 1 the connection failed or ended first, or the time ran
 * out; 2 a usage error. */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nebrix/link.h>
#include <nebrix/log.h>
#include <nebrix/os.h>
#include <nebrix/tls.h>

/* Written by the callbacks on the dispatcher thread and read by main under the main lock,
 * which every callback runs under. */
static int replies, connected, ended;

static void print_text(const char* data, int len) {
    int i;
    putchar('"');
    for (i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            putchar(c);
        else
            printf("\\x%02x", c);
    }
    putchar('"');
}

/* One whole packet; data lies in the link's receive buffer and is valid only during the
 * call. Headers carry no alignment: copy them out before reading their fields. */
static int32_t on_packet(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    (void)link;
    (void)udata;
    replies++;
    if (kind == LINK_PACK_CMD && len >= (int32_t)sizeof(LINK_CMD_HEAD)) {
        LINK_CMD_HEAD h;
        memcpy(&h, data, sizeof h);
        printf("reply %d: command, %d bytes, seq %u, payload ", replies, (int)len,
               (unsigned)h.usSeq);
        print_text(data + sizeof h, len - (int32_t)sizeof h);
    } else if (kind == LINK_PACK_DATA && len >= (int32_t)sizeof(LINK_DATA_HEAD)) {
        LINK_DATA_HEAD h;
        memcpy(&h, data, sizeof h);
        printf("reply %d: data, %d bytes, seq %u, %d payload bytes", replies, (int)len,
               (unsigned)h.uiSeq, (int)(len - (int32_t)sizeof h));
    } else {
        printf("reply %d: %s packet, %d bytes", replies,
               kind == LINK_PACK_ODNS ? "ODNS" : kind == LINK_PACK_MOBILE ? "mobile" : "other",
               (int)len);
    }
    printf("\n");
    fflush(stdout);
    return 0;
}

/* The peer closed or reset the connection, a read failed, or the client was closed. The
 * link stays ours: main destroys it once it has seen the flag. */
static int32_t on_gone(net_link* link, void* udata) {
    (void)link;
    (void)udata;
    ended = 1;
    return 0;
}

static int on_connect(net_tcp_client* client, void* arg) {
    (void)client;
    (void)arg;
    connected = 1;
    return 0;
}

/* Process-wide, before any client opens: every active connect runs over TLS from now on. */
static int set_up_tls(const char* dir) {
    char folder[245];
    const char* pass = getenv("NEBRIX_TLS_PASSPHRASE");
    size_t n = strlen(dir);
    /* The folder's text is put directly before the file names. */
    if (n == 0 || n + (dir[n - 1] != '/') >= sizeof folder) {
        fprintf(stderr, "--tls %s: a folder of at most %d characters\n", dir,
                (int)sizeof folder - 1);
        return 0;
    }
    snprintf(folder, sizeof folder, "%s%s", dir, dir[n - 1] == '/' ? "" : "/");
    if (sdk_os_set_usr_flag(1) != 0) {
        fprintf(stderr, "TLS cannot be switched on: OpenSSL did not initialise\n");
        return 0;
    }
    /* A pass phrase is never put on a command line, where other users can read it. */
    if (sdk_os_set_cur_path(folder) != 0 || (pass && sdk_os_set_ssl_passphrase(pass) != 0)) {
        fprintf(stderr, "the TLS settings were refused\n");
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    const char *tls_dir = NULL, *host, *text;
    int arg = 1, want = 1, port, waited, rc = 1, got = 0, up = 0, gone = 0, sent, status;
    net_link* link;
    net_tcp_client* client;

    if (argc > 2 && strcmp(argv[1], "--tls") == 0) {
        tls_dir = argv[2];
        arg = 3;
    }
    if (argc - arg < 3 || argc - arg > 4) {
        fprintf(stderr, "usage: %s [--tls DIR] HOST PORT TEXT [REPLIES]\n", argv[0]);
        return 2;
    }
    host = argv[arg];
    port = atoi(argv[arg + 1]);
    text = argv[arg + 2];
    if (argc - arg == 4) want = atoi(argv[arg + 3]);
    if (port < 1 || port > 65535 || want < 1 || strlen(text) > LINK_MAX_PAYLOAD) {
        fprintf(stderr, "PORT is 1 to 65535, REPLIES at least 1, TEXT at most %d bytes\n",
                LINK_MAX_PAYLOAD);
        return 2;
    }

    if (sdk_os_startup(0, 0) != 1) {
        fprintf(stderr, "the runtime did not start\n");
        return 1;
    }
    if (tls_dir && !set_up_tls(tls_dir)) {
        sdk_os_cleanup();
        return 2;
    }

    link = net_link_create();
    client = net_tcp_client_create();
    if (strchr(host, ':')) net_tcp_client_set_ip_ver(client, 1); /* before the address */
    if (!link || !client || !net_tcp_client_set_remote(client, host, (unsigned short)port)) {
        fprintf(stderr, "%s: not an IPv4 or IPv6 address\n", host);
        net_tcp_client_destroy(client);
        net_link_destroy(link);
        sdk_os_cleanup();
        return 2;
    }
    net_tcp_client_bind_connect(client, on_connect, NULL);
    net_link_set_core(link, client); /* the link owns the client from here on */
    net_link_bind_parase_protocol(link, on_packet);
    net_link_bind_disconnect(link, on_gone);
    /* 0 when the connect cannot even start (or, with TLS, a certificate file did not
     * load); the client is closed again then. */
    if (!net_tcp_client_open(client, NBX_INVALID_SOCKET)) {
        fprintf(stderr, "cannot connect to %s port %d%s\n", host, port,
                tls_dir ? " (check the files in the --tls folder)" : "");
        net_link_destroy(link);
        sdk_os_cleanup();
        return 1;
    }
    /* Sends never wait: while the client connects (and runs the TLS handshake) the packet
     * is queued, and it leaves once the connection is up. -1: the connection failed
     * already (a refused connect can fail at once). */
    sent = net_link_send_command(link, text, (int)strlen(text)) >= 0;
    for (waited = 0; sent && waited < 10000; waited += 10) {
        sdk_main_lock();
        got = replies;
        up = connected;
        gone = ended;
        status = net_tcp_client_get_status(client);
        sdk_main_unlock();
        /* A failed connect closes the client without a callback. */
        if (got >= want || gone || (!up && status == NET_TCP_CLIENT_CLOSED)) break;
        sdk_os_sleep(10);
    }
    sdk_main_lock();
    got = replies;
    up = connected;
    gone = ended;
    sdk_main_unlock();
    if (got >= want)
        rc = 0;
    else if (!up)
        fprintf(stderr, "cannot connect to %s port %d\n", host, port);
    else if (!sent)
        fprintf(stderr, "the command could not be sent\n");
    else if (gone)
        fprintf(stderr, "the device closed the connection after %d of %d replies%s\n", got,
                want, tls_dir && got == 0 ? " (the TLS handshake may have failed)" : "");
    else
        fprintf(stderr, "%d of %d replies came within 10 s\n", got, want);
    printf("%d %s\n", got, got == 1 ? "reply" : "replies");

    net_link_destroy(link); /* closes and destroys the client too */
    sdk_os_cleanup();
    return rc;
}

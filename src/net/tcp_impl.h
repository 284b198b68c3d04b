// The TCP objects as the dispatcher and the TLS layer see them.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "nebrix/dlist.h"
#include "nebrix/mutex.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"

struct net_tcp_client {
    char remote_ip[16];
    unsigned short remote_port;
    char local_ip[16];
    unsigned short local_port;
    int status;
    void* udata;
    net_tcp_client_cbk connect_cb;
    void* connect_arg;
    net_tcp_client_cbk disconnect_cb;
    void* disconnect_arg;
    net_tcp_client_cbk read_cb;
    void* read_arg;
    net_tcp_client_cbk write_cb;
    void* write_arg;
    int connectfd;
    adt_dlist_node* node;
    int rcv_paused;
    void* ssl_ctx;
    void* ssl;
    int ssl_ready;
    sdk_mutex ssl_write_mtx;
    sdk_mutex ssl_read_mtx;
    char ip_ver;
    char remote_ip6[64];
    char local_ip6[64];
    std::uint32_t epoch;  // start-up the client was listed in
    int destroying;       // set by net_tcp_client_destroy for the time of its close
    unsigned ssl_reads;   // TLS reads made, under the TLS lock (a callback read or not)
};

struct net_tcp_server {
    char local_ip[16];
    int port;
    int status;
    net_tcp_server_cbk accept_cb;
    void* accept_arg;
    int listenfd;
    adt_dlist_node* node;
    char local_ip6[64];
    int listenfd6;
    int status6;
    char ip_ver;
    std::uint32_t epoch;
    // Which listen addresses the caller gave: one family alone listens on that family only.
    bool local_ip_set;
    bool local_ip6_set;
    int bound_port;  // the port the open listeners got (port may be 0), 0 while closed
};

namespace nbx::net {

inline constexpr int kStatusClosed = 0;
inline constexpr int kStatusConnecting = 1;
inline constexpr int kStatusConnected = 2;

// The registered owner of a socket, or null. Each walks its registry under its lock.
net_tcp_server* os_find_server(int fd);
net_tcp_client* os_find_client(int fd);

// Dispatcher thread, under the main lock.
void dispath_server_ex();
void net_dispath_server(int fd, net_tcp_server* server, unsigned event);
void dispath_client(int fd, net_tcp_client* client, unsigned event);
// Socket events that carry an error (the routing has logged them): a connect that failed
// closes the client without a callback; a reset reaches the owner as a read event.
void client_connect_failed(net_tcp_client* client);
void client_reset(net_tcp_client* client);

// Sends the buffers in order as one write (a TLS client writes them one by one and stops
// at the first not taken whole): the bytes taken, 0 when the socket would block or the client is still connecting, -1 on failure
// or when the client is not open. The buffers together hold at most INT_MAX bytes.
int client_sendv(net_tcp_client* client, const iovec* iov, int count);

// Cleanup: closes every listed server.
void close_all_servers();

}  // namespace nbx::net

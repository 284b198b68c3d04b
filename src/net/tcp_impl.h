// The TCP objects as the dispatcher and the TLS layer see them.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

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
    // The one lock of the client's socket use: every send and read, and every use of its
    // TLS object (OpenSSL forbids using one from two threads at once).
    sdk_mutex io_mtx;
    char ip_ver;
    char remote_ip6[64];
    char local_ip6[64];
    std::uint32_t epoch;  // start-up the client was listed in
    int destroying;       // set by net_tcp_client_destroy for the time of its close
    // Set by a TLS read that left bytes the socket will not announce; cleared by the
    // dispatcher before each read callback. Accessed atomically.
    int tls_unread;
    int handshaking;  // a TLS handshake under way with its deadline armed; under io_mtx
    int last_error;   // errno of the last failure (0 none), for net_tcp_client_get_error
    // How the kernel notices a peer that vanished, applied to each socket of the client:
    // keepalive after keepalive_idle s of silence (0: off), then keepalive_count probes
    // keepalive_interval s apart (0: the system's value); user_timeout_ms for sent bytes
    // that stay unacknowledged (0: the system's rule).
    int keepalive_idle, keepalive_interval, keepalive_count;
    int user_timeout_ms;
};

// Holds the client's io_mtx.
struct IoLock {
    explicit IoLock(net_tcp_client* c) : c_(c) { sdk_mutex_lock(&c_->io_mtx); }
    ~IoLock() { sdk_mutex_unlock(&c_->io_mtx); }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;
    net_tcp_client* c_;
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
// Socket events that carry an error (the routing has logged them), error being its errno:
// a connect that failed closes the client without a callback; a reset, or a connection
// the kernel gave up on, reaches the owner as a read event. Both report the reason and
// keep the errno for net_tcp_client_get_error.
void client_connect_failed(net_tcp_client* client, int error);
void client_reset(net_tcp_client* client, int error);

// Keeps err (an errno, 0 ignored) as the client's last failure.
void note_failure(net_tcp_client* client, int err);
// The remote address as reports name it: "<address> port <port>".
std::string peer_text(const net_tcp_client* client);

// Sends the buffers in order as one write (a TLS client writes them one by one and stops
// at the first not taken whole): the bytes taken, 0 when the socket would block or the client is still connecting, -1 on failure
// or when the client is not open. The buffers together hold at most INT_MAX bytes.
int client_sendv(net_tcp_client* client, const iovec* iov, int count);

// Cleanup: closes every listed server.
void close_all_servers();

}  // namespace nbx::net

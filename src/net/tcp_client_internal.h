// What the files of the TCP client share: the state fields read from any thread, the
// callback scopes, the registry, the one teardown, the transport, and the per-file entry
// points the dispatcher's events reach. The files, one per job:
//   tcp_client.cpp           the object (create, destroy, callbacks, udata), the registry
//                            and the dispatcher's events
//   tcp_client_open.cpp      addresses, the active open and connect, the adoption
//   tcp_client_read.cpp      reads, the read callback with the re-read rule, the discard
//   tcp_client_send.cpp      sends, one buffer or several
//   tcp_client_transport.cpp the plain and the TLS transport: their differences in one place
//   tcp_client_teardown.cpp  every end of a connection, and close
//   tcp_client_options.cpp   socket options: receive buffer, keepalive, user timeout
#pragma once

#include <sys/uio.h>

#include "net/runtime.h"
#include "net/tcp_impl.h"
#include "net/tls.h"

namespace nbx::net::tcp {

// Sends and reads may come from any thread while the dispatcher changes the state, so
// the two fields they look at are accessed atomically.
inline int status_of(const net_tcp_client* c) {
    return __atomic_load_n(&c->status, __ATOMIC_ACQUIRE);
}
inline void set_status(net_tcp_client* c, int v) {
    __atomic_store_n(&c->status, v, __ATOMIC_RELEASE);
}
inline int fd_of(const net_tcp_client* c) {
    return __atomic_load_n(&c->connectfd, __ATOMIC_ACQUIRE);
}
inline void set_fd(net_tcp_client* c, int v) {
    __atomic_store_n(&c->connectfd, v, __ATOMIC_RELEASE);
}
inline bool is_ipv6(const net_tcp_client* c) { return c->ip_ver == 1; }
inline bool tls_on(const net_tcp_client* c) {
    return s_ssl_enable.load() && __atomic_load_n(&c->ssl_ready, __ATOMIC_ACQUIRE);
}

constexpr const char* kOpen = "net_tcp_client_open";

// Callbacks may close or destroy their own client. Every callback runs under the main lock,
// and each one in progress has a scope; destroying a client marks the scopes of it, so
// that the code which made the call never touches the freed object. Guarded by the main lock.
struct CallbackScope {
    net_tcp_client* client;
    bool destroyed;
    CallbackScope* outer;
};
extern CallbackScope* s_scopes;
void forget_in_scopes(net_tcp_client* c);
// Calls cb under the main lock; false when the callback destroyed the client.
bool call(net_tcp_client_cbk cb, net_tcp_client* c, void* arg, int* result = nullptr);

// The registry: s_client_list and its index by socket.
void client_list(net_tcp_client* c);
void client_unlist(net_tcp_client* c, int fd);

// The ways a connection ends. Each keeps the reports and callbacks its path has always had.
enum class End {
    close_call,      // net_tcp_client_close: disconnect callback on the caller's thread
    close_event,     // the peer closed: disconnect callback
    drop,            // a read callback asked for it, or the discard met the end or an error
    connect_failed,  // no callback: a caller reconnecting from it would spin on a refused port
};
void teardown(net_tcp_client* c, End how);
// The socket of an active open that failed before it was registered; returns 0.
int fail_active_open(net_tcp_client* c, int fd);

// The connection is up (connect callback made): the TLS handshake starts, with its deadline.
void start_tls(net_tcp_client* c);
int open_active(net_tcp_client* c);
int open_adopted(net_tcp_client* c, int fd);

// The read callback (or the discard) for one read event; true when it calls for another
// read event at once (the re-read rule).
bool on_read(net_tcp_client* c);
// The write callback for one write event; over TLS the handshake's next step comes first.
void on_write(net_tcp_client* c);

// The new socket's keepalive and user timeout, from the client's settings.
void apply_liveness(net_tcp_client* c, int fd);
// The settings a new client starts with.
void default_liveness(net_tcp_client* c);

// The transport, for a connected client with io_mtx held: bytes, 0 for "nothing now" or
// "try again", -1 for the end or an error (its errno kept for net_tcp_client_get_error).
int transport_read(net_tcp_client* c, void* buf, int size);
int transport_send(net_tcp_client* c, const void* data, int len);
int transport_sendv(net_tcp_client* c, const iovec* iov, int count);

}  // namespace nbx::net::tcp

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/address.h"
#include "net/lock_order.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "net/socket_options.h"
#include "net/tcp_impl.h"
#include "net/tls.h"

using namespace nbx::net;

namespace {

constexpr int kDiscardChunk = 8096;

// Sends and reads may come from any thread while the dispatcher changes the state, so
// the two fields they look at are accessed atomically.
int status_of(const net_tcp_client* c) { return __atomic_load_n(&c->status, __ATOMIC_ACQUIRE); }
void set_status(net_tcp_client* c, int v) { __atomic_store_n(&c->status, v, __ATOMIC_RELEASE); }
int fd_of(const net_tcp_client* c) { return __atomic_load_n(&c->connectfd, __ATOMIC_ACQUIRE); }
void set_fd(net_tcp_client* c, int v) { __atomic_store_n(&c->connectfd, v, __ATOMIC_RELEASE); }

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool is_ipv6(const net_tcp_client* c) { return c->ip_ver == 1; }
bool tls_on(const net_tcp_client* c) {
    return s_ssl_enable.load() && __atomic_load_n(&c->ssl_ready, __ATOMIC_ACQUIRE);
}

// s_client_list's index by socket, so that routing an event costs no list walk. It holds
// exactly the listed clients and is guarded by the list's lock.
struct IndexEntry {
    net_tcp_client* client;
    std::uint32_t epoch;
};
std::vector<IndexEntry>& s_client_index = *new std::vector<IndexEntry>;

void client_list(net_tcp_client* c) {
    adt_dlist* list = s_client_list;
    c->epoch = s_epoch.load(std::memory_order_acquire);
    adt_dlist_lock(list);
    c->node = adt_dlist_insert(list, nullptr, &c);
    if (c->node && fd_of(c) >= 0) {
        auto fd = static_cast<std::size_t>(fd_of(c));
        if (s_client_index.size() <= fd) s_client_index.resize(fd + 1024, IndexEntry{nullptr, 0});
        s_client_index[fd] = {c, c->epoch};
    }
    adt_dlist_unlock(list);
}

void client_unlist(net_tcp_client* c, int fd) {
    adt_dlist* list = s_client_list;
    if (list && c->node && c->epoch == s_epoch.load(std::memory_order_acquire)) {
        adt_dlist_lock(list);
        adt_dlist_delete(list, c->node);
        if (fd >= 0 && static_cast<std::size_t>(fd) < s_client_index.size() &&
            s_client_index[static_cast<std::size_t>(fd)].client == c)
            s_client_index[static_cast<std::size_t>(fd)] = {nullptr, 0};
        adt_dlist_unlock(list);
    }
    c->node = nullptr;
}

// Callbacks may close or destroy their own client. Every callback runs under the main lock,
// and each one in progress has a scope here; destroying a client marks the scopes of it, so
// that the code which made the call never touches the freed object. Guarded by the main lock.
struct CallbackScope {
    net_tcp_client* client;
    bool destroyed;
    CallbackScope* outer;
};
CallbackScope* s_scopes = nullptr;

void forget_in_scopes(net_tcp_client* c) {
    for (CallbackScope* s = s_scopes; s; s = s->outer)
        if (s->client == c) s->destroyed = true;
}

// Calls cb under the main lock; false when the callback destroyed the client.
bool call(net_tcp_client_cbk cb, net_tcp_client* c, void* arg, int* result = nullptr) {
    if (!cb) {
        if (result) *result = 0;
        return true;
    }
    sdk_main_lock();
    CallbackScope scope{c, false, s_scopes};
    s_scopes = &scope;
    int r = cb(c, arg);
    s_scopes = scope.outer;
    sdk_main_unlock();
    if (result) *result = r;
    return !scope.destroyed;
}

// The ways a connection ends. Each keeps the reports and callbacks its path has always had.
enum class End {
    close_call,      // net_tcp_client_close: disconnect callback on the caller's thread
    close_event,     // the peer closed: disconnect callback
    drop,            // a read callback asked for it, or the discard met the end or an error
    connect_failed,  // no callback: a caller reconnecting from it would spin on a refused port
};

// The one teardown of a connection: status, the TLS objects, the socket's notifications,
// its deferred close, the registry, then the callback. The descriptor is released by the
// dispatcher after every event already queued for it, so its number cannot be reused by a
// new socket while those events are still on their way.
void teardown(net_tcp_client* c, End how) {
    sdk_main_lock();
    int fd;
    {
        // A send or read on another thread finishes first; later ones find the client
        // closed, so none can use the number once the dispatcher releases it.
        IoLock io(c);
        fd = fd_of(c);
        set_status(c, kStatusClosed);
        if (s_ssl_enable.load()) {
            // A close the owner asked for is told to the peer; a drop after a failure is not.
            if (how == End::close_call) ssl_close_notify(c);
            ssl_uninit(c);
        }
        set_fd(c, kInvalidSocket);
    }
    os_async_select(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    client_unlist(c, fd);
    os_post_close(fd);
    if (how != End::connect_failed) call(c->disconnect_cb, c, c->disconnect_arg);
    sdk_main_unlock();
    if (how == End::drop) NBX_REPORT_IN("dispath_client", "dispath_client:disconnect\n");
}

// The socket of an active open that failed before it was registered: nothing can be
// queued for it, so it goes at once.
int fail_active_open(net_tcp_client* c, int fd) {
    if (fd >= 0) ::close(fd);
    set_fd(c, kInvalidSocket);
    set_status(c, kStatusClosed);
    return 0;
}

constexpr const char* kOpen = "net_tcp_client_open";

// The liveness settings a new client starts with.
struct Liveness {
    int keepalive_idle = 0, keepalive_interval = 0, keepalive_count = 0;
    int user_timeout_ms = 0;
};
std::mutex s_liveness_mu;
Liveness s_liveness;

// The client's liveness settings on a new socket (which has them off); a refusal is
// reported and the socket kept: it works, only without the help.
void apply_liveness(net_tcp_client* c, int fd) {
    if (c->keepalive_idle > 0 &&
        !set_keepalive(fd, c->keepalive_idle, c->keepalive_interval, c->keepalive_count))
        NBX_REPORT_ERRNO_IN(kOpen, "keepalive %d/%d/%d", c->keepalive_idle,
                            c->keepalive_interval, c->keepalive_count);
    if (c->user_timeout_ms > 0 && !set_user_timeout(fd, c->user_timeout_ms))
        NBX_REPORT_ERRNO_IN(kOpen, "TCP_USER_TIMEOUT %d ms", c->user_timeout_ms);
}

// The socket address of the client's text for its family, with port; an empty text is the
// any-address where empty_is_any. False when the text does not parse.
bool socket_address(bool v6, const char* v4_text, const char* v6_text, unsigned short port,
                    bool empty_is_any, sockaddr_storage* out, socklen_t* len) {
    *out = sockaddr_storage{};
    const char* text = v6 ? v6_text : v4_text;
    const bool any = empty_is_any && !text[0];
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        *len = sizeof(sockaddr_in6);
        return any || parse_ipv6(text, &a->sin6_addr);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    *len = sizeof(sockaddr_in);
    return any || parse_ipv4(text, &a->sin_addr);
}

// The remote address of an active open, or false after a report.
bool remote_address(const net_tcp_client* c, sockaddr_storage* out, socklen_t* len) {
    if (socket_address(is_ipv6(c), c->remote_ip, c->remote_ip6, c->remote_port, false, out, len))
        return true;
    NBX_REPORT_IN(kOpen, is_ipv6(c) ? "[net_tcp_client_open] api_socket_inet_pton FAILED2!"
                                    : "[net_tcp_client_open] remote ipv4 address FAILED!");
    return false;
}

// The local address of an active open (false after a report); *wanted tells whether a
// local bind was asked for at all.
bool local_address(const net_tcp_client* c, sockaddr_storage* out, socklen_t* len, bool* wanted) {
    *wanted = c->local_port != 0 || c->local_ip[0] || c->local_ip6[0];
    if (socket_address(is_ipv6(c), c->local_ip, c->local_ip6, c->local_port, true, out, len))
        return true;
    NBX_REPORT_IN(kOpen, is_ipv6(c) ? "[net_tcp_client_open] api_socket_inet_pton fail!"
                                    : "[net_tcp_client_open] local ipv4 address FAILED!");
    return false;
}

// The connection is up (connect callback made): the TLS handshake starts, with its deadline.
void start_tls(net_tcp_client* c) {
    if (s_ssl_enable.load() && status_of(c) == kStatusConnected && !ssl_connect(c))
        NBX_REPORT_IN("dispath_client", "ssl_connect fail!");
}

// Both addresses are checked before a socket exists, so that a text that does not parse
// opens nothing and connects nowhere.
int open_active(net_tcp_client* c) {
    const bool v6 = is_ipv6(c);
    sockaddr_storage remote, local;
    socklen_t remote_len = 0, local_len = 0;
    bool bind_local = false;
    if (!remote_address(c, &remote, &remote_len) ||
        !local_address(c, &local, &local_len, &bind_local))
        return 0;

    int fd = open_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0, kOpen);
    if (fd < 0) return 0;
    disable_linger(fd,
                   "setsockopt(client->connectfd, SOL_SOCKET, SO_DONTLINGER, (char*)&no_linger, "
                   "sizeof(BOOL)) == SOCKET_ERROR");
    apply_liveness(c, fd);
    if (bind_local && ::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
        NBX_REPORT_IN(kOpen, v6 ? "[net_tcp_client_open] BIND LOCAL ipv6 FAILED!"
                                : "[net_tcp_client_open] BIND LOCAL ipv4 FAILED!");
        return fail_active_open(c, fd);
    }
    set_fd(c, fd);
    set_status(c, kStatusConnecting);
    if (s_ssl_enable.load() && !ssl_init(c)) {
        NBX_REPORT_IN(kOpen, "ssl_init fail!");
        return fail_active_open(c, fd);
    }
    if (!os_async_select(fd, kClientMask)) {
        NBX_REPORT_ERRNO_IN(kOpen, "");
        if (s_ssl_enable.load()) ssl_uninit(c);
        return fail_active_open(c, fd);
    }
    client_list(c);

    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len);
    int err = rc == 0 ? 0 : errno;
    // A failure is told by a connect event with its error, as for a connect that fails later.
    os_note_connect(fd, err);
    if (rc == 0) {
        sdk_main_lock();
        if (status_of(c) == kStatusConnecting) {
            set_status(c, kStatusConnected);
            if (call(c->connect_cb, c, c->connect_arg)) start_tls(c);
        }
        sdk_main_unlock();
    }
    return 1;
}

void fill_addresses(net_tcp_client* c) {
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (is_ipv6(c)) {
        if (::getpeername(fd_of(c), reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
            c->remote_port = ntohs(a->sin6_port);
            api_socket_inet_ntop(AF_INET6, &a->sin6_addr, c->remote_ip6, sizeof c->remote_ip6);
        } else {
            NBX_REPORT_IN(kOpen, "net_tcp_client_open:getpeername fail");
        }
        if (::getsockname(fd_of(c), reinterpret_cast<sockaddr*>(&self), &self_len) == 0) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&self);
            c->local_port = ntohs(a->sin6_port);
            api_socket_inet_ntop(AF_INET6, &a->sin6_addr, c->local_ip6, sizeof c->local_ip6);
        } else {
            NBX_REPORT_IN(kOpen, "net_tcp_client_open:getsockname fail");
        }
        return;
    }
    if (::getpeername(fd_of(c), reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        peer.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&peer);
        c->remote_port = ntohs(a->sin_port);
        api_socket_inet_ntop(AF_INET, &a->sin_addr, c->remote_ip, sizeof c->remote_ip);
    } else {
        NBX_REPORT_IN(kOpen, "");
    }
    if (::getsockname(fd_of(c), reinterpret_cast<sockaddr*>(&self), &self_len) == 0 &&
        self.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&self);
        c->local_port = ntohs(a->sin_port);
        api_socket_inet_ntop(AF_INET, &a->sin_addr, c->local_ip, sizeof c->local_ip);
    } else {
        NBX_REPORT_IN(kOpen, "");
    }
}

// Only a connected stream socket can be adopted: any other number would leave a client
// "connected" to nothing.
bool is_connected_stream(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
    if (type != SOCK_STREAM) {
        errno = ENOTSOCK;
        return false;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

int open_adopted(net_tcp_client* c, int fd) {
    if (fd_of(c) != kInvalidSocket) {
        sdk_log_msg("");
        return 0;
    }
    if (!is_connected_stream(fd)) {
        NBX_REPORT_ERRNO_IN(kOpen, "not a connected stream socket: %d", fd);
        return 0;
    }
    // The dispatcher must never wait on it.
    if (!net_set_nonblocking(fd)) return 0;
    apply_liveness(c, fd);
    set_fd(c, fd);
    set_status(c, kStatusConnected);
    fill_addresses(c);
    if (!os_async_select(fd, kClientMask)) {
        NBX_REPORT_ERRNO_IN(kOpen, "");
        set_fd(c, kInvalidSocket);
        set_status(c, kStatusClosed);
        return 0;
    }
    client_list(c);
    return 1;
}

// The read callback for one read event. True when the connection is still up over TLS and
// the callback's reads left bytes the socket will never announce (the re-read rule of
// ssl_take_unread): the caller then reads again without waiting for the socket.
bool on_read(net_tcp_client* c) {
    const bool tls = tls_on(c);
    if (tls) ssl_read_event(c);
    if (c->read_cb) {
        int result = 0;
        if (!call(c->read_cb, c, c->read_arg, &result)) return false;
        if (result == -1 && status_of(c) == kStatusConnected) {
            teardown(c, End::drop);
            return false;
        }
        return tls && status_of(c) == kStatusConnected && tls_on(c) && ssl_take_unread(c);
    }
    char buf[kDiscardChunk];
    if (tls) {
        int n;
        {
            IoLock io(c);
            while ((n = ssl_client_read(c, buf, sizeof buf)) > 0) {
            }
        }
        if (n < 0) teardown(c, End::drop);
        return false;
    }
    ssize_t n;
    int err = 0;
    do {
        n = ::recv(fd_of(c), buf, sizeof buf, 0);
        err = errno;
    } while (n > 0);
    os_note_recv(fd_of(c));
    if (n == 0 || !would_block(err)) teardown(c, End::drop);
    return false;
}

}  // namespace

namespace nbx::net {

void note_failure(net_tcp_client* c, int err) {
    if (err != 0) __atomic_store_n(&c->last_error, err, __ATOMIC_RELEASE);
}

std::string peer_text(const net_tcp_client* c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s port %u", is_ipv6(c) ? c->remote_ip6 : c->remote_ip,
                  static_cast<unsigned>(c->remote_port));
    return text;
}

net_tcp_client* os_find_client(int fd) {
    adt_dlist* list = s_client_list;
    if (!list || fd < 0) return nullptr;
    net_tcp_client* found = nullptr;
    adt_dlist_lock(list);
    auto i = static_cast<std::size_t>(fd);
    if (i < s_client_index.size() && s_client_index[i].client &&
        s_client_index[i].epoch == s_epoch.load(std::memory_order_acquire))
        found = s_client_index[i].client;
    adt_dlist_unlock(list);
    return found;
}

void dispath_client(int, net_tcp_client* c, unsigned event) {
    switch (event) {
    case FD_CONNECT:
        if (status_of(c) != kStatusConnecting) return;
        set_status(c, kStatusConnected);
        if (!call(c->connect_cb, c, c->connect_arg)) return;
        start_tls(c);
        return;
    case FD_READ:
        if (status_of(c) == kStatusConnected && !c->rcv_paused && on_read(c))
            os_post_socket_event(fd_of(c), FD_READ, 0);
        return;
    case FD_TIMEOUT:
        if (status_of(c) == kStatusConnected && tls_on(c) && ssl_handshake_overdue(c))
            teardown(c, End::drop);
        return;
    case FD_WRITE:
        if (status_of(c) == kStatusConnected) call(c->write_cb, c, c->write_arg);
        return;
    case FD_CLOSE:
        // What the TLS layer still holds is delivered before the end, as the socket's own
        // bytes are, for as long as the owner's reads leave some (the re-read rule).
        if (status_of(c) == kStatusConnected && tls_on(c) && !c->rcv_paused) {
            CallbackScope guard{c, false, s_scopes};  // on_read may destroy the client
            s_scopes = &guard;
            while (on_read(c) && !guard.destroyed) {
            }
            s_scopes = guard.outer;
            if (guard.destroyed) return;
        }
        if (status_of(c) != kStatusClosed) teardown(c, End::close_event);
        return;
    default:
        return;
    }
}

void client_connect_failed(net_tcp_client* c, int error) {
    if (status_of(c) != kStatusConnecting) return;
    note_failure(c, error);
    sdk_log_msg("connect to %s failed: %s", peer_text(c).c_str(), std::strerror(error));
    teardown(c, End::connect_failed);
}

void client_reset(net_tcp_client* c, int error) {
    if (status_of(c) != kStatusConnected) return;
    note_failure(c, error);
    NBX_REPORT_IN("dispath_client", "the connection to %s failed: %s", peer_text(c).c_str(),
                  std::strerror(error));
    // Delivered as a read event: the owner's read then returns -1 and its usual handling
    // of a read error runs (without a read callback, the discard drops the connection).
    dispath_client(fd_of(c), c, FD_READ);
}

}  // namespace nbx::net

extern "C" {

NBX_API net_tcp_client* net_tcp_client_create(void) {
    auto* c = static_cast<net_tcp_client*>(std::calloc(1, sizeof(net_tcp_client)));
    if (!c) {
        NBX_REPORT("");
        return nullptr;
    }
    set_fd(c, kInvalidSocket);
    {
        std::lock_guard lock(s_liveness_mu);
        c->keepalive_idle = s_liveness.keepalive_idle;
        c->keepalive_interval = s_liveness.keepalive_interval;
        c->keepalive_count = s_liveness.keepalive_count;
        c->user_timeout_ms = s_liveness.user_timeout_ms;
    }
    // Made once per client and kept across its connections.
    sdk_mutex_init(&c->io_mtx, 1);
    return c;
}

NBX_API int net_tcp_client_destroy(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    // A destroy from the client's own disconnect callback, during the destroy's close,
    // leaves the freeing to the outer destroy.
    if (client->destroying) {
        sdk_main_unlock();
        return 1;
    }
    client->destroying = 1;
    net_tcp_client_close(client);
    forget_in_scopes(client);
    sdk_main_unlock();
    sdk_mutex_destroy(&client->io_mtx);
    std::free(client);
    return 1;
}

NBX_API int net_tcp_client_set_ip_ver(net_tcp_client* client, char ver) {
    if (!client) {
        NBX_REPORT("");
        return 0;
    }
    client->ip_ver = ver;
    return 1;
}

namespace {

// An empty local text means "any address"; every other text must parse for the client's
// family, so that a mistyped address is refused here and not connected to a host nobody
// named.
int set_address(net_tcp_client* c, const char* ip, unsigned short port, bool local,
                const char* v4_message, const char* v6_message) {
    if (!c || status_of(c) != kStatusClosed || !ip) {
        sdk_log_msg("");
        return 0;
    }
    std::size_t len = std::strlen(ip);
    const bool v6 = is_ipv6(c);
    if (len >= (v6 ? sizeof c->remote_ip6 : sizeof c->remote_ip)) {
        sdk_log_msg("%s", v6 ? v6_message : v4_message);
        return 0;
    }
    if (!(local && len == 0)) {
        in6_addr a6;
        in_addr a4;
        if (v6 ? !parse_ipv6(ip, &a6) : !parse_ipv4(ip, &a4)) {
            NBX_REPORT_IN(local ? "net_tcp_client_set_local" : "net_tcp_client_set_remote",
                          v6 ? "not an ipv6 address" : "not an ipv4 address");
            return 0;
        }
    }
    char* field = local ? (v6 ? c->local_ip6 : c->local_ip) : (v6 ? c->remote_ip6 : c->remote_ip);
    std::memcpy(field, ip, len + 1);
    (local ? c->local_port : c->remote_port) = port;
    return 1;
}

}  // namespace

NBX_API int net_tcp_client_set_remote(net_tcp_client* client, const char* ip, unsigned short port) {
    return set_address(client, ip, port, false, "net_tcp_client_set_remote ipv4!",
                       "net_tcp_client_set_remote ipv6!");
}

NBX_API int net_tcp_client_set_local(net_tcp_client* client, const char* ip, unsigned short port) {
    return set_address(client, ip, port, true, "net_tcp_client_set_local ipv4!",
                       "net_tcp_client_set_local ipv6!");
}

NBX_API int net_tcp_client_get_remote(net_tcp_client* client, char* ip_out, unsigned short* port_out) {
    if (!client || !ip_out || !port_out) {
        sdk_log_msg("");
        return 0;
    }
    if (is_ipv6(client))
        std::memcpy(ip_out, client->remote_ip6, sizeof client->remote_ip6);
    else
        std::memcpy(ip_out, client->remote_ip, sizeof client->remote_ip);
    *port_out = client->remote_port;
    return 1;
}

NBX_API int net_tcp_client_get_local(net_tcp_client* client, char* ip_out, unsigned short* port_out) {
    if (!client || !ip_out || !port_out) {
        sdk_log_msg("");
        return 0;
    }
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    bool ok = ::getsockname(fd_of(client), reinterpret_cast<sockaddr*>(&self), &len) == 0;
    if (is_ipv6(client)) {
        if (ok && self.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&self);
            client->local_port = ntohs(a->sin6_port);
            api_socket_inet_ntop(AF_INET6, &a->sin6_addr, client->local_ip6, sizeof client->local_ip6);
        } else {
            NBX_REPORT("net_tcp_client_get_local: getsockname ipv6 fail!");
        }
        std::memcpy(ip_out, client->local_ip6, sizeof client->local_ip6);
    } else {
        if (ok && self.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&self);
            client->local_port = ntohs(a->sin_port);
            api_socket_inet_ntop(AF_INET, &a->sin_addr, client->local_ip, sizeof client->local_ip);
        } else {
            NBX_REPORT("net_tcp_client_get_local: getsockname ipv4 fail!");
        }
        std::memcpy(ip_out, client->local_ip, sizeof client->local_ip);
    }
    *port_out = client->local_port;
    return 1;
}

NBX_API int net_tcp_client_get_status(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    return status_of(client);
}

NBX_API int net_tcp_client_open(net_tcp_client* client, int fd) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    if (status_of(client) != kStatusClosed) return 0;
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    __atomic_store_n(&client->last_error, 0, __ATOMIC_RELEASE);
    return fd == kInvalidSocket ? open_active(client) : open_adopted(client, fd);
}

NBX_API int net_tcp_client_close(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    if (status_of(client) != kStatusClosed) teardown(client, End::close_call);
    sdk_main_unlock();
    return 1;
}

NBX_API int net_tcp_client_send(net_tcp_client* client, const void* data, int len) {
    if (!client) {
        sdk_log_msg("client is null");
        return -1;
    }
    if (!data) {
        sdk_log_msg("data is null");
        return -1;
    }
    IoLock io(client);
    int status = status_of(client);
    if (status == kStatusConnecting) return 0;
    if (status != kStatusConnected || len < 0) return -1;
    if (tls_on(client)) return ssl_client_send(client, data, len);
    const int fd = fd_of(client);
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
        if (would_block(errno)) {
            os_note_send_blocked(fd);
            return 0;
        }
        note_failure(client, errno);
        return -1;
    }
    // A stream socket takes less than offered only when its buffer is full, so the rest
    // would block: the caller keeps it for the write event, which must therefore come.
    if (n < len) os_note_send_blocked(fd);
    return static_cast<int>(n);
}

}  // extern "C"

namespace nbx::net {

int client_sendv(net_tcp_client* client, const iovec* iov, int count) {
    IoLock io(client);
    int status = status_of(client);
    if (status == kStatusConnecting) return 0;
    if (status != kStatusConnected || count <= 0) return -1;
    if (tls_on(client)) {
        // One TLS write per buffer, up to the first not taken whole: a write that asked to
        // be retried is retried with that same buffer.
        int total = 0;
        for (int i = 0; i < count; ++i) {
            const int len = static_cast<int>(iov[i].iov_len);
            const int n = ssl_client_send(client, iov[i].iov_base, len);
            if (n < 0) return total > 0 ? total : -1;
            total += n;
            if (n < len) break;
        }
        return total;
    }
    const int fd = fd_of(client);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
        if (would_block(errno)) {
            os_note_send_blocked(fd);
            return 0;
        }
        return -1;
    }
    if (static_cast<std::size_t>(n) < offered) os_note_send_blocked(fd);
    return static_cast<int>(n);
}

}  // namespace nbx::net

extern "C" {

NBX_API int net_tcp_client_read(net_tcp_client* client, void* buf, int size) {
    if (!client || !buf || status_of(client) != kStatusConnected || size < 0) {
        sdk_log_msg("");
        return -1;
    }
    IoLock io(client);
    if (status_of(client) != kStatusConnected) return -1;
    if (tls_on(client)) return ssl_client_read(client, buf, size);
    if (size == 0) return -1;  // a receive with no room reports 0, read as the end
    const int fd = fd_of(client);
    ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(size), 0);
    int err = errno;
    os_note_recv(fd);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (would_block(err)) return 0;
    note_failure(client, err);
    return -1;
}

// Settings apply under io_mtx, so that they meet a socket that is not being released.
NBX_API int net_tcp_client_set_keepalive(net_tcp_client* client, int idle_s, int interval_s,
                                         int count) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    if (idle_s < 0 || interval_s < 0 || count < 0) {
        NBX_REPORT("net_tcp_client_set_keepalive: negative value %d/%d/%d", idle_s, interval_s,
                   count);
        return -1;
    }
    IoLock io(client);
    client->keepalive_idle = idle_s;
    client->keepalive_interval = interval_s;
    client->keepalive_count = count;
    const int fd = fd_of(client);
    if (fd >= 0 && !set_keepalive(fd, idle_s, interval_s, count)) {
        NBX_REPORT_ERRNO("keepalive %d/%d/%d", idle_s, interval_s, count);
        return -1;
    }
    return 1;
}

NBX_API int net_tcp_client_set_user_timeout(net_tcp_client* client, int ms) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    if (ms < 0) {
        NBX_REPORT("net_tcp_client_set_user_timeout: negative value %d", ms);
        return -1;
    }
    IoLock io(client);
    client->user_timeout_ms = ms;
    const int fd = fd_of(client);
    if (fd >= 0 && !set_user_timeout(fd, ms)) {
        NBX_REPORT_ERRNO("TCP_USER_TIMEOUT %d ms", ms);
        return -1;
    }
    return 1;
}

NBX_API int sdk_os_set_tcp_keepalive(int idle_s, int interval_s, int count) {
    if (idle_s < 0 || interval_s < 0 || count < 0) {
        NBX_REPORT("sdk_os_set_tcp_keepalive: negative value %d/%d/%d", idle_s, interval_s, count);
        return -1;
    }
    std::lock_guard lock(s_liveness_mu);
    s_liveness.keepalive_idle = idle_s;
    s_liveness.keepalive_interval = interval_s;
    s_liveness.keepalive_count = count;
    return 0;
}

NBX_API int sdk_os_set_tcp_user_timeout(int ms) {
    if (ms < 0) {
        NBX_REPORT("sdk_os_set_tcp_user_timeout: negative value %d", ms);
        return -1;
    }
    std::lock_guard lock(s_liveness_mu);
    s_liveness.user_timeout_ms = ms;
    return 0;
}

NBX_API int net_tcp_client_get_error(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    return __atomic_load_n(&client->last_error, __ATOMIC_ACQUIRE);
}

NBX_API int net_tcp_client_set_udata(net_tcp_client* client, void* udata) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    client->udata = udata;
    return 1;
}

NBX_API void* net_tcp_client_get_udata(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return nullptr;
    }
    return client->udata;
}

#define NBX_BIND(field, message)                        \
    if (!client) {                                      \
        sdk_log_msg(message);                           \
        return 0;                                       \
    }                                                   \
    client->field##_cb = cb;                            \
    client->field##_arg = arg;                          \
    return 1

NBX_API int net_tcp_client_bind_connect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(connect, "");
}
NBX_API int net_tcp_client_bind_disconnect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(disconnect, "");
}
NBX_API int net_tcp_client_bind_read(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(read, "");
}
NBX_API int net_tcp_client_bind_write(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(write, "client is null");
}
#undef NBX_BIND

NBX_API int net_tcp_client_set_rcvbuf_len(net_tcp_client* client, int len) {
    if (!client) {
        sdk_log_msg("client == NULL");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    if (::setsockopt(fd_of(client), SOL_SOCKET, SO_RCVBUF, &len, sizeof len) != 0) {
        NBX_REPORT("");
        return 0;
    }
    sdk_main_lock();
    if (len == 0) {
        client->rcv_paused = 1;
    } else {
        client->rcv_paused = 0;
        os_post_socket_event(fd_of(client), FD_READ, 0);
    }
    sdk_main_unlock();
    return 1;
}

}  // extern "C"

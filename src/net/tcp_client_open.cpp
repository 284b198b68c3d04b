// Opening a TCP client: its addresses (set, checked, read back), the active open and its
// connect, the TLS handshake's start once the connection is up, and the adoption of a
// socket a server accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"
#include "net/address.h"
#include "net/lock_order.h"
#include "net/poller.h"
#include "net/socket_options.h"

namespace nbx::net::tcp {

namespace {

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

// The connection is up (connect callback made): the TLS handshake starts, with its deadline.
// A start that fails ends the connection at once, as any failed handshake does: nothing
// would ever go over it, and the owner learns it now, not from its next read or send.
void start_tls(net_tcp_client* c) {
    if (!s_ssl_enable.load() || status_of(c) != kStatusConnected || ssl_connect(c)) return;
    NBX_REPORT_IN("dispath_client", "ssl_connect fail!");
    teardown(c, End::drop);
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
        // The reason stays for net_tcp_client_get_error, as for a connect that fails.
        note_failure(c, errno);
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
        note_failure(c, errno);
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

namespace {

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

}  // namespace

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
    // The socket was connected when checked. A peer's reset since then leaves it closed,
    // which the poller takes for a socket not yet connected and would never watch; told
    // that it is up, it reports the reset as for any connection that was.
    os_note_connect(fd, 0);
    client_list(c);
    return 1;
}

}  // namespace nbx::net::tcp

using namespace nbx::net;
using namespace nbx::net::tcp;

extern "C" {

NBX_API int net_tcp_client_set_ip_ver(net_tcp_client* client, char ver) {
    if (!client) {
        NBX_REPORT("");
        return 0;
    }
    client->ip_ver = ver;
    return 1;
}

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

}  // extern "C"

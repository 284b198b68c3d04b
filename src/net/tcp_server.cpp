#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/address.h"
#include "net/lock_order.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "net/socket_options.h"
#include "net/tcp_impl.h"

using namespace nbx::net;

namespace {

constexpr int kBacklog = 0x7FFFFFFF;  // the system caps it at its own largest backlog

// The accept polling's place in s_server_list, guarded by the list's lock. An accept
// callback may close or destroy any server: closing the server being polled ends its
// polling, and closing the one the walk visits next moves the walk past it first.
adt_dlist_node* s_walk_next = nullptr;
net_tcp_server* s_walk_current = nullptr;

// A node's data is the address of a stored server pointer, because net_tcp_server_open inserts
// &server; hence the cast to a double pointer and the extra dereference.
net_tcp_server* server_at(adt_dlist_node* node) {
    return *static_cast<net_tcp_server**>(adt_dlist_getdata(node));
}

// The fields the getters read on any thread (the state, the family accepted last, the
// port) are written under the main lock and published atomically, as a client's status is.
template <class T>
void publish(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
template <class T>
T published(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// Closes at once, so it suits only a listener that fails during its open. Once a server is
// running, net_tcp_server_close uses os_post_close instead. Taking the field by reference leaves
// no stale descriptor number behind, and a second call does nothing.
void release(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = kInvalidSocket;
}

// A non-blocking listen socket with the options every listener needs, or -1 after a report.
int listener_socket(int family, int protocol, const char* function, const char* linger_message) {
    int fd = open_socket(family, SOCK_STREAM, protocol, function);
    if (fd < 0) return kInvalidSocket;
    disable_linger(fd, linger_message);
    // A restarted server gets its port back while old connections wait out TIME_WAIT;
    // a second listener on a port in use is still refused.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        // IPv6 only, so that the IPv4 listener can share the port.
        (family == AF_INET6 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)) {
        NBX_REPORT_ERRNO_IN(function, "");
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

// The last steps of both listeners: events in select mode, then the status.
bool start_listening(int& fd, int& status, const char* function) {
    if (s_select_mode.load() && !os_async_select(fd, kListenMask)) {
        NBX_REPORT_ERRNO_IN(function, "");
        release(fd);
        return false;
    }
    publish(status, 1);
    return true;
}

// The listeners' reports keep the texts the library has always written, which integrators'
// log parsers match: the linger report names the Windows call (SO_DONTLINGER, sizeof(BOOL),
// SOCKET_ERROR), "LastError" is errno, and an IPv6 listener that cannot bind is "unnecessary
// error message, ipv6 not be supported!" on a plain log line, since IPv4 alone serves.
constexpr const char* kOpen4 = "inner_ipv4_tcp_server_open";
constexpr const char* kOpen6 = "inner_ipv6_tcp_server_open";

// A server on port 0 takes the port its first listener got for the second; that port may be
// taken in the other family, and the pair is then tried again on a new port.
constexpr int kPortAttempts = 8;

int bound_port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// How a listener's open ended: 1 listening; 0 failed (reported); -1 the port is taken and
// the caller asked to hear that without a report, since it will try another port.
int inner_ipv4_tcp_server_open(net_tcp_server* s, int port, bool quiet_in_use) {
    if (s->status != 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (!parse_ipv4(s->local_ip, &addr.sin_addr)) {
        NBX_REPORT_IN(kOpen4, "not an ipv4 address");
        return 0;
    }
    s->listenfd = listener_socket(AF_INET, 0, kOpen4,
                                  "inner_ipv4_tcp_server_open:setsockopt(server->listenfd, SOL_SOCKET, "
                                  "SO_DONTLINGER, (char*)&no_linger, sizeof(BOOL)) == SOCKET_ERROR");
    if (s->listenfd < 0) return 0;
    if (::bind(s->listenfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        release(s->listenfd);
        if (quiet_in_use && err == EADDRINUSE) return -1;
        NBX_REPORT("inner_ipv4_tcp_server_open:bind fail, ip = %s, port = %d, LastError=%d!",
                   s->local_ip, port, err);
        return 0;
    }
    if (::listen(s->listenfd, kBacklog) != 0) {
        NBX_REPORT("inner_ipv4_tcp_server_open listen fail, ip=%s, port = %d, LastError=%d!",
                   s->local_ip, port, errno);
        release(s->listenfd);
        return 0;
    }
    return start_listening(s->listenfd, s->status, kOpen4) ? 1 : 0;
}

int inner_ipv6_tcp_server_open(net_tcp_server* s, int port, bool quiet_in_use) {
    if (s->status6 != 0) return 0;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<unsigned short>(port));
    if (!parse_ipv6(s->local_ip6, &addr.sin6_addr)) {
        NBX_REPORT_IN(kOpen6, "not an ipv6 address");
        return 0;
    }
    s->listenfd6 = listener_socket(AF_INET6, IPPROTO_TCP, kOpen6,
                                   "inner_ipv6_tcp_server_open:setsockopt(server->listenfd, SOL_SOCKET, "
                                   "SO_DONTLINGER, (char*)&no_linger, sizeof(BOOL)) == SOCKET_ERROR");
    if (s->listenfd6 < 0) return 0;
    if (::bind(s->listenfd6, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        release(s->listenfd6);
        if (quiet_in_use && err == EADDRINUSE) return -1;
        sdk_log_msg("inner_ipv6_tcp_server_open:bind fail, unnecessary error message, ipv6 not be supported!");
        return 0;
    }
    if (::listen(s->listenfd6, kBacklog) != 0) {
        sdk_log_msg("inner_ipv6_tcp_server_open:listen fail!");
        release(s->listenfd6);
        return 0;
    }
    return start_listening(s->listenfd6, s->status6, kOpen6) ? 1 : 0;
}

// Ends one listener: no more notifications, shut down, and released by the dispatcher
// after the events already queued for it, so that its number is not reused meanwhile.
void end_listener(int& fd, int& status) {
    publish(status, 0);
    if (fd < 0) return;
    if (s_select_mode.load()) os_async_select(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    os_post_close(fd);
    fd = kInvalidSocket;
}

// Takes back an IPv4 listener whose port the IPv6 one could not have. It stays open, holding
// its port, until the pair is complete: the system may hand the same port out again (some
// prefer ports that other sockets already sit on), and every try would then meet the same
// IPv6 socket.
int take_back_ipv4_listener(net_tcp_server* s) {
    if (s_select_mode.load()) os_async_select(s->listenfd, 0);
    const int fd = s->listenfd;
    s->listenfd = kInvalidSocket;
    publish(s->status, 0);
    return fd;
}

// Opens the listeners the addresses given ask for, both on one port; false when none
// opened. Neither address given, or both, means both families.
bool open_listeners(net_tcp_server* s) {
    const bool want4 = s->local_ip_set || !s->local_ip6_set;
    const bool want6 = s->local_ip6_set || !s->local_ip_set;
    int v4 = 0, v6 = 0;
    int held[kPortAttempts];
    int n_held = 0;
    for (int attempt = 1; attempt <= kPortAttempts; ++attempt) {
        // A listener still open from before (the other one ended on its own) keeps the
        // port, and the one opened now joins it there.
        int port = s->bound_port ? s->bound_port : s->port;
        v4 = want4 ? inner_ipv4_tcp_server_open(s, port, false) : 0;
        if (v4 == 1 && port == 0) port = bound_port_of(s->listenfd);
        if (!want6) break;
        const bool retry = v4 == 1 && s->port == 0 && !s->bound_port && attempt < kPortAttempts;
        v6 = inner_ipv6_tcp_server_open(s, port, retry);
        if (v6 != -1) break;
        held[n_held++] = take_back_ipv4_listener(s);
        v4 = 0;
    }
    for (int i = 0; i < n_held; ++i) {
        int unused_status = 0;
        end_listener(held[i], unused_status);
    }
    if (want4 && v4 != 1) NBX_REPORT("net_tcp_server_open:ipv4_tcp_server_open fail!");
    if (want6 && v6 != 1)
        sdk_log_msg("net_tcp_server_open:inner_ipv6_tcp_server_open fail, unnecessary error message, "
                    "ipv6 not be supported!");
    if (v4 != 1 && v6 != 1) return false;
    publish(s->bound_port, bound_port_of(v4 == 1 ? s->listenfd : s->listenfd6));
    return true;
}

// One accept attempt; -1 means the listener is closed, nothing is waiting or the accept failed.
// The poller is told the outcome of each real attempt, with 0 or the errno, which must be taken
// before another call changes it.
int accept_on(int listenfd) {
    if (listenfd < 0) return -1;
    int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    os_note_accept(listenfd, fd >= 0 ? 0 : errno);
    return fd;
}

// Hands an accepted socket to the accept callback; a refusal closes it. The server may be
// gone when this returns.
void hand_over(net_tcp_server* s, int fd) {
    // A missing callback counts as a refusal, so the connection is closed and not left open
    // without an owner. Any non-zero result leaves the descriptor with the callback.
    int taken = s->accept_cb ? s->accept_cb(s, fd, s->accept_arg) : 0;
    if (taken == 0) {
        NBX_REPORT_IN("dispath_server_ex", "!accept_ret");
        ::close(fd);
    }
}

void unlist(net_tcp_server* s) {
    adt_dlist* list = s_server_list;
    // A node from an earlier start-up does not belong to the present list, so it is only forgotten
    // below and never deleted from a list it is not in.
    if (list && s->node && s->epoch == s_epoch.load(std::memory_order_acquire)) {
        adt_dlist_lock(list);
        // This must come before the delete, while the node still has a successor to ask for. With
        // servers A, B and C, if A's callback closes B, s_walk_next moves from B to C and the walk
        // goes on there.
        if (s_walk_next == s->node) s_walk_next = adt_dlist_next(s->node);
        if (s_walk_current == s) s_walk_current = nullptr;
        adt_dlist_delete(list, s->node);
        adt_dlist_unlock(list);
    }
    s->node = nullptr;
}

}  // namespace

namespace nbx::net {

net_tcp_server* os_find_server(int fd) {
    adt_dlist* list = s_server_list;
    // Negative numbers are turned away because a server with only one open listener holds
    // kInvalidSocket in its other field, which would otherwise match.
    if (!list || fd < 0) return nullptr;
    net_tcp_server* found = nullptr;
    adt_dlist_lock(list);
    for (adt_dlist_node* n = adt_dlist_head(list); n; n = adt_dlist_next(n)) {
        net_tcp_server* s = server_at(n);
        if (s->listenfd == fd || s->listenfd6 == fd) {
            found = s;
            break;
        }
    }
    adt_dlist_unlock(list);
    return found;
}

void dispath_server_ex() {
    adt_dlist* list = s_server_list;
    if (!list) return;
    adt_dlist_lock(list);
    adt_dlist_node* saved_next = s_walk_next;
    net_tcp_server* saved_current = s_walk_current;
    for (adt_dlist_node* node = adt_dlist_head(list); node; node = s_walk_next) {
        net_tcp_server* s = server_at(node);
        s_walk_next = adt_dlist_next(node);
        s_walk_current = s;
        while (s_walk_current == s) {
            int fd = accept_on(s->listenfd);
            if (fd >= 0) {
                publish(s->ip_ver, char{0});
                sdk_log_debug("accept ipv4 connect, new_fd=%d.", fd);
            } else {
                if (s->listenfd6 < 0) break;
                fd = accept_on(s->listenfd6);
                if (fd < 0) break;
                publish(s->ip_ver, char{1});
                sdk_log_debug("accept ipv6 connect, new_fd=%d.", fd);
            }
            hand_over(s, fd);
        }
    }
    s_walk_next = saved_next;
    s_walk_current = saved_current;
    adt_dlist_unlock(list);
}

void net_dispath_server(int fd, net_tcp_server* s, unsigned event) {
    if (event == FD_ACCEPT) {
        int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int err = conn >= 0 ? 0 : errno;
        os_note_accept(fd, err);
        if (conn < 0) {
            // The tick's polling may have taken the connection first; that is no failure.
            if (err != EAGAIN && err != EWOULDBLOCK) NBX_REPORT("");
            return;
        }
        publish(s->ip_ver, static_cast<char>(fd == s->listenfd6 ? 1 : 0));
        net_set_nonblocking(conn);
        hand_over(s, conn);
    } else if (event == FD_CLOSE) {
        // Only the listener that closed ends; the server goes on accepting on the other
        // and is closed once neither is left.
        if (fd == s->listenfd)
            end_listener(s->listenfd, s->status);
        else if (fd == s->listenfd6)
            end_listener(s->listenfd6, s->status6);
        else
            return;
        if (s->status == 0 && s->status6 == 0) {
            unlist(s);
            publish(s->bound_port, 0);
        }
    }
}

// Takes the head of the list again on each pass, since closing a server alters the list, and lets
// go of the list's lock before net_tcp_server_close takes the main lock.
void close_all_servers() {
    for (;;) {
        adt_dlist* list = s_server_list;
        if (!list) return;
        adt_dlist_lock(list);
        adt_dlist_node* head = adt_dlist_head(list);
        net_tcp_server* s = head ? server_at(head) : nullptr;
        adt_dlist_unlock(list);
        if (!s) return;
        net_tcp_server_close(s);
        adt_dlist_lock(list);
        // net_tcp_server_close leaves a server listed when both its statuses are 0. Removing such
        // a head by hand makes every pass shorten the list, so the loop ends.
        bool stuck = adt_dlist_head(list) == head;
        if (stuck) {
            adt_dlist_delete(list, head);
            s->node = nullptr;
        }
        adt_dlist_unlock(list);
    }
}

}  // namespace nbx::net

extern "C" {

NBX_API net_tcp_server* net_tcp_server_create(void) {
    // Zeroed memory gives closed statuses, port 0 and no callback. The descriptors need their own
    // value below, as 0 is a valid descriptor.
    auto* s = static_cast<net_tcp_server*>(std::calloc(1, sizeof(net_tcp_server)));
    if (!s) {
        NBX_REPORT("");
        return nullptr;
    }
    std::strcpy(s->local_ip, "0.0.0.0");
    std::strcpy(s->local_ip6, "0:0:0:0:0:0:0:0");
    s->listenfd = kInvalidSocket;
    s->listenfd6 = kInvalidSocket;
    return s;
}

NBX_API int net_tcp_server_destroy(net_tcp_server* server) {
    if (!server) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    net_tcp_server_close(server);
    sdk_main_unlock();
    std::free(server);
    return 1;
}

NBX_API int net_tcp_server_set_local(net_tcp_server* server, const char* ip, unsigned short port) {
    if (!server) {
        sdk_log_msg("");
        return 0;
    }
    if (!ip) {
        server->port = port;
        return 1;
    }
    // Nothing changes unless the text is a dotted quad that fits. The all-ones address is
    // refused as it always was: no listener can be bound to it.
    std::size_t len = std::strlen(ip);
    in_addr a{};
    if (len >= sizeof server->local_ip || !parse_ipv4(ip, &a) || a.s_addr == INADDR_NONE) {
        sdk_log_msg("");
        return 0;
    }
    server->port = port;
    std::memcpy(server->local_ip, ip, len + 1);
    server->local_ip_set = true;
    return 1;
}

NBX_API int net_tcp_server_set_local_ipv6(net_tcp_server* server, const char* ip,
                                          unsigned short port) {
    if (!server) {
        sdk_log_msg("");
        return 0;
    }
    if (!ip) {
        server->port = port;
        return 1;
    }
    std::size_t len = std::strlen(ip);
    if (len >= sizeof server->local_ip6) {
        sdk_log_msg("net_tcp_server_set_local_ipv6!");
        return 0;
    }
    in6_addr a{};
    if (!parse_ipv6(ip, &a)) {
        NBX_REPORT("not an ipv6 address");
        return 0;
    }
    server->port = port;
    std::memcpy(server->local_ip6, ip, len + 1);
    server->local_ip6_set = true;
    return 1;
}

NBX_API int net_tcp_server_get_local(net_tcp_server* server, char* ip_out, unsigned short* port_out) {
    if (!server || !ip_out || !port_out) {
        sdk_log_msg("");
        return 0;
    }
    const char* text = published(server->ip_ver) == 1 ? server->local_ip6 : server->local_ip;
    std::memcpy(ip_out, text, std::strlen(text) + 1);
    // While open, the port the listeners got: the one asked for, or the system's pick for 0.
    const int bound = published(server->bound_port);
    *port_out = static_cast<unsigned short>(bound ? bound : server->port);
    return 1;
}

NBX_API int net_tcp_server_get_status(net_tcp_server* server) {
    if (!server) {
        sdk_log_msg("");
        return -1;
    }
    return published(server->status);
}

NBX_API int net_tcp_server_get_ip_ver(net_tcp_server* server) {
    if (!server) {
        NBX_REPORT("net_tcp_server_get_ip_version:NULL == server!");
        return -1;
    }
    return published(server->ip_ver);
}

NBX_API int net_tcp_server_bind_accept(net_tcp_server* server, net_tcp_server_cbk cb, void* arg) {
    if (!server) {
        sdk_log_msg("");
        return 0;
    }
    // Stored without a lock, and connections that arrive with no callback bound are closed, so
    // bind before opening.
    server->accept_cb = cb;
    server->accept_arg = arg;
    return 1;
}

NBX_API int net_tcp_server_open(net_tcp_server* server) {
    if (!server) {
        NBX_REPORT("net_tcp_server_open:server == NULL!");
        return 0;
    }
    if (!os_running()) {
        NBX_REPORT("net_tcp_server_open: the runtime is not started (sdk_os_startup)");
        return 0;
    }
    // The dispatcher reads the server's fields under the main lock (accept polling, accept
    // and close events), also those of a listed server opened again on the family it lost.
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    if (!open_listeners(server)) {
        sdk_main_unlock();
        NBX_REPORT("net_tcp_server_open:ipv4_tcp_server_open && ipv6_tcp_server_open fail!");
        return 0;
    }
    // A server that was open on one family already is listed once.
    if (!server->node || server->epoch != s_epoch.load(std::memory_order_acquire)) {
        server->epoch = s_epoch.load(std::memory_order_acquire);
        adt_dlist* list = s_server_list;
        adt_dlist_lock(list);
        server->node = adt_dlist_insert(list, nullptr, &server);
        adt_dlist_unlock(list);
    }
    sdk_main_unlock();
    return 1;
}

NBX_API int net_tcp_server_close(net_tcp_server* server) {
    if (!server) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    if (server->status == 1 || server->status6 == 1) {
        end_listener(server->listenfd, server->status);
        end_listener(server->listenfd6, server->status6);
        unlist(server);
        publish(server->bound_port, 0);
    }
    sdk_main_unlock();
    return 1;
}

}  // extern "C"

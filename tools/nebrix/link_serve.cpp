// `nebrix link listen` and `nebrix link echo`: a server whose accepted sockets become links;
// listen prints every packet, echo sends it back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link_session.h"
#include "messages.h"
#include "nebrix/os.h"

namespace nebrix_tool::link_tool {

namespace {

// 0 when addr:port could be bound now, else the errno. The library's own listener fails the
// same way, but says less about it.
int probe_bind(Family family, const std::string& addr, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == Family::v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == Family::v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    int err = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

bool no_ipv6_here(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; }

}  // namespace

int serve(const LinkServeOptions& o, Role role) {
    set_liveness(o.keepalive, o.user_timeout);
    Family family = Family::v4;
    const bool bound = !o.bind.empty();
    if (bound && !family_of(o.bind, &family)) {
        message("--bind " + o.bind + ": not an IPv4 or IPv6 address");
        return kExitUsage;
    }
    // Both listeners are looked at first, so that a port in use is told with its reason.
    if (bound) {
        if (int err = probe_bind(family, o.bind, o.port)) {
            message(fmt("cannot listen on %s port %d: %s", o.bind.c_str(), o.port,
                        std::strerror(err)));
            return kExitUsage;
        }
    } else {
        if (int err = probe_bind(Family::v4, "0.0.0.0", o.port)) {
            message(fmt("cannot listen on port %d: %s", o.port, std::strerror(err)));
            return kExitUsage;
        }
        if (int err = probe_bind(Family::v6, "::", o.port); err && !no_ipv6_here(err)) {
            message(fmt("cannot listen on port %d (IPv6): %s", o.port, std::strerror(err)));
            return kExitUsage;
        }
    }

    Session s(role, o.json, o.count);
    if (bound) {
        s.filter = true;
        if (family == Family::v4) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s.bound);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, o.bind.c_str(), &a->sin_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s.bound);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, o.bind.c_str(), &a->sin6_addr);
        }
    }

    catch_signals();
    if (!start_runtime()) return kExitInvalid;
    net_tcp_server* server = net_tcp_server_create();
    const auto port = static_cast<unsigned short>(o.port);
    bool set = server != nullptr;
    // One address given listens on its family only; none, on every address of both.
    if (set && bound && family == Family::v4)
        set = net_tcp_server_set_local(server, o.bind.c_str(), port);
    else if (set && bound)
        set = net_tcp_server_set_local_ipv6(server, o.bind.c_str(), port);
    else if (set)
        set = net_tcp_server_set_local(server, nullptr, port);
    if (set) set = net_tcp_server_bind_accept(server, &Session::on_accept, &s);
    bool open = set && net_tcp_server_open(server);
    // The IPv4 listener's state is the only one the server tells.
    if (open && (!bound || family == Family::v4)) open = net_tcp_server_get_status(server) == 1;
    if (!open) {
        message(bound ? fmt("cannot listen on %s port %d", o.bind.c_str(), o.port)
                      : fmt("cannot listen on port %d", o.port));
        if (server) net_tcp_server_destroy(server);
        sdk_os_cleanup();
        return kExitUsage;
    }
    // Port 0 is the system's pick, which the server reports.
    char ip[64] = "";
    unsigned short listening = port;
    net_tcp_server_get_local(server, ip, &listening);
    message(bound ? fmt("%s on %s port %u", role == Role::echo ? "echoing" : "listening",
                        o.bind.c_str(), listening)
                  : fmt("%s on port %u (every IPv4 and IPv6 address)",
                        role == Role::echo ? "echoing" : "listening", listening));

    const auto start = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o.timeout));
    for (;;) {
        {
            std::unique_lock lock(s.mu);
            s.cv.wait_for(lock, kPoll);
            if (s.limit_reached()) break;
        }
        if (g_stop) break;
        if (o.timeout > 0 && Clock::now() - start >= limit) break;
        s.reap();
    }

    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
    }
    net_tcp_server_destroy(server);
    s.close_all();
    sdk_os_cleanup();
    print_summary(s.counts, s.opened, o.json, role);
    if (s.limit() > 0 && s.counts.packets < s.limit()) {
        message(fmt("%ld of %ld packets came", s.counts.packets, s.limit()));
        return kExitInvalid;
    }
    return kExitOk;
}

}  // namespace nebrix_tool::link_tool

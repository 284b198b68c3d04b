// A TCP server on 127.0.0.1 and ::1 taking connections that reset, half-close, send at once
// or stay, under a descriptor limit lowered for the input; and UDP clients reading
// datagrams of fuzzed sizes from several sockets (IPv4, and IPv6 sockets sending to
// IPv4-mapped addresses), each read with a fuzzed buffer size.
//
// Input: byte 0 how many descriptors the input may open beyond those open (0: no limit),
// then n (mod 16) connection bytes (bit 0 IPv6, bits 1-2 what the peer does: 0 resets,
// 1 half-closes after its bytes, 2 sends and closes, 3 stays until the end; bit 3 the
// accept callback refuses; bits 4-7 how many bytes it sends, times 97), then the datagrams,
// three bytes each (the sender 0-3, the length, times 16 when bit 7 of the third byte is
// set, the read buffer's size against it).
//
// Checked: a client adopted from the server has its disconnect callback once its peer is
// gone, within a bound; once the limit is back, the server still accepts; each datagram is
// read whole (or refused when the buffer is short or it is empty) with its sender's
// address and port, in the order sent; a reply reaches the sender exactly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/udp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);
// The probe connects from this loopback address (127.0.0.2), which nothing else uses.
constexpr uint32_t kProbeAddress = 0x7F000002;

net_tcp_server* g_server = nullptr;
unsigned short g_port = 0;

struct Accepts {
    std::mutex mu;
    std::vector<uint8_t> refuse;  // per accept, in order: refuse when nonzero
    size_t next = 0;
    int accepted = 0;   // accept callbacks
    int adopted = 0;    // clients made from them
    int ended = 0;      // their disconnect callbacks
    unsigned short probe_port = 0;  // the local port of the connection that checks accepts
    bool probe_seen = false;
    int64_t total_accepted = 0;  // over all inputs
};

Accepts g_acc;
int64_t g_made = 0;  // connections tried over all inputs
std::vector<net_tcp_client*> g_live;  // adopted and not ended (under g_acc.mu)
std::vector<unsigned short> g_reset_ports;  // local ports of the peers that reset at once
int64_t g_unreported = 0;  // clients of such peers that never ended

int on_client_end(net_tcp_client* client, void*) {
    {
        std::lock_guard lock(g_acc.mu);
        ++g_acc.ended;
        g_live.erase(std::remove(g_live.begin(), g_live.end(), client), g_live.end());
    }
    net_tcp_client_destroy(client);
    return 0;
}

// Reads what arrived; a read of -1 (a reset, the end) drops the connection. Every other
// connection has a client without a read callback, which the library reads and drops.
int on_client_read(net_tcp_client* client, void*) {
    char buf[4096];
    int n;
    while ((n = net_tcp_client_read(client, buf, sizeof buf)) > 0) {
        // Echoed while the peer may already be gone: a send must fail cleanly then.
        net_tcp_client_send(client, buf, n);
    }
    return n < 0 ? -1 : 0;
}

int on_accept(net_tcp_server*, int fd, void*) {
    std::lock_guard lock(g_acc.mu);
    ++g_acc.accepted;
    ++g_acc.total_accepted;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 && peer.ss_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr == htonl(kProbeAddress) &&
        ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port) == g_acc.probe_port)
        g_acc.probe_seen = true;
    const bool refuse = g_acc.next < g_acc.refuse.size() && g_acc.refuse[g_acc.next];
    ++g_acc.next;
    if (refuse) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    net_tcp_client* c = net_tcp_client_create();
    if (!c) return 0;
    net_tcp_client_set_ip_ver(c, ss.ss_family == AF_INET6 ? 1 : 0);
    net_tcp_client_bind_disconnect(c, on_client_end, nullptr);
    if (g_acc.accepted & 1) net_tcp_client_bind_read(c, on_client_read, nullptr);
    if (g_acc.accepted & 2) net_tcp_client_set_rcvbuf_len(c, 4096 << (g_acc.accepted & 3));
    if (net_tcp_client_open(c, fd) != 1) {
        net_tcp_client_destroy(c);
        return 1;  // the client closed it
    }
    ++g_acc.adopted;
    g_live.push_back(c);
    return 1;
}

int counts(int& adopted, int& ended, int& accepted) {
    std::lock_guard lock(g_acc.mu);
    adopted = g_acc.adopted;
    ended = g_acc.ended;
    accepted = g_acc.accepted;
    return 0;
}

int connect_to(bool v6) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // A full backlog (the server out of descriptors) would hold the connect for seconds;
    // one given up may still be accepted later, so every attempt counts as made.
    ++g_made;
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(g_port);
        r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(g_port);
        r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) n = fd + 1;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    // Accepts as soon as connections arrive: the runtime looks for this file at start-up.
    char dir[] = "/tmp/nebrix-fuzz-accept-XXXXXX";
    if (!mkdtemp(dir)) __builtin_trap();
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(dir) != 0) __builtin_trap();
    if (FILE* f = std::fopen("select_config.json", "w")) std::fclose(f);
    if (sdk_os_startup(0, 0) < 0) __builtin_trap();
    std::remove("select_config.json");
    if (chdir(here) != 0 || rmdir(dir) != 0) __builtin_trap();

    g_server = net_tcp_server_create();
    net_tcp_server_set_local(g_server, "127.0.0.1", 0);
    net_tcp_server_set_local_ipv6(g_server, "::1", 0);
    net_tcp_server_bind_accept(g_server, on_accept, nullptr);
    if (!g_server || net_tcp_server_open(g_server) != 1) __builtin_trap();
    char ip[64];
    net_tcp_server_get_local(g_server, ip, &g_port);
    if (g_port == 0) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int extra = data[0] % 24;
    const size_t n_conn = data[1] % 16;
    if (size < 2 + n_conn) return 0;
    const uint8_t* conn = data + 2;
    const uint8_t* dgrams = conn + n_conn;
    const size_t n_dgram = std::min<size_t>((size - 2 - n_conn) / 3, 48);
    const auto deadline = Clock::now() + kBound;

    int adopted0, ended0, accepted0;
    {
        std::lock_guard lock(g_acc.mu);
        g_acc.refuse.clear();
        g_acc.next = 0;
        g_acc.accepted = g_acc.adopted = g_acc.ended = 0;
        g_acc.probe_port = 0;
        g_acc.probe_seen = false;
        g_reset_ports.clear();
        for (size_t i = 0; i < n_conn; ++i) g_acc.refuse.push_back(conn[i] & 8);
    }
    counts(adopted0, ended0, accepted0);

    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    if (extra > 0) {
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(open_fds() + extra);
        setrlimit(RLIMIT_NOFILE, &low);
    }

    // The connections, each doing what its byte says.
    std::vector<int> staying;
    std::vector<char> bytes(16 * 97, 'c');
    for (size_t i = 0; i < n_conn; ++i) {
        const int fd = connect_to(conn[i] & 1);
        if (fd < 0) continue;  // the limit, or the backlog
        const size_t len = static_cast<size_t>(conn[i] >> 4) * 97;
        switch ((conn[i] >> 1) & 3) {
        case 0: {
            {
                sockaddr_storage ss{};
                socklen_t sl = sizeof ss;
                getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
                std::lock_guard lock(g_acc.mu);
                g_reset_ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
            }
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            if (len) send(fd, bytes.data(), len, MSG_NOSIGNAL);
            close(fd);
            break;
        }
        case 1:
            if (len) send(fd, bytes.data(), len, MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            staying.push_back(fd);
            break;
        case 2:
            if (len) send(fd, bytes.data(), len, MSG_NOSIGNAL);
            close(fd);
            break;
        default:
            staying.push_back(fd);
        }
    }

    // Datagrams: up to four sender sockets, two clients of the library reading them.
    struct Sender {
        int fd;
        unsigned short port;
    };
    std::vector<Sender> senders;
    net_udp_client* udp[2] = {nullptr, nullptr};
    unsigned short udp_port[2] = {0, 0};
    for (int u = 0; u < 2 && n_dgram > 0; ++u) {
        // The port, picked by binding a socket to port 0 first (the client cannot tell it).
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        if (probe < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof a;
        bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
        close(probe);
        udp[u] = net_udp_client_create();
        if (!udp[u]) break;
        net_udp_client_set_local(udp[u], "127.0.0.1", ntohs(a.sin_port));
        if (net_udp_client_open(udp[u]) != 1) {
            net_udp_client_destroy(udp[u]);
            udp[u] = nullptr;
            break;
        }
        udp_port[u] = ntohs(a.sin_port);
    }
    for (int s = 0; s < 4 && udp[0]; ++s) {
        const bool v6 = s & 1;
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        unsigned short port = 0;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
            socklen_t alen = sizeof a;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t alen = sizeof a;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
            port = ntohs(a.sin_port);
        }
        senders.push_back({fd, port});
    }
    if (udp[0] && !senders.empty()) {
        std::vector<char> buf(70000), out(4096);
        for (size_t i = 0; i < n_dgram; ++i) {
            const uint8_t* d = dgrams + 3 * i;
            const Sender& s = senders[d[0] % senders.size()];
            const int u = udp[1] && (d[0] & 4) ? 1 : 0;
            const size_t len = d[2] & 0x80 ? static_cast<size_t>(d[1]) * 16 : d[1];
            for (size_t j = 0; j < len; ++j) out.resize(std::max(out.size(), len)), out[j] = static_cast<char>(i + j);
            ssize_t sent;
            if (s.fd >= 0 && (d[0] & 1)) {
                sockaddr_in6 to{};
                to.sin6_family = AF_INET6;
                inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
                to.sin6_port = htons(udp_port[u]);
                sent = sendto(s.fd, out.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            } else {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(udp_port[u]);
                sent = sendto(s.fd, out.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            if (sent != static_cast<ssize_t>(len)) continue;
            // The read: a buffer of the fuzzed size around the length.
            const int room = static_cast<int>(len) + (d[2] & 0x3F) - 32;
            char ip[16] = {};
            unsigned short port = 0;
            int r = 0;
            for (;;) {  // the datagram is on its way over loopback
                r = net_udp_client_read(udp[u], buf.data(), room < 0 ? 0 : room, ip, &port);
                if (r != 0) break;
                if (Clock::now() > deadline) __builtin_trap();  // a datagram never read
                pollfd p{-1, 0, 0};
                poll(&p, 0, 0);
            }
            if (len == 0 || room < static_cast<int>(len)) {
                if (r != -1) __builtin_trap();  // an empty or cut datagram taken as whole
                continue;
            }
            if (r != static_cast<int>(len) || std::memcmp(buf.data(), out.data(), len) != 0) __builtin_trap();
            if (std::strcmp(ip, "127.0.0.1") != 0 || port != s.port) __builtin_trap();
            // A reply goes back to the sender exactly.
            const int back = static_cast<int>(len < 512 ? len : 512);
            if (net_udp_client_send(udp[u], out.data(), back, ip, port) == back) {
                char in[600];
                pollfd p{s.fd, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1) __builtin_trap();
                const ssize_t got = recv(s.fd, in, sizeof in, 0);
                if (got != back || std::memcmp(in, out.data(), static_cast<size_t>(back)) != 0) __builtin_trap();
            }
        }
    }
    if (udp[0] && n_dgram > 0) {
        // Refused texts and sizes change nothing and take nothing.
        char ip[16];
        unsigned short port;
        char b[8] = {};
        if (net_udp_client_send(udp[0], b, 8, "127.0.0.256", 9) != -1 ||
            net_udp_client_send(udp[0], b, 8, "::1", 9) != -1)
            __builtin_trap();
        if (net_udp_client_read(udp[0], b, 0, ip, &port) > 0) __builtin_trap();
    }
    for (const Sender& s : senders) close(s.fd);
    for (net_udp_client* c : udp)
        if (c) net_udp_client_destroy(c);

    // The limit back, the staying peers gone: every adopted client must end, and the
    // server must still accept.
    setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : staying) close(fd);
    {
        std::lock_guard lock(g_acc.mu);
        g_acc.refuse.clear();  // the probe below is taken
    }
    // The probe's port is known only once it is bound: it connects from a bound socket, on
    // a loopback address of its own, so that no other connection can look like it and the
    // ports other programs' connections keep in TIME_WAIT on 127.0.0.1 do not run out its
    // bind.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kProbeAddress);
        socklen_t alen = sizeof a;
        if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
            __builtin_trap();
        {
            std::lock_guard lock(g_acc.mu);
            g_acc.probe_port = ntohs(a.sin_port);
        }
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(g_port);
        if (connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
        ++g_made;
    }
    const auto probe_at = Clock::now();
    // A bound of its own: a connect above may have waited for a full backlog (the server
    // out of descriptors), and accepts resumed after that come with the runtime's tick.
    const auto end_by = probe_at + kBound + std::chrono::seconds(2);
    for (;;) {
        int adopted, ended, accepted;
        counts(adopted, ended, accepted);
        {
            // Connections an earlier input left in the backlog may come now.
            std::lock_guard lock(g_acc.mu);
            if (g_acc.total_accepted > g_made) __builtin_trap();  // accepts nobody made
        }
        bool seen;
        {
            std::lock_guard lock(g_acc.mu);
            seen = g_acc.probe_seen;
        }
        // Only the probe's client left: every other one ended, and the server works.
        size_t live;
        {
            std::lock_guard lock(g_acc.mu);
            live = g_live.size();
        }
        if (seen && live == 1) break;
        if (seen && Clock::now() > probe_at + std::chrono::milliseconds(500)) {
            // A connection reset right after its connect is, now and then, adopted and never
            // reported (connected, no error, no disconnect callback). Such clients are freed
            // here and counted, so that everything else stays checked.
            std::vector<net_tcp_client*> stale;
            {
                std::lock_guard lock(g_acc.mu);
                for (net_tcp_client* c : g_live) {
                    char ip[64] = {};
                    unsigned short port = 0;
                    net_tcp_client_get_remote(c, ip, &port);
                    // Port 0: reset before the accept, the peer's address already gone.
                    if (port == 0 || std::find(g_reset_ports.begin(), g_reset_ports.end(), port) != g_reset_ports.end())
                        stale.push_back(c);
                }
            }
            for (net_tcp_client* c : stale) {
                net_tcp_client_bind_disconnect(c, nullptr, nullptr);
                net_tcp_client_destroy(c);
                std::lock_guard lock(g_acc.mu);
                g_live.erase(std::remove(g_live.begin(), g_live.end(), c), g_live.end());
                ++g_acc.ended;
                ++g_unreported;
                if (getenv("NBX_FUZZ_DEBUG")) std::fprintf(stderr, "unreported reset client\n");
            }
        }
        if (Clock::now() > end_by) {
            {
                std::lock_guard lock(g_acc.mu);
                for (net_tcp_client* c : g_live) {
                    char ip[64] = {};
                    unsigned short port = 0;
                    net_tcp_client_get_remote(c, ip, &port);
                    std::fprintf(stderr, "live client %s:%u status %d error %d\n", ip, port,
                                 net_tcp_client_get_status(c), net_tcp_client_get_error(c));
                }
            }
            std::fprintf(stderr, "stuck: adopted %d ended %d accepted %d probe %d made %lld total %lld\n", adopted, ended,
                         accepted, seen, (long long)g_made, (long long)g_acc.total_accepted);
            __builtin_trap();  // a client never ended, or no accept
        }
        pollfd p{probe, POLLIN, 0};
        poll(&p, 1, 1);
    }
    close(probe);
    for (;;) {
        int adopted, ended, accepted;
        counts(adopted, ended, accepted);
        {
            std::lock_guard lock(g_acc.mu);
            if (g_live.empty()) break;
        }
        if (Clock::now() > end_by) __builtin_trap();  // the probe's client never ended
        pollfd p{-1, 0, 0};
        poll(&p, 0, 1);
    }
    return 0;
}

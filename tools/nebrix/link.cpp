#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "messages.h"
#include "nebrix/link.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/tls.h"
#include "base/log_state.h"

namespace nebrix_tool {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kHead = 20;  // LINK_CMD_HEAD and LINK_DATA_HEAD
// A file goes out as at most this many data packets. Each takes at most two records of the
// link's send queue, which is thrown away once it holds 20000, and nothing tells the tool
// how far the queue has drained; so the whole file always fits, however slow the peer.
constexpr long kMaxDataPackets = 10000;
constexpr std::size_t kMaxData = static_cast<std::size_t>(kMaxDataPackets) * LINK_MAX_PAYLOAD;
constexpr auto kConnectLimit = std::chrono::seconds(10);
// How often the main thread looks at the signal flag and the clock.
constexpr auto kPoll = std::chrono::milliseconds(20);

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

std::string fmt(const char* format, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// ---- addresses ----------------------------------------------------------------------------

enum class Family { v4, v6 };

bool family_of(const std::string& text, Family* f) {
    in_addr a{};
    in6_addr b{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) {
        *f = Family::v4;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &b) == 1) {
        *f = Family::v6;
        return true;
    }
    return false;
}

// The address of a LINK_CMD_HEAD field: a host-order number, so 192.168.1.2 is 0xC0A80102.
std::string dotted_number(uint32_t v) {
    return fmt("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The address of the LINK_DATA_HEAD field: four bytes in network order.
std::string dotted_bytes(const uint8_t* p) { return fmt("%u.%u.%u.%u", p[0], p[1], p[2], p[3]); }

// ---- how a packet is shown ----------------------------------------------------------------

const char* kind_name(int32_t kind) {
    switch (kind) {
    case LINK_PACK_CMD: return "cmd";
    case LINK_PACK_DATA: return "data";
    case LINK_PACK_ODNS: return "odns";
    case LINK_PACK_MOBILE: return "mobile";
    default: return "unknown";
    }
}

std::string printable(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (uint8_t b : bytes) s.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    return s;
}

// The fields a packet's header carries, for both forms of output. Lengths below a header's
// size are never delivered by the link; they are shown without their fields all the same.
struct Fields {
    bool cmd = false, data = false, odns = false;
    uint32_t seq = 0;
    std::string remote, local;
    uint32_t payload = 0;
    int32_t odns_length = 0;
};

Fields fields_of(int32_t kind, const uint8_t* p, int32_t len) {
    Fields f;
    if (kind == LINK_PACK_CMD && len >= kHead) {
        f.cmd = true;
        f.seq = le16(p + 4);
        f.remote = dotted_number(le32(p + 8));
        f.local = dotted_number(le32(p + 12));
        f.payload = le16(p + 18);
    } else if (kind == LINK_PACK_DATA && len >= kHead) {
        f.data = true;
        f.seq = le32(p + 4);
        f.local = dotted_bytes(p + 8);
        f.payload = static_cast<uint32_t>(len - kHead);
    } else if (kind == LINK_PACK_ODNS && len >= 8) {
        f.odns = true;
        f.odns_length = static_cast<int32_t>(le32(p + 4));
    }
    return f;
}

// A head line, then hexdump -C lines: offset, 16 bytes in two groups, the printable text.
std::string packet_text(int conn, int32_t kind, const uint8_t* p, int32_t len) {
    const Fields f = fields_of(kind, p, len);
    std::string s = fmt("conn %d  %s  %d bytes", conn, kind_name(kind), len);
    if (f.cmd)
        s += fmt("  seq %u  remote %s  local %s  payload %u", f.seq, f.remote.c_str(),
                 f.local.c_str(), f.payload);
    else if (f.data)
        s += fmt("  seq %u  local %s  payload %u", f.seq, f.local.c_str(), f.payload);
    else if (f.odns)
        s += fmt("  length %d", f.odns_length);
    s += '\n';
    for (int32_t off = 0; off < len; off += 16) {
        const int32_t n = std::min<int32_t>(16, len - off);
        s += fmt("  %04x ", static_cast<unsigned>(off));
        for (int i = 0; i < 16; ++i) {
            if (i == 8) s += ' ';
            s += i < n ? fmt(" %02x", p[off + i]) : std::string("   ");
        }
        s += "  |" + printable({p + off, static_cast<std::size_t>(n)}) + "|\n";
    }
    return s;
}

std::string packet_json(int conn, int32_t kind, const uint8_t* p, int32_t len) {
    const Fields f = fields_of(kind, p, len);
    Json j;
    j["type"] = "packet";
    j["conn"] = conn;
    j["kind"] = kind_name(kind);
    j["len"] = len;
    if (f.cmd || f.data) j["seq"] = f.seq;
    if (f.cmd) j["remote"] = f.remote;
    if (f.cmd || f.data) {
        j["local"] = f.local;
        j["payload_len"] = f.payload;
    }
    if (f.odns) j["length"] = f.odns_length;
    const std::span<const uint8_t> bytes(p, static_cast<std::size_t>(len));
    j["hex"] = to_hex(bytes);
    j["text"] = printable(bytes);
    return j.dump() + "\n";
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Someone watches the packets as they come, often through a pipe.
    std::fflush(stdout);
}

// ---- the runtime --------------------------------------------------------------------------

// Start-up inside a private folder holding "select_config.json", so that a server takes
// each connection as it arrives rather than on the next tick; the working directory is the
// caller's again before anything else happens.
bool start_runtime() {
    int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nebrix-link-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    bool made = here >= 0 && ::mkdtemp(dir.data()) != nullptr;
    bool moved = made && ::chdir(dir.data()) == 0;
    if (moved)
        if (FILE* f = std::fopen("select_config.json", "w")) std::fclose(f);
    const int started = sdk_os_startup(0, 0);
    bool back = true;
    if (moved) {
        ::unlink("select_config.json");
        back = ::fchdir(here) == 0;
    }
    if (made) ::rmdir(dir.data());
    if (here >= 0) ::close(here);
    if (started != 1) {
        message("the library's runtime did not start");
        return false;
    }
    if (!back) {
        message(std::string("cannot return to the working directory: ") + std::strerror(errno));
        sdk_os_cleanup();
        return false;
    }
    return true;
}

// ---- connections and what comes over them -------------------------------------------------

enum class Role { listen, echo, send };

struct Counts {
    long packets = 0;
    long bytes = 0;
    long kinds[4] = {};
    void add(int32_t kind, int32_t len) {
        ++packets;
        bytes += len;
        if (kind >= 0 && kind < 4) ++kinds[kind];
    }
};

class Session;

struct Conn {
    Session* session = nullptr;
    int id = 0;
    net_link* link = nullptr;
    bool closed = false;  // guarded by the session's mutex
};

// The state the link's callbacks (on the dispatcher) share with the main thread. The
// callbacks run under the main lock and take mu; the main thread never calls the library
// while it holds mu.
class Session {
public:
    Session(Role role, bool json, long limit) : role_(role), json_(json), limit_(limit) {}

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> conns;
    Counts counts;
    int opened = 0;
    bool connected = false;  // send: the connect callback came
    bool stopping = false;   // the tool is tearing down: no more output, no more messages

    // --bind: the local address connections must have been made to.
    bool filter = false;
    sockaddr_storage bound{};

    bool limit_reached() const { return limit_ > 0 && counts.packets >= limit_; }
    long limit() const { return limit_; }
    Role role() const { return role_; }

    // Links the accepted socket (the accept callback, under the main lock).
    static int on_accept(net_tcp_server* server, int fd, void* arg);
    static int on_connect(net_tcp_client* client, void* arg);
    static int32_t on_packet(net_link* link, void* udata, int32_t kind, char* data, int32_t len);
    static int32_t on_closed(net_link* link, void* udata);

    // A link with the session's callbacks over a new client of the family; null after a
    // message. The connection is the session's from then on (listed in conns).
    Conn* add_link(net_tcp_client** client_out, Family family);

    // Destroys the links whose clients went away (main thread).
    void reap();
    // Destroys every link (main thread).
    void close_all();

private:
    void echo(Conn* c, int32_t kind, char* data, int32_t len);
    bool accepted_here(int fd) const;

    Role role_;
    bool json_;
    long limit_;
};

Conn* Session::add_link(net_tcp_client** client_out, Family family) {
    net_tcp_client* client = net_tcp_client_create();
    net_link* link = net_link_create();
    if (!client || !link) {
        if (client) net_tcp_client_destroy(client);
        net_link_destroy(link);
        message("out of memory for a link");
        return nullptr;
    }
    const int v6 = family == Family::v6 ? 1 : 0;
    net_tcp_client_set_ip_ver(client, static_cast<char>(v6));
    // From here on the link owns the client, even when binding fails half-way.
    if (net_link_set_core(link, client) != 0) {
        net_link_destroy(link);
        message("the link refused its client");
        return nullptr;
    }
    auto conn = std::make_unique<Conn>();
    conn->session = this;
    conn->link = link;
    net_link_set_ip_ver(link, v6);
    net_link_set_udata(link, conn.get());
    net_link_bind_parase_protocol(link, &Session::on_packet);
    net_link_bind_disconnect(link, &Session::on_closed);
    Conn* c = conn.get();
    std::lock_guard lock(mu);
    c->id = ++opened;
    conns.push_back(std::move(conn));
    *client_out = client;
    return c;
}

// The address a connection was made to, as text.
std::string local_text(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char text[INET6_ADDRSTRLEN] = "?";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        if (local.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
        else if (local.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text,
                        sizeof text);
    }
    return text;
}

// Whether the peer of an accepted socket has reset the connection already.
bool peer_reset(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return false;
    if (errno == ENOTCONN) return true;
    int err = 0;
    len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNRESET;
}

bool Session::accepted_here(int fd) const {
    if (!filter) return true;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    if (local.ss_family != bound.ss_family) return false;
    if (bound.ss_family == AF_INET) {
        auto* want = reinterpret_cast<const sockaddr_in*>(&bound);
        auto* got = reinterpret_cast<const sockaddr_in*>(&local);
        return want->sin_addr.s_addr == htonl(INADDR_ANY) ||
               want->sin_addr.s_addr == got->sin_addr.s_addr;
    }
    auto* want = reinterpret_cast<const sockaddr_in6*>(&bound);
    auto* got = reinterpret_cast<const sockaddr_in6*>(&local);
    return IN6_IS_ADDR_UNSPECIFIED(&want->sin6_addr) ||
           std::memcmp(&want->sin6_addr, &got->sin6_addr, sizeof got->sin6_addr) == 0;
}

int Session::on_accept(net_tcp_server* server, int fd, void* arg) {
    auto* s = static_cast<Session*>(arg);
    {
        std::lock_guard lock(s->mu);
        if (s->stopping) return 0;
    }
    // The server listens only on the --bind address's family; this keeps to the address.
    if (!s->accepted_here(fd)) {
        message("refused a connection to " + local_text(fd) + " (not the --bind address)");
        return 0;
    }
    const Family family = net_tcp_server_get_ip_ver(server) == 1 ? Family::v6 : Family::v4;
    net_tcp_client* client = nullptr;
    Conn* c = s->add_link(&client, family);
    if (!c) return 0;
    if (!net_tcp_client_open(client, fd)) {
        // Not adopted: the socket is still the server's, which closes it. A peer that
        // connected and reset at once leaves a socket connected to nobody.
        message(peer_reset(fd) ? fmt("connection %d: reset by the peer before it was taken", c->id)
                               : fmt("connection %d: the library refused the accepted socket", c->id));
        std::lock_guard lock(s->mu);
        c->closed = true;
        return 0;
    }
    char ip[64] = "";
    unsigned short port = 0;
    net_tcp_client_get_remote(client, ip, &port);
    ip[sizeof ip - 1] = '\0';
    message(fmt("connection %d from %s port %u", c->id, ip, port));
    return 1;
}

int Session::on_connect(net_tcp_client*, void* arg) {
    auto* s = static_cast<Session*>(arg);
    {
        std::lock_guard lock(s->mu);
        s->connected = true;
    }
    s->cv.notify_all();
    return 0;
}

int32_t Session::on_packet(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    auto* c = static_cast<Conn*>(udata);
    if (!c || !data || len <= 0) return 0;
    Session* s = c->session;
    bool last;
    {
        std::lock_guard lock(s->mu);
        if (s->stopping || s->limit_reached()) return 0;
        s->counts.add(kind, len);
        last = s->limit_reached();
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    if (s->role_ == Role::echo)
        s->echo(c, kind, data, len);
    else
        emit(s->json_ ? packet_json(c->id, kind, p, len) : packet_text(c->id, kind, p, len));
    (void)link;
    if (last) s->cv.notify_all();
    return 0;
}

// Commands go back as commands and data as data, under this side's headers (its own
// sequence and addresses); anything else, and an empty data packet (the link sends no
// data packet without payload), goes back byte for byte.
void Session::echo(Conn* c, int32_t kind, char* data, int32_t len) {
    int r;
    if (kind == LINK_PACK_CMD && len >= kHead)
        r = net_link_send_command(c->link, data + kHead, len - kHead);
    else if (kind == LINK_PACK_DATA && len > kHead)
        r = net_link_send_data(c->link, data + kHead, len - kHead);
    else
        r = net_link_send_package(c->link, data, len);
    if (r < 0)
        message(fmt("connection %d: the echo of a %d-byte %s packet was not sent", c->id, len,
                    kind_name(kind)));
}

int32_t Session::on_closed(net_link*, void* udata) {
    auto* c = static_cast<Conn*>(udata);
    if (!c) return 0;
    Session* s = c->session;
    bool quiet;
    {
        std::lock_guard lock(s->mu);
        if (c->closed) return 0;
        c->closed = true;
        quiet = s->stopping;
    }
    if (!quiet)
        message(s->role_ == Role::send ? std::string("the connection ended")
                                       : fmt("connection %d ended", c->id));
    s->cv.notify_all();
    return 0;
}

void Session::reap() {
    std::vector<std::unique_ptr<Conn>> gone;
    {
        std::lock_guard lock(mu);
        for (auto& c : conns)
            if (c->closed) gone.push_back(std::move(c));
        std::erase(conns, nullptr);
    }
    if (gone.empty()) return;
    // Under the main lock no callback of these links is running: one may still be on its way
    // out of the disconnect callback that listed it.
    sdk_main_lock();
    for (auto& c : gone) net_link_destroy(c->link);
    sdk_main_unlock();
}

void Session::close_all() {
    std::vector<std::unique_ptr<Conn>> all;
    {
        std::lock_guard lock(mu);
        stopping = true;
        all.swap(conns);
    }
    sdk_main_lock();
    for (auto& c : all) net_link_destroy(c->link);
    sdk_main_unlock();
}

void print_summary(const Counts& c, int connections, bool json, Role role) {
    if (json) {
        Json j;
        j["type"] = "summary";
        j[role == Role::echo ? "echoed" : "packets"] = c.packets;
        j["cmd"] = c.kinds[LINK_PACK_CMD];
        j["data"] = c.kinds[LINK_PACK_DATA];
        j["odns"] = c.kinds[LINK_PACK_ODNS];
        j["mobile"] = c.kinds[LINK_PACK_MOBILE];
        j["bytes"] = c.bytes;
        j["connections"] = connections;
        emit(j.dump() + "\n");
        return;
    }
    emit(fmt("summary: %ld packet%s%s (cmd %ld, data %ld, odns %ld, mobile %ld), %ld bytes, %d "
             "connection%s\n",
             c.packets, c.packets == 1 ? "" : "s", role == Role::echo ? " echoed" : "",
             c.kinds[LINK_PACK_CMD], c.kinds[LINK_PACK_DATA], c.kinds[LINK_PACK_ODNS],
             c.kinds[LINK_PACK_MOBILE], c.bytes, connections, connections == 1 ? "" : "s"));
}

// ---- listen and echo ----------------------------------------------------------------------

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

// Every client of the run (connected or accepted) notices a peer that vanished this way.
void set_liveness(const std::vector<int>& keepalive, int user_timeout_ms) {
    if (keepalive.size() == 3) sdk_os_set_tcp_keepalive(keepalive[0], keepalive[1], keepalive[2]);
    if (user_timeout_ms > 0) sdk_os_set_tcp_user_timeout(user_timeout_ms);
}

// Why a connect failed, as the library kept it: ": connection refused", or "".
std::string connect_reason(net_tcp_client* client) {
    const int err = net_tcp_client_get_error(client);
    if (err <= 0) return "";
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return ": " + text;
}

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

// ---- send ---------------------------------------------------------------------------------

bool read_all(const std::string& path, std::vector<char>* out) {
    std::istream* in = &std::cin;
    std::ifstream file;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            message(path + ": cannot open: " + std::strerror(errno));
            return false;
        }
        in = &file;
    }
    char buf[65536];
    while (*in) {
        in->read(buf, sizeof buf);
        out->insert(out->end(), buf, buf + in->gcount());
        if (out->size() > kMaxData) {
            message(fmt("%s: more than %zu bytes; link send takes at most %ld data packets",
                        path.c_str(), kMaxData, kMaxDataPackets));
            return false;
        }
    }
    if (in->bad()) {
        message(path + ": read error");
        return false;
    }
    if (out->empty()) {
        message(path + ": empty; a data packet carries at least one byte");
        return false;
    }
    return true;
}

bool readable(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) message(path + ": cannot open: " + std::strerror(errno));
    return static_cast<bool>(f);
}

// The pass phrase is the file's first line; it is never shown.
bool read_passphrase(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        message(path + ": cannot open: " + std::strerror(errno));
        return false;
    }
    std::getline(f, *out);
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return true;
}

// The TLS settings, taken before the client opens. The exit code, 0 when they are in force.
int set_up_tls(const LinkSendOptions& o) {
    std::string folder = o.tls;
    if (folder.back() != '/') folder += '/';
    for (const char* name : {"ca-cert.pem", "client-cert.pem", "client-key.pem"})
        if (!readable(folder + name)) return kExitUsage;
    std::string pass;
    if (!o.passphrase_file.empty() && !read_passphrase(o.passphrase_file, &pass))
        return kExitUsage;
    if (sdk_os_set_cur_path(folder.c_str()) != 0) {
        message("--tls " + o.tls +
                ": the folder's name is too long (at most 244 characters with its final '/')");
        return kExitUsage;
    }
    if (!o.passphrase_file.empty() && sdk_os_set_ssl_passphrase(pass.c_str()) != 0) {
        message(o.passphrase_file + ": the pass phrase is too long (at most 1023 characters)");
        return kExitUsage;
    }
    if (sdk_os_set_usr_flag(1) != 0) {
        message("TLS cannot be switched on: OpenSSL did not initialise");
        return kExitInvalid;
    }
    return kExitOk;
}

constexpr const char* kTlsHint =
    ": the TLS handshake may have failed (--library-log shows the library's reports)";

// The library's last report while it is set, for the reason a TLS handshake failed: the
// reports carry OpenSSL's reason, and the tool says it without --library-log.
class LastReport {
public:
    LastReport() { nbx::log::set_line_tap(&LastReport::tap, this); }
    ~LastReport() { nbx::log::set_line_tap(nullptr, nullptr); }
    LastReport(const LastReport&) = delete;
    LastReport& operator=(const LastReport&) = delete;
    // OpenSSL's own reason when a report carried one, else the last report about TLS.
    std::string text() {
        std::lock_guard lock(mu_);
        return openssl_.empty() ? last_ : openssl_;
    }

private:
    static void tap(void* ctx, int, const char* line, std::size_t len) {
        std::string l(line, len);
        if (l.find("[ERR] ") == std::string::npos) return;
        // The report's text follows "line: N ".
        auto at = l.find(", line: ");
        if (at != std::string::npos) at = l.find(' ', at + 8);
        std::string text = at == std::string::npos ? l : l.substr(at + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // Only what concerns TLS: the connection's end is reported after the reason.
        if (text.find("SSL") == std::string::npos && text.find("ssl") == std::string::npos &&
            text.find("certificate") == std::string::npos && text.find("TLS") == std::string::npos)
            return;
        auto* self = static_cast<LastReport*>(ctx);
        std::lock_guard lock(self->mu_);
        if (text.find("error:") != std::string::npos) self->openssl_ = text;
        self->last_ = std::move(text);
    }
    std::mutex mu_;
    std::string last_, openssl_;
};

template <class Pred>
void wait_for(Session& s, Clock::duration limit, Pred done) {
    const auto end = Clock::now() + limit;
    std::unique_lock lock(s.mu);
    while (!done() && !g_stop && Clock::now() < end) s.cv.wait_for(lock, kPoll);
}

int send(const LinkSendOptions& o) {
    set_liveness(o.keepalive, o.user_timeout);
    Family family;
    if (!family_of(o.host, &family)) {
        message(o.host + ": not an IPv4 or IPv6 address");
        return kExitUsage;
    }
    std::vector<char> file;
    if (o.has_cmd) {
        if (o.cmd.size() > LINK_MAX_PAYLOAD) {
            message(fmt("--cmd: %zu bytes; a command packet carries at most %d", o.cmd.size(),
                        LINK_MAX_PAYLOAD));
            return kExitUsage;
        }
    } else if (!read_all(o.data, &file)) {
        return kExitUsage;
    }

    catch_signals();
    LastReport report;
    if (!start_runtime()) return kExitInvalid;
    Session s(Role::send, o.json, o.count);
    auto finish = [&](int rc) {
        s.close_all();
        sdk_os_cleanup();
        return rc;
    };
    if (!o.tls.empty())
        if (int rc = set_up_tls(o)) return finish(rc);

    net_tcp_client* client = nullptr;
    Conn* c = s.add_link(&client, family);
    if (!c) return finish(kExitInvalid);
    const std::string where = fmt("%s port %d", o.host.c_str(), o.port);
    net_tcp_client_bind_connect(client, &Session::on_connect, &s);
    if (!net_tcp_client_set_remote(client, o.host.c_str(), static_cast<unsigned short>(o.port))) {
        message(o.host + ": the library refused the address");
        return finish(kExitUsage);
    }
    if (!net_tcp_client_open(client, NBX_INVALID_SOCKET)) {
        message("cannot connect to " + where +
                (o.tls.empty() ? std::string()
                               : ": the TLS set-up in " + o.tls +
                                     " was refused (--library-log shows why)"));
        return finish(kExitInvalid);
    }
    // A connect that fails tells nobody: its client is simply closed again.
    bool up = false;
    for (const auto end = Clock::now() + kConnectLimit; !g_stop && Clock::now() < end;) {
        {
            std::unique_lock lock(s.mu);
            up = s.connected;
            if (up || c->closed) break;
            s.cv.wait_for(lock, kPoll);
            up = s.connected;
            if (up) break;
        }
        if (net_tcp_client_get_status(client) == NET_TCP_CLIENT_CLOSED) break;
    }
    if (!up) {
        message(g_stop ? std::string("interrupted while connecting")
                       : "no connection to " + where + connect_reason(client));
        return finish(kExitInvalid);
    }
    // Over TLS the connection is up once the handshake is: shown by the first bytes leaving.
    if (o.tls.empty()) message("connected to " + where);

    int r;
    long packets;
    long bytes;
    if (o.has_cmd) {
        r = net_link_send_command(c->link, o.cmd.data(), static_cast<int>(o.cmd.size()));
        packets = 1;
        bytes = kHead + static_cast<long>(o.cmd.size());
    } else {
        r = net_link_send_data(c->link, file.data(), static_cast<int>(file.size()));
        packets = static_cast<long>((file.size() + LINK_MAX_PAYLOAD - 1) / LINK_MAX_PAYLOAD);
        bytes = static_cast<long>(file.size()) + packets * kHead;
    }
    // A refused submission (the connection failed on the way) ends the run, with what
    // came back before it.
    bool refused = r < 0;
    bool unsent = false;
    if (refused) {
        const std::string why = o.tls.empty() ? std::string() : report.text();
        if (!why.empty())
            message("the TLS handshake with " + where + " failed: " + why);
        else
            message("the link could not send to " + where + (o.tls.empty() ? "" : kTlsHint));
    } else {
        // Queued bytes leave as the peer takes them (over TLS, once the handshake is done):
        // the run waits for the last of them, or for the end of the connection.
        wait_for(s, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout)),
                 [&] { return c->closed || net_link_get_queued(c->link) == 0; });
        const long long queued = net_link_get_queued(c->link);
        const long long discarded = net_link_get_discarded(c->link);
        bool closed_now;
        {
            std::lock_guard lock(s.mu);
            closed_now = c->closed;
        }
        // Over TLS no byte leaves before the handshake is done.
        const long long went = bytes - queued - discarded;
        if (!o.tls.empty() && went <= 0) {
            const std::string why = report.text();
            message("the TLS handshake with " + where +
                    (closed_now || queued == 0 ? " failed" : fmt(" did not finish in %g s", o.timeout)) +
                    (why.empty() ? std::string() : ": " + why));
            refused = true;
        } else {
            if (!o.tls.empty()) message("connected to " + where + " over TLS");
            message(fmt("submitted %ld %s packet%s (%ld bytes)", packets,
                        o.has_cmd ? "command" : "data", packets == 1 ? "" : "s", bytes));
            if (queued > 0 || discarded > 0) {
                message(fmt("not everything was sent: %lld bytes discarded, %lld bytes left unsent%s",
                            discarded, queued,
                            closed_now ? " (the connection ended)" : fmt(" after %g s", o.timeout).c_str()));
                unsent = true;
            }
        }
    }
    if (!refused && !unsent) {
        wait_for(s,
                 std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.wait)),
                 [&] { return c->closed || s.limit_reached(); });
    }
    Counts got;
    bool closed;
    {
        std::lock_guard lock(s.mu);
        got = s.counts;
        closed = c->closed;
    }
    finish(kExitOk);
    print_summary(got, 1, o.json, Role::send);
    int rc = refused || unsent ? kExitInvalid : kExitOk;
    if (!refused && !o.tls.empty() && closed && got.packets == 0) {
        message(std::string("the connection ended before any reply") + kTlsHint);
        rc = kExitInvalid;
    }
    if (s.limit() > 0 && got.packets < s.limit()) {
        message(fmt("%ld of %ld replies came", got.packets, s.limit()));
        rc = kExitInvalid;
    }
    return rc;
}

// --keepalive and --user-timeout, for send and for the servers.
void liveness_options(CLI::App* c, std::vector<int>& keepalive, int& user_timeout) {
    c->add_option("--keepalive", keepalive,
                  "probe a silent connection after IDLE s, every INTERVAL s, and end it after "
                  "COUNT unanswered probes")
        ->type_name("IDLE INTERVAL COUNT")
        ->expected(3)
        ->check(CLI::NonNegativeNumber);
    c->add_option("--user-timeout", user_timeout,
                  "end a connection whose sent bytes stay unacknowledged for MS milliseconds")
        ->type_name("MS")
        ->check(CLI::NonNegativeNumber);
}

void serve_options(CLI::App* c, LinkServeOptions& o) {
    c->add_option("PORT", o.port, "TCP port (0: one the system picks, printed on start)")
        ->required()
        ->check(CLI::Range(0, 65535));
    c->add_option("--bind", o.bind,
                  "take connections to this IPv4 or IPv6 address only (default: every address "
                  "of both families)")
        ->type_name("ADDR");
    c->add_flag("--json", o.json, "JSON lines: one object per packet, then a summary");
    c->add_option("--count", o.count, "end after N packets (fewer by the end: exit code 1)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    c->add_option("--timeout", o.timeout, "end after SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    liveness_options(c, o.keepalive, o.user_timeout);
}

}  // namespace

LinkCommands::LinkCommands(CLI::App& app) {
    link_ = app.add_subcommand("link", "the net link: print, send or echo its packets over TCP");
    link_->require_subcommand(1);

    listen_ = link_->add_subcommand(
        "listen", "take connections and print every packet until SIGINT/SIGTERM");
    serve_options(listen_, listen_opts_);

    LinkSendOptions& s = send_opts_;
    send_ = link_->add_subcommand(
        "send", "connect, send one command or a file, print the replies");
    send_->add_option("HOST", s.host, "IPv4 or IPv6 address of the peer")->required();
    send_->add_option("PORT", s.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    cmd_opt_ = send_->add_option("--cmd", s.cmd,
                                 "one command packet with TEXT as its payload (at most 1440 bytes)")
                   ->type_name("TEXT");
    auto* data_opt =
        send_->add_option("--data", s.data, "FILE (- for standard input) as data packets")
            ->type_name("FILE");
    cmd_opt_->excludes(data_opt);
    auto* tls_opt = send_->add_option(
        "--tls", s.tls, "connect over TLS with ca-cert.pem, client-cert.pem and client-key.pem of DIR")
                        ->type_name("DIR");
    send_->add_option("--passphrase-file", s.passphrase_file,
                      "FILE whose first line is the pass phrase of client-key.pem")
        ->type_name("FILE")
        ->needs(tls_opt);
    send_->add_option("--timeout", s.timeout,
                      "wait at most SECONDS for the TLS handshake and for everything to be sent "
                      "(default 10; what is left then: exit code 1)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    send_->add_option("--wait", s.wait, "print replies for SECONDS after sending (0: end at once)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    send_->add_flag("--json", s.json, "JSON lines: one object per reply, then a summary");
    send_->add_option("--count", s.count, "end after N replies (fewer by the end: exit code 1)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    liveness_options(send_, s.keepalive, s.user_timeout);

    echo_ = link_->add_subcommand(
        "echo", "take connections and send every packet back until SIGINT/SIGTERM");
    serve_options(echo_, echo_opts_);
}

int LinkCommands::run() {
    if (listen_->parsed()) return serve(listen_opts_, Role::listen);
    if (echo_->parsed()) return serve(echo_opts_, Role::echo);
    if (send_->parsed()) {
        send_opts_.has_cmd = cmd_opt_->count() > 0;
        if (!send_opts_.has_cmd && send_opts_.data.empty()) {
            message("link send: give --cmd TEXT or --data FILE");
            return kExitUsage;
        }
        if (send_opts_.tls.empty() && send_->count("--tls") > 0) {
            message("--tls: give the folder of the certificates");
            return kExitUsage;
        }
        return send(send_opts_);
    }
    return kExitUsage;
}

}  // namespace nebrix_tool

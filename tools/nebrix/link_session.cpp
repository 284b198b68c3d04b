#include "link_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "messages.h"
#include "nebrix/os.h"

namespace nebrix_tool::link_tool {

using Json = nlohmann::ordered_json;

namespace {
void on_signal(int) { g_stop = 1; }
}  // namespace

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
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

void set_liveness(const std::vector<int>& keepalive, int user_timeout_ms) {
    if (keepalive.size() == 3) sdk_os_set_tcp_keepalive(keepalive[0], keepalive[1], keepalive[2]);
    if (user_timeout_ms > 0) sdk_os_set_tcp_user_timeout(user_timeout_ms);
}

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

namespace {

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

}  // namespace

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

}  // namespace nebrix_tool::link_tool

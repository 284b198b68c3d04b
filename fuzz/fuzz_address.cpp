// Address texts from outside: the library's IPv4 and IPv6 parsers, net_os_inet_pton and
// every setter that takes an address text (TCP server, TCP client, UDP client) against a
// reference parser written from the address grammar (a dotted quad of decimal octets
// without leading zeros; eight groups of one to four hex digits, one "::" standing for one
// or more zero groups, a dotted quad as the last two groups).
//
// Input: byte 0 selects (bit 0 the TCP client's family, bit 1 a send from the UDP client to
// the text), bytes 1-2 a port, the rest the text (up to a NUL).
//
// Checked: each parser accepts exactly what the reference accepts, with the same bytes; an
// accepted address printed and parsed again gives the same bytes, and an accepted dotted
// quad prints as the text itself; each setter takes exactly the texts its family and field
// allow, after which the getter gives back the text and port, and a refused text changes
// nothing, the port included; a send to a refused text fails and sends nothing, one to a
// loopback text arrives.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/udp_client.h"
#include "net/address.h"
#include "net/tcp_impl.h"
#include "net/udp_impl.h"

namespace {

using Bytes4 = std::array<uint8_t, 4>;
using Bytes16 = std::array<uint8_t, 16>;

void check(bool ok, const char* what, const std::string& text) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_address: %s for \"%s\"\n", what, text.c_str());
    __builtin_trap();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<Bytes4> ref_ipv4(std::string_view s) {
    std::vector<std::string_view> parts = split(s, '.');
    if (parts.size() != 4) return std::nullopt;
    Bytes4 out{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::string_view p = parts[i];
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The groups of one side of "::" (or of the whole text), as 16-bit values; the last one
// may be a dotted quad (two values) when last_may_be_quad.
std::optional<std::vector<uint16_t>> ref_groups(std::string_view s, bool last_may_be_quad) {
    std::vector<uint16_t> out;
    if (s.empty()) return out;
    std::vector<std::string_view> parts = split(s, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        if (i + 1 == parts.size() && last_may_be_quad && p.find('.') != std::string_view::npos) {
            std::optional<Bytes4> q = ref_ipv4(p);
            if (!q) return std::nullopt;
            out.push_back(static_cast<uint16_t>((*q)[0] << 8 | (*q)[1]));
            out.push_back(static_cast<uint16_t>((*q)[2] << 8 | (*q)[3]));
            continue;
        }
        if (p.empty() || p.size() > 4) return std::nullopt;
        unsigned v = 0;
        for (char c : p) {
            int h = hex_value(c);
            if (h < 0) return std::nullopt;
            v = v << 4 | static_cast<unsigned>(h);
        }
        out.push_back(static_cast<uint16_t>(v));
    }
    return out;
}

std::optional<Bytes16> ref_ipv6(std::string_view s) {
    std::vector<uint16_t> groups;
    std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        auto all = ref_groups(s, true);
        if (!all || all->size() != 8) return std::nullopt;
        groups = *all;
    } else {
        std::string_view left = s.substr(0, gap), right = s.substr(gap + 2);
        if (right.find("::") != std::string_view::npos) return std::nullopt;
        auto l = ref_groups(left, false);
        auto r = ref_groups(right, true);
        // "::" stands for at least one group.
        if (!l || !r || l->size() + r->size() > 7) return std::nullopt;
        groups = *l;
        groups.resize(8 - r->size(), 0);
        groups.insert(groups.end(), r->begin(), r->end());
    }
    Bytes16 out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return out;
}

template <std::size_t N>
bool same(const void* a, const std::array<uint8_t, N>& b) {
    return std::memcmp(a, b.data(), N) == 0;
}

int g_sink = -1;  // a loopback UDP socket that the sends to loopback texts reach
unsigned short g_sink_port = 0;

bool sink_received(const void* data, std::size_t len) {
    pollfd p{g_sink, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char in[64];
    ssize_t n = ::recv(g_sink, in, sizeof in, 0);
    return n == static_cast<ssize_t>(len) && std::memcmp(in, data, len) == 0;
}

bool sink_empty() {
    char in[64];
    return ::recv(g_sink, in, sizeof in, MSG_DONTWAIT) < 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    if (sdk_os_startup(0, 0) != 1) __builtin_trap();
    g_sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (g_sink < 0 || ::bind(g_sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(g_sink, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        __builtin_trap();
    g_sink_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 200) return 0;
    const uint8_t select = data[0];
    const unsigned short port = static_cast<unsigned short>(data[1] << 8 | data[2]);
    const std::string text(reinterpret_cast<const char*>(data + 3),
                           strnlen(reinterpret_cast<const char*>(data + 3), size - 3));
    const char* t = text.c_str();
    const std::optional<Bytes4> v4 = ref_ipv4(text);
    const std::optional<Bytes16> v6 = ref_ipv6(text);

    // The parsers and the exported conversion.
    in_addr a4{};
    in6_addr a6{};
    std::memset(&a4, 0xA5, sizeof a4);
    std::memset(&a6, 0xA5, sizeof a6);
    const in_addr a4_before = a4;
    const in6_addr a6_before = a6;
    const bool p4 = nbx::net::parse_ipv4(t, &a4);
    const bool p6 = nbx::net::parse_ipv6(t, &a6);
    check(p4 == v4.has_value(), "parse_ipv4 disagrees with the reference", text);
    check(p6 == v6.has_value(), "parse_ipv6 disagrees with the reference", text);
    check(p4 ? same(&a4, *v4) : std::memcmp(&a4, &a4_before, sizeof a4) == 0,
          "parse_ipv4 wrote other bytes", text);
    check(p6 ? same(&a6, *v6) : std::memcmp(&a6, &a6_before, sizeof a6) == 0,
          "parse_ipv6 wrote other bytes", text);
    for (int family : {AF_INET, AF_INET6, 23}) {
        uint8_t out[16];
        const int r = net_os_inet_pton(family, t, out);
        const bool ok = family == AF_INET ? v4.has_value() : v6.has_value();
        check(r == (ok ? 1 : 0), "net_os_inet_pton's result", text);
        if (ok) check(family == AF_INET ? same(out, *v4) : same(out, *v6), "net_os_inet_pton's bytes", text);
    }
    {
        uint8_t out[16];
        check(net_os_inet_pton(AF_INET + AF_INET6 + 1, t, out) == -1, "an unknown family taken", text);
        check(net_os_inet_pton(AF_INET, nullptr, out) == -1 && net_os_inet_pton(AF_INET6, t, nullptr) == -1,
              "a null argument taken", text);
    }
    // Printed and parsed again.
    if (p4) {
        char back[INET_ADDRSTRLEN];
        check(api_socket_inet_ntop(AF_INET, &a4, back, sizeof back) == back && text == back,
              "a dotted quad printed otherwise", text);
    }
    if (p6) {
        char back[INET6_ADDRSTRLEN];
        in6_addr again{};
        check(api_socket_inet_ntop(23, &a6, back, sizeof back) == back, "no text for an address", text);
        check(api_socket_inet_pton(23, back, &again) == 1 && same(&again, *v6), "the printed text parses otherwise",
              text);
        check(api_socket_inet_ntop(AF_INET6, &a6, back, 2) == nullptr, "a text printed into too small a buffer",
              text);
    }

    // The TCP server: a dotted quad (not the all-ones address) in 16 bytes; an IPv6 text in 64.
    {
        net_tcp_server* s = net_tcp_server_create();
        if (!s) __builtin_trap();
        net_tcp_server_set_local(s, "10.0.0.1", 4000);
        const bool take4 = v4 && text.size() < 16 && text != "255.255.255.255";
        check(net_tcp_server_set_local(s, t, port) == (take4 ? 1 : 0), "net_tcp_server_set_local's result", text);
        char ip[64];
        unsigned short got_port = 0;
        check(net_tcp_server_get_local(s, ip, &got_port) == 1, "net_tcp_server_get_local failed", text);
        check(take4 ? text == ip && got_port == port : std::strcmp(ip, "10.0.0.1") == 0 && got_port == 4000,
              "net_tcp_server_get_local after a set", text);
        const bool take6 = v6 && text.size() < 64;
        check(net_tcp_server_set_local_ipv6(s, t, 4001) == (take6 ? 1 : 0), "net_tcp_server_set_local_ipv6's result",
              text);
        check(take6 ? text == s->local_ip6 : std::strcmp(s->local_ip6, "0:0:0:0:0:0:0:0") == 0,
              "the IPv6 listen address after a set", text);
        net_tcp_server_get_local(s, ip, &got_port);
        check(got_port == (take6 ? 4001 : take4 ? port : 4000), "the port after an IPv6 set", text);
        net_tcp_server_destroy(s);
    }

    // The TCP client: the family chosen, remote and local ("" is any local address).
    {
        const bool ipv6 = select & 1;
        net_tcp_client* c = net_tcp_client_create();
        if (!c) __builtin_trap();
        net_tcp_client_set_ip_ver(c, ipv6 ? 1 : 0);
        const char* before = ipv6 ? "fe80::1" : "10.0.0.2";
        const std::size_t field = ipv6 ? 64 : 16;
        net_tcp_client_set_remote(c, before, 5000);
        net_tcp_client_set_local(c, before, 5001);
        const bool valid = (ipv6 ? v6.has_value() : v4.has_value()) && text.size() < field;
        check(net_tcp_client_set_remote(c, t, port) == (valid ? 1 : 0), "net_tcp_client_set_remote's result", text);
        const bool take_local = valid || text.empty();
        check(net_tcp_client_set_local(c, t, port) == (take_local ? 1 : 0), "net_tcp_client_set_local's result",
              text);
        char ip[64];
        unsigned short got = 0;
        net_tcp_client_get_remote(c, ip, &got);
        check(valid ? text == ip && got == port : std::strcmp(ip, before) == 0 && got == 5000,
              "net_tcp_client_get_remote after a set", text);
        // Closed: the local address is the one set.
        net_tcp_client_get_local(c, ip, &got);
        check(take_local ? text == ip && got == port : std::strcmp(ip, before) == 0 && got == 5001,
              "net_tcp_client_get_local after a set", text);
        net_tcp_client_destroy(c);
    }

    // The UDP client: a dotted quad or "" in 16 bytes, for its local address and its sends.
    {
        net_udp_client* u = net_udp_client_create();
        if (!u) __builtin_trap();
        const bool take = (v4.has_value() || text.empty()) && text.size() < 16;
        check(net_udp_client_set_local(u, t, port) == (take ? 1 : 0), "net_udp_client_set_local's result", text);
        check(take ? text == u->local_ip && u->local_port == port : u->local_ip[0] == 0 && u->local_port == 0,
              "the UDP client's local address after a set", text);
        if (select & 2) {
            // The socket cannot reach beyond this host, whatever address a faulty parser made
            // of the text; without the privilege for that only loopback texts are sent to.
            const bool fenced = ::setsockopt(u->sockfd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0;
            // Accepted quads are written as inet_ntop writes them: one text for loopback.
            const bool loopback = text == "127.0.0.1";
            const char payload[] = "nebrix";
            if (!v4 && fenced) {
                check(net_udp_client_send(u, payload, sizeof payload, t, g_sink_port) == -1,
                      "a send to a refused text", text);
                check(sink_empty(), "a datagram from a send to a refused text", text);
            } else if (v4 && loopback) {
                const int r = net_udp_client_send(u, payload, sizeof payload, t, g_sink_port);
                check(r == static_cast<int>(sizeof payload), "a send to a loopback text", text);
                check(sink_received(payload, sizeof payload), "the datagram to a loopback text", text);
            }
        }
        net_udp_client_destroy(u);
    }
    return 0;
}

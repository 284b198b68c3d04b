// The net link over real sockets on loopback, with a started runtime: what the send path
// puts on the wire (parsed by a raw peer), a peer that stops reading, the queue limit, two
// sending threads, callbacks that end their own link, read fairness, the disconnect
// callback, rebinding, and the accessors' edge cases.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/timer.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// ---- Raw peers --------------------------------------------------------------------------


void reset_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives into buf until done(buf) holds, the peer ends or the bound passes.
bool read_until(int fd, std::string& buf, const std::function<bool()>& done, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[65536];
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return done();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return done();
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
}

// True once the peer has closed (a read of 0 or a reset), within the bound.
bool sees_end(int fd, int timeout_ms = 20000) {
    std::string ignored;
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
    }
    return ended;
}

// ---- The wire format, as a peer reads it ------------------------------------------------

std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

struct Wire {
    int kind;
    std::uint32_t seq;         // 16 bits for a command packet
    std::uint16_t total;
    std::uint32_t remote;      // command packets
    std::uint32_t local;       // as the 4 bytes read little-endian
    std::uint16_t reserved;
    std::uint16_t payload_len; // command packets
    std::uint32_t constant;    // data packets
    std::string payload;
};

// Cuts the whole packets off the front of buf. False (with the reason) when the front is
// no command or data packet.
bool cut_packets(std::string& buf, std::vector<Wire>& out, std::string* why) {
    std::size_t at = 0;
    bool ok = true;
    while (buf.size() - at >= 20) {
        std::uint32_t magic = get32(buf, at);
        Wire w{};
        if (magic == LINK_CMD_MAGIC) {
            w.kind = LINK_PACK_CMD;
            w.seq = get16(buf, at + 4);
            w.total = get16(buf, at + 6);
            w.remote = get32(buf, at + 8);
            w.local = get32(buf, at + 12);
            w.reserved = get16(buf, at + 16);
            w.payload_len = get16(buf, at + 18);
        } else if (magic == LINK_DATA_MAGIC) {
            w.kind = LINK_PACK_DATA;
            w.seq = get32(buf, at + 4);
            w.local = get32(buf, at + 8);
            w.reserved = get16(buf, at + 12);
            w.total = get16(buf, at + 14);
            w.constant = get32(buf, at + 16);
        } else {
            if (why) *why = "no magic at offset " + std::to_string(at);
            ok = false;
            break;
        }
        if (w.total < 20 || w.total > LINK_MAX_PACKET) {
            if (why) *why = "total " + std::to_string(w.total);
            ok = false;
            break;
        }
        if (buf.size() - at < w.total) break;
        w.payload = buf.substr(at + 20, w.total - 20u);
        out.push_back(std::move(w));
        at += out.back().total;
    }
    buf.erase(0, at);
    return ok;
}

// Reads from fd until count packets are parsed (or the bound passes, or garbage arrives).
std::vector<Wire> read_packets(int fd, std::size_t count, std::string* why = nullptr,
                               int timeout_ms = 20000) {
    std::vector<Wire> out;
    std::string buf;
    bool bad = false;
    read_until(
        fd, buf,
        [&] {
            if (!bad && !cut_packets(buf, out, why)) bad = true;
            return bad || out.size() >= count;
        },
        timeout_ms);
    return out;
}

std::string pattern(int id, int len) {
    std::string s(static_cast<std::size_t>(len), '\0');
    for (int j = 0; j < len; ++j) s[static_cast<std::size_t>(j)] = static_cast<char>(id * 31 + j * 7 + (j >> 8));
    return s;
}

// What this thread did with a link happens before what the dispatcher does with it next
// (ThreadSanitizer cannot see that a peer's close, sent after, comes after): the main lock,
// taken once here, is taken by the dispatcher for every event too.
void settle() {
    sdk_main_lock();
    sdk_main_unlock();
}

int queued(net_link* link) {
    sdk_mutex_lock(link->mtx_send);
    int n = adt_dlist_size(link->send_buf_ls);
    sdk_mutex_unlock(link->mtx_send);
    return n;
}

// Sets the process-wide queue limit for a scope.
class QueueLimit {
public:
    explicit QueueLimit(int n) { ok_ = sdk_os_set_max_package_buf(n) == 1; }
    ~QueueLimit() { sdk_os_set_max_package_buf(20000); }
    QueueLimit(const QueueLimit&) = delete;
    QueueLimit& operator=(const QueueLimit&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

std::string cmd_bytes(int payload, char fill) {
    std::string s(20, '\0');
    put32(s, 0, LINK_CMD_MAGIC);
    put16(s, 6, static_cast<std::uint16_t>(payload + 20));
    put16(s, 18, static_cast<std::uint16_t>(payload));
    s.append(static_cast<std::size_t>(payload), fill);
    return s;
}

// A raw peer that writes whole command packets without pause from its own thread, until
// stopped, until the link's side goes, or until its bounds (bytes, time) are reached.
class Flood {
public:
    Flood(int fd, long max_bytes) : fd_(fd) {
        timeval t{0, 200 * 1000};  // a blocked send comes back to look at the bounds
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        for (int i = 0; i < 44; ++i) chunk_ += cmd_bytes(LINK_MAX_PAYLOAD, static_cast<char>('a' + i % 26));
        thread_ = std::thread([this, max_bytes] { run(max_bytes); });
    }
    ~Flood() { stop(); }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    bool done() const { return done_; }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(long max_bytes) {
        long sent = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::size_t off = 0;
        while (!stop_ && sent < max_bytes && std::chrono::steady_clock::now() < until) {
            ssize_t n = ::send(fd_, chunk_.data() + off, chunk_.size() - off, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) break;
            sent += n;
            off = (off + static_cast<std::size_t>(n)) % chunk_.size();
        }
        done_ = true;
    }
    int fd_;
    std::string chunk_;
    std::atomic<bool> stop_{false}, done_{false};
    std::thread thread_;
};

// ---- The link's owner -------------------------------------------------------------------

// What the link's callbacks saw; written on the dispatcher (or a closing thread) under the
// main lock, read through locked().
struct Rec {
    struct Packet {
        int kind;
        std::string bytes;
    };
    std::vector<Packet> packets;
    // Also counted outside the main lock: a thread waiting for that lock can wait for as
    // long as the dispatcher has events back to back (a peer that never pauses).
    std::atomic<int> count{0};
    int disconnects = 0;
    enum class Act { none, destroy_link, close_client } act = Act::none;
    net_tcp_client* client = nullptr;  // for close_client
    bool destroyed = false;
    int spin_us = 0;  // time each packet takes, to be slower than a peer

    static int32_t on_parse(net_link* link, void* u, int32_t kind, char* data, int32_t len) {
        auto* r = static_cast<Rec*>(u);
        r->packets.push_back({kind, std::string(data, static_cast<std::size_t>(len))});
        ++r->count;
        if (r->spin_us > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(r->spin_us);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        if (r->act == Act::destroy_link && !r->destroyed) {
            r->destroyed = true;
            net_link_destroy(link);
            return 999;  // the repeat must not reach a freed link
        }
        if (r->act == Act::close_client && r->packets.size() == 1) net_tcp_client_close(r->client);
        return 0;
    }
    bool destroy_on_disconnect = false;

    static int32_t on_disconnect(net_link* link, void* u) {
        auto* r = static_cast<Rec*>(u);
        ++r->disconnects;
        if (r->destroy_on_disconnect && !r->destroyed) {
            r->destroyed = true;
            net_link_destroy(link);
        }
        return 0;
    }
    int packet_count() const { return count.load(); }
    int disconnect_count() { return locked([&] { return disconnects; }); }
};

// A link whose client connected to a raw peer.
struct Connected {
    std::unique_ptr<RawListener> listener;
    net_link* link = nullptr;
    net_tcp_client* client = nullptr;
    int raw = -1;
    Rec rec;

    // v6: the client and the peer use ::1; ip_ver: what the link is told.
    // while_connecting runs under the main lock right after the open, before the dispatcher
    // can see the connection come up.
    bool open(bool v6 = false, int ip_ver = 0, int peer_rcvbuf = 0, int sndbuf = 0,
              const std::function<void()>& while_connecting = nullptr) {
        listener = std::make_unique<RawListener>(v6, peer_rcvbuf);
        client = net_tcp_client_create();
        if (v6) net_tcp_client_set_ip_ver(client, 1);
        net_tcp_client_set_remote(client, v6 ? "::1" : "127.0.0.1", listener->port());
        link = net_link_create();
        if (!link || net_link_set_core(link, client) != 0) return false;
        net_link_set_ip_ver(link, ip_ver);
        net_link_set_udata(link, &rec);
        net_link_bind_parase_protocol(link, &Rec::on_parse);
        net_link_bind_disconnect(link, &Rec::on_disconnect);
        rec.client = client;
        sdk_main_lock();
        const bool opened = net_tcp_client_open(client, NBX_INVALID_SOCKET) == 1;
        if (opened && while_connecting) while_connecting();
        sdk_main_unlock();
        if (!opened) return false;
        raw = listener->accept_one();
        if (raw < 0) return false;
        if (!wait_until([&] {
                return locked([&] { return net_tcp_client_get_status(client); }) == NET_TCP_CLIENT_CONNECTED;
            }))
            return false;
        if (sndbuf > 0) {
            int fd = locked([&] { return client->connectfd; });
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
        return true;
    }
    void destroy_link() {
        if (link) net_link_destroy(link);
        link = nullptr;
    }
    ~Connected() {
        destroy_link();
        if (raw >= 0) ::close(raw);
    }
};

// A library server whose accept callback puts a link over every accepted client.
struct LinkServer {
    net_tcp_server* s = net_tcp_server_create();
    std::vector<net_link*> links;
    Rec rec;

    explicit LinkServer(unsigned short port) {
        net_tcp_server_set_local(s, "127.0.0.1", port);
        net_tcp_server_set_local_ipv6(s, "::1", port);
        net_tcp_server_bind_accept(s, &LinkServer::on_accept, this);
    }
    ~LinkServer() {
        for (net_link* l : links) net_link_destroy(l);
        net_tcp_server_destroy(s);
    }
    static int on_accept(net_tcp_server* srv, int fd, void* p) {
        auto* self = static_cast<LinkServer*>(p);
        net_tcp_client* c = net_tcp_client_create();
        const int v6 = net_tcp_server_get_ip_ver(srv);
        net_tcp_client_set_ip_ver(c, static_cast<char>(v6));
        net_link* link = net_link_create();
        net_link_set_core(link, c);
        net_link_set_ip_ver(link, v6);
        net_link_set_udata(link, &self->rec);
        net_link_bind_parase_protocol(link, &Rec::on_parse);
        net_link_bind_disconnect(link, &Rec::on_disconnect);
        if (!net_tcp_client_open(c, fd)) {
            net_link_destroy(link);
            return 0;
        }
        self->links.push_back(link);
        return 1;
    }
    net_link* last() { return locked([&] { return links.empty() ? nullptr : links.back(); }); }
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rt.ok()); }
    LogCapture log;  // outlives the runtime
    Runtime rt{5};
};

// ---- What goes on the wire --------------------------------------------------------------

struct AddrCase {
    const char* name;
    bool accepted;  // the link's client was accepted by a library server
    bool v6;
    int ip_ver;
    bool addresses;  // the header addresses are 127.0.0.1 (else 0)
};

class LinkWire : public LinkTest, public ::testing::WithParamInterface<AddrCase> {};

// A command and a data packet: magic, lengths, sequence numbers, reserved and constant
// fields, and the addresses in their two byte orders (0 whenever the link is IPv6 or its
// client is; AddressSanitizer checks that an IPv6 text overruns no buffer).
TEST_P(LinkWire, HeadersCarryTheirFieldsAndAddresses) {
    const AddrCase& k = GetParam();
    std::unique_ptr<Connected> conn;
    std::unique_ptr<LinkServer> server;
    net_link* link = nullptr;
    int raw = -1;
    if (k.accepted) {
        server = std::make_unique<LinkServer>(0);
        ASSERT_EQ(net_tcp_server_open(server->s), 1);
        char ip[64] = "";
        unsigned short port = 0;
        net_tcp_server_get_local(server->s, ip, &port);
        raw = raw_connect(port, k.v6);
        ASSERT_GE(raw, 0);
        ASSERT_TRUE(wait_until([&] { return server->last() != nullptr; }));
        link = server->last();
        net_link_set_ip_ver(link, k.ip_ver);
    } else {
        conn = std::make_unique<Connected>();
        ASSERT_TRUE(conn->open(k.v6, k.ip_ver));
        link = conn->link;
        raw = conn->raw;
    }
    const std::string payload = pattern(3, 5);
    const std::string data = pattern(4, 100);
    EXPECT_EQ(net_link_send_command(link, payload.data(), 5), 0);
    EXPECT_EQ(net_link_send_data(link, data.data(), 100), 0);
    EXPECT_EQ(net_link_send_command(link, payload.data(), 0), 0);
    std::string why;
    std::vector<Wire> w = read_packets(raw, 3, &why);
    ASSERT_EQ(w.size(), 3u) << why;

    const std::uint32_t host = k.addresses ? 0x7F000001u : 0;  // 127.0.0.1 as a number
    const std::uint32_t net = k.addresses ? htonl(0x7F000001u) : 0;  // its bytes 7F 00 00 01
    EXPECT_EQ(w[0].kind, LINK_PACK_CMD);
    EXPECT_EQ(w[0].seq, 0u);
    EXPECT_EQ(w[0].total, 25);
    EXPECT_EQ(w[0].payload_len, 5);
    EXPECT_EQ(w[0].remote, host);
    EXPECT_EQ(w[0].local, host);
    EXPECT_EQ(w[0].reserved, 0);
    EXPECT_EQ(w[0].payload, payload);
    EXPECT_EQ(w[1].kind, LINK_PACK_DATA);
    EXPECT_EQ(w[1].seq, 1u);
    EXPECT_EQ(w[1].total, 120);
    EXPECT_EQ(w[1].local, net);
    EXPECT_EQ(w[1].reserved, 0);
    EXPECT_EQ(w[1].constant, 1u);
    EXPECT_EQ(w[1].payload, data);
    EXPECT_EQ(w[2].kind, LINK_PACK_CMD);
    EXPECT_EQ(w[2].seq, 2u);
    EXPECT_EQ(w[2].total, 20) << "an empty command is a header alone";
    EXPECT_EQ(w[2].payload_len, 0);
    if (k.accepted) ::close(raw);
    EXPECT_TRUE(log.reports().empty()) << log.reports().front();
}

INSTANTIATE_TEST_SUITE_P(
    All, LinkWire,
    ::testing::Values(AddrCase{"ConnectedIpv4", false, false, 0, true},
                      AddrCase{"ConnectedIpv4DeclaredIpv6", false, false, 1, false},
                      AddrCase{"ConnectedIpv6", false, true, 1, false},
                      AddrCase{"ConnectedIpv6DeclaredIpv4", false, true, 0, false},
                      AddrCase{"AcceptedIpv4", true, false, 0, true},
                      AddrCase{"AcceptedIpv6", true, true, 1, false},
                      AddrCase{"AcceptedIpv6DeclaredIpv4", true, true, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequence numbers: data packets carry all 32 bits, command packets the low 16, from one
// counter.
TEST_F(LinkTest, SequenceNumbersComeFromOneCounter) {
    Connected c;
    ASSERT_TRUE(c.open());
    c.link->seq = 0xFFFEu;  // before anything was sent
    const std::string p = pattern(1, 10);
    ASSERT_EQ(net_link_send_command(c.link, p.data(), 10), 0);
    ASSERT_EQ(net_link_send_data(c.link, p.data(), 10), 0);
    ASSERT_EQ(net_link_send_command(c.link, p.data(), 10), 0);
    ASSERT_EQ(net_link_send_data(c.link, p.data(), 10), 0);
    std::vector<Wire> w = read_packets(c.raw, 4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].seq, 0xFFFEu);
    EXPECT_EQ(w[1].seq, 0xFFFFu);
    EXPECT_EQ(w[2].seq, 0u) << "the low 16 bits of 0x10000";
    EXPECT_EQ(w[3].seq, 0x10001u);
}

struct SizeCase {
    const char* name;
    int size;
    int result;
    const char* message;  // logged when refused
};

class SendCommandSize : public LinkTest, public ::testing::WithParamInterface<SizeCase> {};

// A refused command puts nothing on the wire and takes no sequence number: the next
// packet follows at once with the next number.
TEST_P(SendCommandSize, OnePacketOrRefused) {
    const SizeCase& k = GetParam();
    Connected c;
    ASSERT_TRUE(c.open());
    const std::string payload = pattern(9, LINK_MAX_PAYLOAD + 1);
    EXPECT_EQ(net_link_send_command(c.link, payload.data(), k.size), k.result);
    if (k.message) {
        EXPECT_EQ(log.count(k.message), 1) << k.message;
    }
    ASSERT_EQ(net_link_send_command(c.link, "end", 3), 0);
    std::vector<Wire> w = read_packets(c.raw, k.result == 0 ? 2 : 1);
    if (k.result == 0) {
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].total, k.size + 20);
        EXPECT_EQ(w[0].payload_len, k.size);
        EXPECT_EQ(w[0].payload, payload.substr(0, static_cast<std::size_t>(k.size)));
        EXPECT_EQ(w[1].seq, 1u);
    } else {
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].payload, "end");
        EXPECT_EQ(w[0].seq, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, SendCommandSize,
    ::testing::Values(SizeCase{"Empty", 0, 0, nullptr}, SizeCase{"One", 1, 0, nullptr},
                      SizeCase{"Max1440", 1440, 0, nullptr},
                      SizeCase{"Over1441", 1441, -1, "net_link_send_command invalid size 1441"},
                      SizeCase{"Negative", -1, -1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct DataCase {
    const char* name;
    int len;
    int result;
    std::vector<int> payloads;  // of the data packets on the wire
};

class SendData : public LinkTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(SendData, ChunksOf1440WithConsecutiveSequenceNumbers) {
    const DataCase& k = GetParam();
    Connected c;
    ASSERT_TRUE(c.open());
    const std::string data = pattern(5, 4000);
    EXPECT_EQ(net_link_send_data(c.link, data.data(), k.len), k.result);
    ASSERT_EQ(net_link_send_command(c.link, "end", 3), 0);
    std::vector<Wire> w = read_packets(c.raw, k.payloads.size() + 1);
    ASSERT_EQ(w.size(), k.payloads.size() + 1);
    std::string joined;
    for (std::size_t i = 0; i < k.payloads.size(); ++i) {
        EXPECT_EQ(w[i].kind, LINK_PACK_DATA) << i;
        EXPECT_EQ(w[i].seq, i) << i;
        EXPECT_EQ(static_cast<int>(w[i].payload.size()), k.payloads[i]) << i;
        joined += w[i].payload;
    }
    if (k.len > 0) {
        EXPECT_EQ(joined, data.substr(0, static_cast<std::size_t>(k.len)));
    }
    EXPECT_EQ(w.back().payload, "end");
    EXPECT_EQ(w.back().seq, k.payloads.size()) << "a refused call takes no number";
}

INSTANTIATE_TEST_SUITE_P(
    All, SendData,
    ::testing::Values(DataCase{"Len3000", 3000, 0, {1440, 1440, 120}},
                      DataCase{"Len2880", 2880, 0, {1440, 1440}},
                      DataCase{"Len1440", 1440, 0, {1440}}, DataCase{"Len1", 1, 0, {1}},
                      DataCase{"Len0", 0, -1, {}}, DataCase{"Negative", -7, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PackageCase {
    const char* name;
    int len;
    int result;
};

class SendPackage : public LinkTest, public ::testing::WithParamInterface<PackageCase> {};

// Raw bytes go out as they are; nothing for a length of 0, a refusal for a negative one.
TEST_P(SendPackage, RawBytesAsTheyAre) {
    const PackageCase& k = GetParam();
    Connected c;
    ASSERT_TRUE(c.open());
    const std::string bytes = cmd_bytes(30, 'r');  // a packet the peer can find again
    EXPECT_EQ(net_link_send_package(c.link, bytes.data(), k.len), k.result);
    EXPECT_EQ(queued(c.link), 0);
    ASSERT_EQ(net_link_send_command(c.link, "end", 3), 0);
    std::vector<Wire> w = read_packets(c.raw, k.len > 0 ? 2 : 1);
    ASSERT_EQ(w.size(), k.len > 0 ? 2u : 1u);
    if (k.len > 0) {
        EXPECT_EQ(w[0].payload, std::string(30, 'r'));
    }
    EXPECT_EQ(w.back().payload, "end");
}

INSTANTIATE_TEST_SUITE_P(All, SendPackage,
                         ::testing::Values(PackageCase{"Whole", 50, 0}, PackageCase{"Empty", 0, 0},
                                           PackageCase{"Negative", -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A peer that stops reading ----------------------------------------------------------

constexpr int kSmallBuf = 4096;

// Message i is a command (even i) or 3000 bytes of data (odd i), as the peer expects them.
int send_message(net_link* link, int i) {
    if (i % 2 == 0) {
        std::string p = pattern(i, LINK_MAX_PAYLOAD);
        return net_link_send_command(link, p.data(), LINK_MAX_PAYLOAD);
    }
    std::string p = pattern(i, 3000);
    return net_link_send_data(link, p.data(), 3000);
}
int packets_of(int messages) { return messages / 2 * 4 + messages % 2; }

// Checks packets as send_message made them, from message first on. Returns the first
// message not covered.
int check_messages(const std::vector<Wire>& w, std::size_t& at, int first, int count) {
    int i = first;
    for (; i < first + count && at < w.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(w[at].kind, LINK_PACK_CMD) << "message " << i;
            EXPECT_EQ(w[at].payload, pattern(i, LINK_MAX_PAYLOAD)) << "message " << i;
            ++at;
        } else {
            std::string joined;
            for (int j = 0; j < 3 && at < w.size(); ++j, ++at) {
                EXPECT_EQ(w[at].kind, LINK_PACK_DATA) << "message " << i;
                joined += w[at].payload;
            }
            EXPECT_EQ(joined, pattern(i, 3000)) << "message " << i;
        }
    }
    return i;
}

TEST_F(LinkTest, APeerThatStopsReadingGetsEverythingInOrderOnceItReads) {
    Connected c;
    ASSERT_TRUE(c.open(false, 0, kSmallBuf, kSmallBuf));
    const int kMessages = 800;  // about 1.7 MB, far beyond both socket buffers
    int most_queued = 0;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_GE(send_message(c.link, i), 0) << "message " << i;
        most_queued = std::max(most_queued, queued(c.link));
    }
    EXPECT_GT(most_queued, 0) << "the socket took everything: nothing was queued";
    std::string why;
    std::vector<Wire> w = read_packets(c.raw, static_cast<std::size_t>(packets_of(kMessages)), &why);
    ASSERT_EQ(w.size(), static_cast<std::size_t>(packets_of(kMessages))) << why;
    std::size_t at = 0;
    EXPECT_EQ(check_messages(w, at, 0, kMessages), kMessages);
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t want = static_cast<std::uint32_t>(i);
        EXPECT_EQ(w[i].seq, w[i].kind == LINK_PACK_CMD ? (want & 0xFFFF) : want) << i;
    }
    EXPECT_TRUE(wait_until([&] { return queued(c.link) == 0; })) << "the write events emptied the queue";
}

// With room for one record, every submission over a waiting queue logs the overflow and
// throws the waiting records away, except a head the socket already took a part of: the
// peer only ever sees whole packets.
TEST_F(LinkTest, QueueLimitOfOneDiscardsButKeepsAPartlySentHead) {
    Connected c;
    ASSERT_TRUE(c.open(false, 0, kSmallBuf, kSmallBuf));
    QueueLimit limit(1);
    ASSERT_TRUE(limit.ok());
    const int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        std::string p = pattern(i, LINK_MAX_PAYLOAD);
        ASSERT_GE(net_link_send_command(c.link, p.data(), LINK_MAX_PAYLOAD), 0);
    }
    // Queued behind the kept head: 0 while the socket is still full, or the byte count of
    // the flush's last send when the peer's kernel took some of the buffered bytes since
    // the last submission.
    ASSERT_GE(net_link_send_command(c.link, "end", 3), 0);
    EXPECT_GE(log.count("net_link_send_package buffer overflow "), 1);
    EXPECT_GE(log.count("ip = 127.0.0.1, port = "), 1);
    std::string why;
    std::vector<Wire> w;
    std::string buf;
    bool bad = false;
    read_until(c.raw, buf, [&] {
        if (!bad && !cut_packets(buf, w, &why)) bad = true;
        return bad || (!w.empty() && w.back().payload == "end");
    });
    EXPECT_FALSE(bad) << why;
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().payload, "end") << "the last submission is never discarded";
    EXPECT_LT(w.size(), static_cast<std::size_t>(kMessages)) << "nothing was discarded";
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        EXPECT_EQ(w[i].payload, pattern(static_cast<int>(w[i].seq), LINK_MAX_PAYLOAD)) << i;
        if (i > 0) {
            EXPECT_GT(w[i].seq, w[i - 1].seq) << i;
        }
    }
}

// One submission of many whole packets that the socket takes only a part of: the rest is
// queued, and the next submission overflows the queue of one. The peer is already inside
// that submission, so its rest must still go out, before the new packet.
TEST_F(LinkTest, QueueLimitKeepsTheRestOfAPartlySentSubmission) {
    Connected c;
    ASSERT_TRUE(c.open(false, 0, kSmallBuf, kSmallBuf));
    QueueLimit limit(1);
    ASSERT_TRUE(limit.ok());
    // Both socket buffers full (the peer does not read), then room on our side only: the
    // next send is taken in part and the one right after it would block.
    const int fd = locked([&] { return c.client->connectfd; });
    long filler = 0;
    char junk[1024];
    std::memset(junk, 'j', sizeof junk);
    for (int i = 0; i < 100000; ++i) {
        ssize_t n = ::send(fd, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        filler += n;
    }
    ASSERT_GT(filler, 0);
    int bigger = 4 * kSmallBuf;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger), 0);

    std::string many;
    for (int i = 0; i < 44; ++i) {
        std::string p = cmd_bytes(LINK_MAX_PAYLOAD, 'm');
        put16(p, 4, static_cast<std::uint16_t>(i));
        std::string body = pattern(i, LINK_MAX_PAYLOAD);
        p.replace(20, body.size(), body);
        many += p;
    }
    ASSERT_GE(net_link_send_package(c.link, many.data(), static_cast<int>(many.size())), 0);
    ASSERT_EQ(queued(c.link), 1) << "the socket took all of it or nothing";
    ASSERT_GE(net_link_send_command(c.link, "end", 3), 0);
    EXPECT_EQ(log.count("net_link_send_package buffer overflow 1,"), 1);

    std::string skipped;
    ASSERT_TRUE(read_until(c.raw, skipped, [&] { return static_cast<long>(skipped.size()) >= filler; }));
    std::string buf = skipped.substr(static_cast<std::size_t>(filler));
    std::vector<Wire> w;
    std::string why;
    bool bad = !cut_packets(buf, w, &why);
    read_until(c.raw, buf, [&] {
        if (!bad && !cut_packets(buf, w, &why)) bad = true;
        return bad || w.size() >= 45;
    });
    ASSERT_EQ(w.size(), 45u) << why;
    for (int i = 0; i < 44; ++i) {
        EXPECT_EQ(w[static_cast<std::size_t>(i)].seq, static_cast<std::uint32_t>(i));
        EXPECT_EQ(w[static_cast<std::size_t>(i)].payload, pattern(i, LINK_MAX_PAYLOAD)) << i;
    }
    EXPECT_EQ(w[44].payload, "end");
}

// Submissions made while the client is still connecting are queued and leave in order once
// it is up, with the addresses of the connection in their headers.
TEST_F(LinkTest, SubmissionsWhileConnectingLeaveInOrderWithTheirAddresses) {
    Connected c;
    int status = -1;
    int failures = 0;
    ASSERT_TRUE(c.open(false, 0, 0, 0, [&] {
        status = net_tcp_client_get_status(c.client);
        for (int i = 0; i < 6; ++i) failures += send_message(c.link, i) < 0;
    }));
    EXPECT_EQ(failures, 0);
    RecordProperty("connecting_while_sent", status == NET_TCP_CLIENT_CONNECTING ? "yes" : "no");
    std::string why;
    std::vector<Wire> w = read_packets(c.raw, static_cast<std::size_t>(packets_of(6)), &why);
    ASSERT_EQ(w.size(), static_cast<std::size_t>(packets_of(6))) << why;
    std::size_t at = 0;
    EXPECT_EQ(check_messages(w, at, 0, 6), 6);
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].seq, w[i].kind == LINK_PACK_CMD ? (i & 0xFFFF) : i) << i;
        if (w[i].kind == LINK_PACK_CMD) {
            EXPECT_EQ(w[i].remote, 0x7F000001u) << "packet " << i;
            EXPECT_EQ(w[i].local, 0x7F000001u) << "packet " << i;
        } else {
            EXPECT_EQ(w[i].local, htonl(0x7F000001u)) << "packet " << i;
        }
    }
}

// Destroying a link with a long queue frees every record (LeakSanitizer checks at exit)
// and releases the connection.
TEST_F(LinkTest, DestroyWithQueuedDataFreesEverything) {
    const int fds = count_fds();
    {
        Connected c;
        ASSERT_TRUE(c.open(false, 0, kSmallBuf, kSmallBuf));
        for (int i = 0; i < 400 && queued(c.link) < 50; ++i) ASSERT_GE(send_message(c.link, i), 0);
        ASSERT_GE(queued(c.link), 50);
        EXPECT_EQ(net_link_destroy(c.link), 0);
        c.link = nullptr;
        EXPECT_TRUE(sees_end(c.raw)) << "the peer learns that the link is gone";
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }));
}

// ---- Two sending threads ----------------------------------------------------------------

// A data thread and a command thread on one link: every packet arrives whole, the data
// chunks of one call side by side, and the sequence numbers on the wire run on by one.
TEST_F(LinkTest, TwoThreadsSendingDataAndCommandsNeverInterleaveAPacket) {
    Connected c;
    ASSERT_TRUE(c.open());
    const int kEach = 300;
    std::mt19937 rng(7);
    std::vector<int> data_len(kEach), cmd_len(kEach);
    for (int i = 0; i < kEach; ++i) {
        data_len[static_cast<std::size_t>(i)] = 1 + static_cast<int>(rng() % 4000);
        cmd_len[static_cast<std::size_t>(i)] = static_cast<int>(rng() % (LINK_MAX_PAYLOAD + 1));
    }
    std::atomic<int> failures{0};
    std::thread data_thread([&] {
        for (int i = 0; i < kEach; ++i) {
            std::string p = pattern(1000 + i, data_len[static_cast<std::size_t>(i)]);
            if (net_link_send_data(c.link, p.data(), static_cast<int>(p.size())) < 0) ++failures;
        }
    });
    std::thread cmd_thread([&] {
        for (int i = 0; i < kEach; ++i) {
            std::string p = pattern(i, cmd_len[static_cast<std::size_t>(i)]);
            if (net_link_send_command(c.link, p.data(), static_cast<int>(p.size())) < 0) ++failures;
        }
    });
    std::size_t data_packets = 0;
    for (int len : data_len) data_packets += static_cast<std::size_t>((len + LINK_MAX_PAYLOAD - 1) / LINK_MAX_PAYLOAD);
    std::string why;
    std::vector<Wire> w = read_packets(c.raw, data_packets + kEach, &why);
    data_thread.join();
    cmd_thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(w.size(), data_packets + kEach) << why;

    int next_cmd = 0, next_data = 0, data_off = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const Wire& p = w[i];
        EXPECT_EQ(p.seq, p.kind == LINK_PACK_CMD ? (i & 0xFFFF) : i) << "packet " << i;
        if (p.kind == LINK_PACK_CMD) {
            EXPECT_EQ(data_off, 0) << "a command inside the data of one call, packet " << i;
            ASSERT_LT(next_cmd, kEach);
            EXPECT_EQ(p.payload, pattern(next_cmd, cmd_len[static_cast<std::size_t>(next_cmd)])) << i;
            ++next_cmd;
        } else {
            ASSERT_LT(next_data, kEach);
            const int len = data_len[static_cast<std::size_t>(next_data)];
            std::string want = pattern(1000 + next_data, len)
                                   .substr(static_cast<std::size_t>(data_off), LINK_MAX_PAYLOAD);
            EXPECT_EQ(p.payload, want) << "packet " << i;
            data_off += static_cast<int>(p.payload.size());
            if (data_off >= len) {
                data_off = 0;
                ++next_data;
            }
        }
    }
    EXPECT_EQ(next_cmd, kEach);
    EXPECT_EQ(next_data, kEach);
}

// ---- Callbacks that end their own link --------------------------------------------------

struct EndCase {
    const char* name;
    Rec::Act act;
};

class ParseCallbackEnds : public LinkTest, public ::testing::WithParamInterface<EndCase> {};

// Nothing freed is touched (AddressSanitizer), the disconnect callback runs at most once,
// the peer sees the end and the descriptors return to where they were.
TEST_P(ParseCallbackEnds, ItsLinkOrItsClient) {
    const int fds = count_fds();
    {
        Connected c;
        c.rec.act = GetParam().act;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(send_all(c.raw, cmd_bytes(4, 'a') + cmd_bytes(5, 'b') + cmd_bytes(6, 'c')));
        ASSERT_TRUE(wait_until([&] { return c.rec.packet_count() >= 1; }));
        EXPECT_TRUE(sees_end(c.raw));
        if (GetParam().act == Rec::Act::destroy_link) {
            c.link = nullptr;
            TickCounter ticks;
            ASSERT_TRUE(ticks.post_ticks(3));
            EXPECT_EQ(c.rec.packet_count(), 1) << "no call after the link was destroyed";
            EXPECT_LE(c.rec.disconnect_count(), 1);
        } else {
            ASSERT_TRUE(wait_until([&] { return c.rec.disconnect_count() >= 1; }));
            TickCounter ticks;
            ASSERT_TRUE(ticks.post_ticks(3));
            EXPECT_EQ(c.rec.disconnect_count(), 1);
            EXPECT_EQ(net_tcp_client_get_status(c.client), NET_TCP_CLIENT_CLOSED);
        }
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }));
}

INSTANTIATE_TEST_SUITE_P(All, ParseCallbackEnds,
                         ::testing::Values(EndCase{"DestroysItsLink", Rec::Act::destroy_link},
                                           EndCase{"ClosesItsClient", Rec::Act::close_client}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Fairness ---------------------------------------------------------------------------

struct TimerHits {
    std::atomic<int> n{0};
    static void hit(void* p) { ++static_cast<TimerHits*>(p)->n; }
};

// A peer that writes faster than the link's owner consumes never lets the socket run dry;
// a read event still ends after its budget, so the timer keeps firing meanwhile.
TEST_F(LinkTest, APeerThatNeverPausesDoesNotStarveATimer) {
    Connected c;
    c.rec.spin_us = 20;  // about 70 MB/s at most: the peer is faster
    ASSERT_TRUE(c.open());
    TimerHits hits;
    sdk_timer* timer = sdk_timer_create(&TimerHits::hit, 5, &hits);
    ASSERT_NE(timer, nullptr);
    Flood flood(c.raw, 64L << 20);  // its bound ends a link that never lets go
    ASSERT_TRUE(wait_until([&] { return c.rec.packet_count() >= 1; }));
    const int base = hits.n.load();
    const bool fired = wait_until([&] { return hits.n.load() >= base + 5 || flood.done(); }, 30000);
    const bool while_writing = !flood.done();
    EXPECT_TRUE(fired);
    EXPECT_GE(hits.n.load(), base + 5);
    EXPECT_TRUE(while_writing) << "the timer fired only once the peer had stopped";
    sdk_timer_destroy(timer);
    // Under the main lock no read event of the link is under way.
    locked([&] {
        c.destroy_link();
        return 0;
    });
    flood.stop();
}

// The application destroys a link while the dispatcher is busy delivering its packets:
// destroy waits for the dispatcher to leave the link, and no packet follows its return
// (AddressSanitizer sees a record freed twice or used after the free).
TEST_F(LinkTest, DestroyFromTheApplicationWhileItsPacketsAreDelivered) {
    const int fds = count_fds();
    {
        Connected c;
        c.rec.spin_us = 50;
        ASSERT_TRUE(c.open());
        Flood flood(c.raw, 64L << 20);
        ASSERT_TRUE(wait_until([&] { return c.rec.packet_count() >= 50; }));
        EXPECT_EQ(net_link_destroy(c.link), 0);
        c.link = nullptr;
        const int seen = c.rec.packet_count();
        TickCounter ticks;
        ASSERT_TRUE(ticks.post_ticks(3));
        EXPECT_EQ(c.rec.packet_count(), seen) << "a packet after destroy returned";
        EXPECT_EQ(c.rec.disconnect_count(), 0) << "the link's own destroy is no disconnect";
        flood.stop();
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }));
}

// ---- The disconnect callback ------------------------------------------------------------

enum class End { peer_close, peer_reset, peer_reset_with_queue, close_call, full_buffer };

struct DisconnectCase {
    const char* name;
    End end;
    bool destroy_in_callback;  // the disconnect callback destroys the link
};

class LinkDisconnect : public LinkTest, public ::testing::WithParamInterface<DisconnectCase> {};

// Called once, the client's user data cleared; a send afterwards fails and leaves nothing
// queued (the queue of a dead connection is thrown away), and destroying the link later
// calls nothing more. A disconnect callback may destroy its link.
TEST_P(LinkDisconnect, CalledOnceAndTheClientDetached) {
    const DisconnectCase& k = GetParam();
    const int fds = count_fds();
    {
        Connected c;
        const bool queue = k.end == End::peer_reset_with_queue;
        c.rec.destroy_on_disconnect = k.destroy_in_callback;
        ASSERT_TRUE(c.open(false, 0, queue ? kSmallBuf : 0, queue ? kSmallBuf : 0));
        switch (k.end) {
        case End::peer_close:
            settle();
            ::close(c.raw);
            c.raw = -1;
            break;
        case End::peer_reset:
            settle();
            reset_close(c.raw);
            c.raw = -1;
            break;
        case End::peer_reset_with_queue:
            for (int i = 0; i < 400 && queued(c.link) == 0; ++i) ASSERT_GE(send_message(c.link, i), 0);
            ASSERT_GT(queued(c.link), 0);
            settle();
            reset_close(c.raw);
            c.raw = -1;
            break;
        case End::close_call:
            net_tcp_client_close(c.client);
            break;
        case End::full_buffer: {
            // An ODNS length out of range holds the tag; nothing can ever be consumed.
            std::string bytes(8, '\0');
            put32(bytes, 0, LINK_ODNS_TAG);
            put32(bytes, 4, 5000);
            bytes.append(LINK_BUF_SIZE, 'f');
            settle();
            ASSERT_TRUE(send_all(c.raw, bytes));
            break;
        }
        }
        ASSERT_TRUE(wait_until([&] { return c.rec.disconnect_count() >= 1; }));
        TickCounter ticks;
        ASSERT_TRUE(ticks.post_ticks(3));
        EXPECT_EQ(c.rec.disconnect_count(), 1);
        if (k.end == End::full_buffer) {
            EXPECT_TRUE(sees_end(c.raw));
            EXPECT_TRUE(log.has("receive buffer full"));
        }
        if (k.destroy_in_callback) {
            EXPECT_TRUE(locked([&] { return c.rec.destroyed; }));
            c.link = nullptr;
            c.client = nullptr;
        } else {
            EXPECT_EQ(net_tcp_client_get_udata(c.client), nullptr);
            EXPECT_EQ(net_tcp_client_get_status(c.client), NET_TCP_CLIENT_CLOSED);
            EXPECT_EQ(net_link_send_command(c.link, "x", 1), -1);
            EXPECT_EQ(queued(c.link), 0) << "nothing waits for a connection that is gone";
            c.destroy_link();
            EXPECT_EQ(c.rec.disconnect_count(), 1);
        }
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }));
}

std::vector<DisconnectCase> disconnect_cases() {
    const std::pair<const char*, End> ends[] = {{"PeerClose", End::peer_close},
                                                {"PeerReset", End::peer_reset},
                                                {"PeerResetWithQueue", End::peer_reset_with_queue},
                                                {"CloseCall", End::close_call},
                                                {"FullBuffer", End::full_buffer}};
    static std::vector<std::string> names;
    std::vector<DisconnectCase> out;
    for (const auto& [name, end] : ends)
        for (bool destroy : {false, true}) {
            names.push_back(std::string(name) + (destroy ? "DestroyInCallback" : ""));
            out.push_back({nullptr, end, destroy});
        }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].name = names[i].c_str();
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, LinkDisconnect, ::testing::ValuesIn(disconnect_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Rebinding, locking, the remote address ---------------------------------------------

// A second client replaces the first: the first is closed and destroyed (LeakSanitizer
// sees it otherwise), and the new connection starts with an empty buffer and queue.
TEST_F(LinkTest, SetCoreTwiceReleasesTheFirstClient) {
    const int fds = count_fds();
    {
        Connected c;
        ASSERT_TRUE(c.open(false, 0, kSmallBuf, kSmallBuf));
        ASSERT_TRUE(send_all(c.raw, cmd_bytes(30, 'a').substr(0, 10)));
        ASSERT_TRUE(wait_until([&] { return locked([&] { return c.link->recv_len; }) == 10; }));
        for (int i = 0; i < 400 && queued(c.link) == 0; ++i) ASSERT_GE(send_message(c.link, i), 0);
        ASSERT_GT(queued(c.link), 0);

        RawListener second;
        net_tcp_client* b = net_tcp_client_create();
        net_tcp_client_set_remote(b, "127.0.0.1", second.port());
        ASSERT_EQ(net_link_set_core(c.link, b), 0);
        EXPECT_EQ(queued(c.link), 0);
        EXPECT_EQ(locked([&] { return c.link->recv_len; }), 0);
        EXPECT_TRUE(sees_end(c.raw)) << "the first client was closed";
        c.client = b;
        c.rec.client = b;
        ASSERT_EQ(net_tcp_client_open(b, NBX_INVALID_SOCKET), 1);
        int raw_b = second.accept_one();
        ASSERT_GE(raw_b, 0);
        const std::string fresh = cmd_bytes(5, 'z');
        ASSERT_TRUE(send_all(raw_b, fresh));
        ASSERT_TRUE(wait_until([&] { return c.rec.packet_count() >= 1; }));
        locked([&] {
            EXPECT_EQ(c.rec.packets.size(), 1u);
            EXPECT_EQ(c.rec.packets[0].bytes, fresh) << "nothing of the first connection leads";
            return 0;
        });
        ASSERT_EQ(net_link_send_command(c.link, "new", 3), 0);
        std::vector<Wire> w = read_packets(raw_b, 1);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].payload, "new") << "nothing queued for the first connection follows";
        c.destroy_link();
        ::close(raw_b);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }));
}

TEST_F(LinkTest, DestroyWhileHoldingTheLinkLockIsRefused) {
    Connected c;
    ASSERT_TRUE(c.open());
    ASSERT_EQ(net_link_lock(c.link), 1);
    ASSERT_EQ(net_link_lock(c.link), 1);
    EXPECT_EQ(net_link_destroy(c.link), -1);
    EXPECT_EQ(net_link_unlock(c.link), 1);
    EXPECT_EQ(net_link_destroy(c.link), -1) << "still held once";
    EXPECT_EQ(net_link_send_command(c.link, "alive", 5), 0);
    std::vector<Wire> w = read_packets(c.raw, 1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].payload, "alive");
    EXPECT_EQ(net_link_unlock(c.link), 1);
    EXPECT_EQ(net_link_destroy(c.link), 0);
    c.link = nullptr;
    EXPECT_TRUE(sees_end(c.raw));
}

TEST_F(LinkTest, RemoteAddressOfTheBoundClient) {
    Connected c;
    ASSERT_TRUE(c.open());
    char ip[16] = "";
    unsigned short port = 0;
    EXPECT_EQ(net_link_get_remote(c.link, ip, &port), 1);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(port, c.listener->port());
}

// ---- Accessors --------------------------------------------------------------------------

TEST(LinkAccessors, IdleCounterTimesOutAtSixtyAndSaturates) {
    net_link* link = net_link_create();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(net_link_check_timeout(link), 0);
    for (int i = 0; i < 59; ++i) ASSERT_EQ(net_link_time_add(link), 0);
    EXPECT_EQ(net_link_check_timeout(link), 0);
    EXPECT_EQ(net_link_time_add(link), 0);
    EXPECT_EQ(net_link_check_timeout(link), 1) << "exactly 60 is a time-out";
    EXPECT_EQ(net_link_time_add_ex(link, -10), 0);
    EXPECT_EQ(net_link_check_timeout(link), 0);
    EXPECT_EQ(net_link_time_add_ex(link, 0), 0);
    EXPECT_EQ(link->time_count, 50);
    EXPECT_EQ(net_link_time_add_ex(link, INT_MAX), 0);
    EXPECT_EQ(net_link_time_add(link), 0);
    EXPECT_EQ(link->time_count, INT_MAX);
    EXPECT_EQ(net_link_check_timeout(link), 1) << "an idle link stays timed out";
    EXPECT_EQ(net_link_time_add_ex(link, INT_MIN), 0);
    EXPECT_EQ(net_link_time_add_ex(link, INT_MIN), 0);
    EXPECT_EQ(link->time_count, INT_MIN);
    EXPECT_EQ(net_link_check_timeout(link), 0);
    net_link_destroy(link);
}

struct LimitCase {
    int num;
    int result;
};

class MaxPackageBuf : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MaxPackageBuf, RangeOneTo20000) {
    LogCapture log;
    const LimitCase& k = GetParam();
    EXPECT_EQ(sdk_os_set_max_package_buf(k.num), k.result);
    EXPECT_EQ(log.count("sdk_os_set_max_package_buf Illegal num = " + std::to_string(k.num)),
              k.result ? 0 : 1);
    if (k.result) {
        EXPECT_EQ(nbx::link::max_package_buf(), k.num);
    } else {
        EXPECT_EQ(nbx::link::max_package_buf(), 20000) << "a refused value changes nothing";
    }
    sdk_os_set_max_package_buf(20000);
}

INSTANTIATE_TEST_SUITE_P(All, MaxPackageBuf,
                         ::testing::Values(LimitCase{1, 1}, LimitCase{20000, 1}, LimitCase{0, 0},
                                           LimitCase{-1, 0}, LimitCase{20001, 0}),
                         [](const auto& info) {
                             const int n = info.param.num;
                             return (n < 0 ? "Minus" + std::to_string(-n) : std::to_string(n)) +
                                    (info.param.result ? "Taken" : "Refused");
                         });

TEST(LinkAccessors, NullAndEmptyArguments) {
    {
        LogCapture log;
        EXPECT_EQ(net_link_destroy(nullptr), 0);
        EXPECT_TRUE(log.lines().empty()) << "destroy(NULL) is silent";
    }
    LogCapture log;
    void* kept = &log;
    EXPECT_EQ(net_link_get_udata(nullptr, &kept), 0);
    EXPECT_EQ(kept, &log) << "the caller's variable is left as it was";
    EXPECT_TRUE(log.has("NULL == link"));

    net_link* link = net_link_create();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(net_link_get_udata(link, nullptr), 0);
    int mine = 0;
    EXPECT_EQ(net_link_set_udata(link, &mine), 0);
    EXPECT_EQ(net_link_get_udata(link, &kept), 0);
    EXPECT_EQ(kept, &mine);
    EXPECT_EQ(net_link_set_udata(link, nullptr), 0);
    EXPECT_EQ(net_link_get_udata(link, &kept), 0);
    EXPECT_EQ(kept, nullptr);

    char ip[64] = "untouched";
    unsigned short port = 7;
    EXPECT_EQ(net_link_get_remote(link, ip, &port), 0) << "no client bound";
    EXPECT_EQ(net_link_get_remote(link, nullptr, &port), -1);
    EXPECT_EQ(net_link_get_remote(link, ip, nullptr), -1);

    EXPECT_EQ(net_link_set_ip_ver(link, 1), 0);
    EXPECT_EQ(net_link_get_ip_ver(link), 1);
    EXPECT_EQ(net_link_set_type(link, 42), 0);
    EXPECT_EQ(net_link_get_type(link), 42);
    EXPECT_EQ(net_link_set_core(link, nullptr), -1);
    EXPECT_TRUE(log.has("NULL == link || NULL == client"));

    // Without a client nothing can be sent, and nothing is queued either.
    EXPECT_EQ(net_link_send_command(link, "x", 1), -1);
    EXPECT_EQ(net_link_send_data(link, "x", 1), -1);
    EXPECT_EQ(net_link_send_package(link, "x", 1), -1);
    EXPECT_EQ(net_link_send_package(link, "x", 0), 0);
    EXPECT_EQ(queued(link), 0);
    EXPECT_EQ(net_link_destroy(link), 0);
}

struct NullCase {
    const char* name;
    std::function<int()> call;
    int result;
    const char* message;
};

class NullLink : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullLink, RefusedWithItsMessage) {
    LogCapture log;
    const NullCase& k = GetParam();
    EXPECT_EQ(k.call(), k.result);
    EXPECT_EQ(log.count(k.message), 1) << k.message;
}

INSTANTIATE_TEST_SUITE_P(
    All, NullLink,
    ::testing::Values(
        NullCase{"SetCore", [] { return net_link_set_core(nullptr, nullptr); }, -1,
                 "NULL == link || NULL == client"},
        NullCase{"SetUdata", [] { return net_link_set_udata(nullptr, nullptr); }, -1,
                 "link == NULL || udata == NULL"},
        NullCase{"BindParse", [] { return net_link_bind_parase_protocol(nullptr, nullptr); }, -1,
                 "param NULL"},
        NullCase{"BindDisconnect", [] { return net_link_bind_disconnect(nullptr, nullptr); }, -1,
                 "param NULL"},
        NullCase{"SetIpVer", [] { return net_link_set_ip_ver(nullptr, 1); }, -1,
                 "net_link_set_ip_ver:NULL == link"},
        NullCase{"GetIpVer", [] { return net_link_get_ip_ver(nullptr); }, -1,
                 "net_link_get_ip_ver:NULL == link"},
        NullCase{"SetType", [] { return net_link_set_type(nullptr, 1); }, -1, "param NULL"},
        NullCase{"GetType", [] { return net_link_get_type(nullptr); }, -1, "param NULL"},
        NullCase{"GetRemote",
                 [] {
                     char ip[64];
                     unsigned short port;
                     return net_link_get_remote(nullptr, ip, &port);
                 },
                 -1, "param NULL"},
        NullCase{"Lock", [] { return net_link_lock(nullptr); }, -1, "NULL == link"},
        NullCase{"Unlock", [] { return net_link_unlock(nullptr); }, -1, "NULL == link"},
        NullCase{"TimeAdd", [] { return net_link_time_add(nullptr); }, -1, "NULL == link"},
        NullCase{"TimeAddEx", [] { return net_link_time_add_ex(nullptr, 3); }, -1, "NULL == link"},
        NullCase{"CheckTimeout", [] { return net_link_check_timeout(nullptr); }, 0, "NULL == link"},
        NullCase{"GetUdata", [] { return net_link_get_udata(nullptr, nullptr); }, 0, "NULL == link"},
        NullCase{"SendPackage", [] { return net_link_send_package(nullptr, "x", 1); }, -1,
                 "param NULL"},
        NullCase{"SendCommand", [] { return net_link_send_command(nullptr, "x", 1); }, -1,
                 "param NULL"},
        NullCase{"SendData", [] { return net_link_send_data(nullptr, "x", 1); }, -1, "param NULL"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

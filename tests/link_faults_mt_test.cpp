// The net link's faults, one table each: a TLS record that a write asked to retry meeting a
// queue overflow, set_core from the parse callback, calls that wait for the dispatcher under
// net_link_lock, destroy from the callback while another thread sends, lengths whose
// chunking cannot be counted, loss made observable, invalid-header floods, and sends after
// the runtime's cleanup. Real sockets on loopback, a started runtime.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tls.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"
#include "support/tls_fixture.h"

using namespace nbx::test;

namespace {

void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string cmd_bytes(const std::string& payload) {
    std::string s(20, '\0');
    put32(s, 0, LINK_CMD_MAGIC);
    put16(s, 6, static_cast<std::uint16_t>(payload.size() + 20));
    put16(s, 18, static_cast<std::uint16_t>(payload.size()));
    return s + payload;
}

std::string pattern(int id, int len) {
    std::string s(static_cast<std::size_t>(len), '\0');
    for (int j = 0; j < len; ++j) s[static_cast<std::size_t>(j)] = static_cast<char>(id * 31 + j * 7 + (j >> 8));
    return s;
}

struct Packet {
    std::uint32_t magic;
    std::uint32_t seq;
    std::string payload;
};

// Cuts whole command and data packets off the front of buf; false when the front is none.
bool cut(std::string& buf, std::vector<Packet>& out) {
    std::size_t at = 0;
    bool ok = true;
    while (buf.size() - at >= 20) {
        const std::uint32_t magic = get32(buf, at);
        const bool cmd = magic == LINK_CMD_MAGIC;
        if (!cmd && magic != LINK_DATA_MAGIC) {
            ok = false;
            break;
        }
        const std::uint16_t total = get16(buf, at + (cmd ? 6 : 14));
        if (total < 20 || total > LINK_MAX_PACKET) {
            ok = false;
            break;
        }
        if (buf.size() - at < total) break;
        out.push_back({magic, cmd ? get16(buf, at + 4) : get32(buf, at + 4), buf.substr(at + 20, total - 20u)});
        at += total;
    }
    buf.erase(0, at);
    return ok;
}

// Reads from fd until done() or the bound; what arrives is appended to buf.
void read_until(int fd, std::string& buf, const std::function<bool()>& done, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[65536];
    while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

template <class T>
std::string case_name(const ::testing::TestParamInfo<T>& info) {
    return info.param.name;
}

class QueueLimit {
public:
    explicit QueueLimit(int n) { sdk_os_set_max_package_buf(n); }
    ~QueueLimit() { sdk_os_set_max_package_buf(20000); }
    QueueLimit(const QueueLimit&) = delete;
    QueueLimit& operator=(const QueueLimit&) = delete;
};

// What the link's callbacks saw and do; the parse action runs once per packet.
struct Owner {
    std::atomic<int> packets{0};
    std::atomic<int> drained{0};
    std::vector<std::string> payloads;  // under the main lock
    std::function<void(net_link*)> on_packet;

    static int32_t parse(net_link* link, void* u, int32_t, char* data, int32_t len) {
        auto* o = static_cast<Owner*>(u);
        o->payloads.emplace_back(data + 20, static_cast<std::size_t>(len - 20));
        if (o->on_packet) o->on_packet(link);
        ++o->packets;
        return 0;
    }
    static int32_t on_drained(net_link*, void* u) {
        ++static_cast<Owner*>(u)->drained;
        return 0;
    }
};

// A link whose client connected to a raw peer on 127.0.0.1.
struct Linked {
    RawListener listener;
    net_link* link = net_link_create();
    net_tcp_client* client = net_tcp_client_create();
    int raw = -1;
    Owner owner;

    explicit Linked(int peer_rcvbuf = 0, int sndbuf = 0) : listener(false, peer_rcvbuf) {
        net_tcp_client_set_remote(client, "127.0.0.1", listener.port());
        net_link_set_core(link, client);
        net_link_set_udata(link, &owner);
        net_link_bind_parase_protocol(link, &Owner::parse);
        net_link_bind_drained(link, &Owner::on_drained);
        if (net_tcp_client_open(client, NBX_INVALID_SOCKET) != 1) return;
        raw = listener.accept_one();
        if (!wait_until([&] { return locked([&] { return net_tcp_client_get_status(client); }) == NET_TCP_CLIENT_CONNECTED; }))
            raw = -1;
        if (raw >= 0 && sndbuf > 0) {
            int fd = locked([&] { return client->connectfd; });
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        }
    }
    bool ok() const { return raw >= 0; }
    void destroy() {
        if (link) net_link_destroy(link);
        link = nullptr;
    }
    ~Linked() {
        destroy();
        if (raw >= 0) ::close(raw);
    }
    Linked(const Linked&) = delete;
    Linked& operator=(const Linked&) = delete;
};

class LinkFault : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rt.ok()); }
    LogCapture log;
    Runtime rt{5};
};

// ---- set_core from the link's own parse callback ----------------------------------------

struct SetCoreCase {
    const char* name;
    bool same_client;
};

class SetCoreInCallback : public LinkFault, public ::testing::WithParamInterface<SetCoreCase> {};

// Refused with -1 and a report; the pass goes on with the buffer and client it had, so the
// packets behind arrive whole (AddressSanitizer sees no use of a freed client or buffer).
TEST_P(SetCoreInCallback, IsRefusedAndThePassGoesOn) {
    Linked l;
    ASSERT_TRUE(l.ok());
    net_tcp_client* other = net_tcp_client_create();
    std::atomic<int> result{1};
    l.owner.on_packet = [&](net_link* link) {
        if (l.owner.packets.load() == 0) result = net_link_set_core(link, GetParam().same_client ? l.client : other);
    };
    const std::string a = cmd_bytes("first"), b = cmd_bytes("second");
    ASSERT_EQ(::send(l.raw, (a + b).data(), a.size() + b.size(), 0), static_cast<ssize_t>(a.size() + b.size()));
    ASSERT_TRUE(wait_until([&] { return l.owner.packets.load() == 2; }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(log.has("called from the link's own parse callback"));
    EXPECT_EQ(locked([&] { return l.owner.payloads; }), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(net_link_send_command(l.link, "after", 5), 0) << "the link still sends on its client";
    net_tcp_client_destroy(other);
}

INSTANTIATE_TEST_SUITE_P(All, SetCoreInCallback,
                         ::testing::Values(SetCoreCase{"AnotherClient", false}, SetCoreCase{"TheSameClient", true}),
                         case_name<SetCoreCase>);

// ---- Calls that wait for the dispatcher while net_link_lock is held ---------------------

struct LockedCallCase {
    const char* name;
    int (*call)(net_link* link, net_tcp_client* client);
    int refused;  // the call's answer when refused
};

class UnderLinkLock : public LinkFault, public ::testing::WithParamInterface<LockedCallCase> {};

// The dispatcher holds the main lock and waits for the link's lock to deliver a packet;
// the call would wait for the main lock: refused at once instead. A watchdog ends the
// process if it deadlocks.
TEST_P(UnderLinkLock, CallsThatWaitForTheDispatcherAreRefused) {
    Linked l;
    ASSERT_TRUE(l.ok());
    EventLog events;
    const int fd = locked([&] { return l.client->connectfd; });
    ASSERT_EQ(net_link_lock(l.link), 1);
    const std::string a = cmd_bytes("held");
    ASSERT_EQ(::send(l.raw, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    // The read event has reached the dispatcher: it now waits for the link's lock.
    ASSERT_TRUE(wait_until([&] { return events.count(fd, nbx::net::FD_READ) > 0; }));
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned) {
            std::fprintf(stderr, "%s deadlocked under net_link_lock\n", GetParam().name);
            std::_Exit(3);
        }
    });
    const int r = GetParam().call(l.link, l.client);
    returned = true;
    watchdog.join();
    EXPECT_EQ(r, GetParam().refused);
    EXPECT_TRUE(log.has("holds net_link_lock"));
    net_link_unlock(l.link);
    ASSERT_TRUE(wait_until([&] { return l.owner.packets.load() == 1; })) << "the packet comes once the lock is free";
    EXPECT_EQ(locked([&] { return net_tcp_client_get_status(l.client); }), NET_TCP_CLIENT_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    All, UnderLinkLock,
    ::testing::Values(
        LockedCallCase{"ClientClose", [](net_link*, net_tcp_client* c) { return net_tcp_client_close(c); }, 0},
        LockedCallCase{"ClientRcvbufLen", [](net_link*, net_tcp_client* c) { return net_tcp_client_set_rcvbuf_len(c, 0); }, 0},
        LockedCallCase{"ClientDestroy", [](net_link*, net_tcp_client* c) { return net_tcp_client_destroy(c); }, 0},
        LockedCallCase{"LinkSetCore", [](net_link* l, net_tcp_client* c) { return net_link_set_core(l, c); }, -1},
        LockedCallCase{"LinkDestroy", [](net_link* l, net_tcp_client*) { return net_link_destroy(l); }, -1}),
    case_name<LockedCallCase>);

// ---- Destroy from the parse callback while another thread sends -------------------------

struct RaceCase {
    const char* name;
    int bytes;  // one net_link_send_data series of this many bytes
};

class DestroyRacingASend : public LinkFault, public ::testing::WithParamInterface<RaceCase> {};

// The sender is inside the link (its bytes are being queued) when the parse callback
// destroys the link: the destroy waits for it, and the send returns as usual.
TEST_P(DestroyRacingASend, WaitsForTheSendInsideTheLink) {
    Linked l(4096, 4096);
    ASSERT_TRUE(l.ok());
    const std::string big = pattern(1, GetParam().bytes);
    std::atomic<bool> started{false}, returned{false};
    std::atomic<int> result{-2};
    l.owner.on_packet = [&](net_link* link) {
        // Bounded: the sender may also have finished already.
        wait_until([&] { return net_link_get_queued(link) > 0 || returned.load(); }, 10000);
        net_link_destroy(link);
        l.link = nullptr;
    };
    std::thread sender([&] {
        started = true;
        result = net_link_send_data(l.link, big.data(), static_cast<int>(big.size()));
        returned = true;
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    const std::string a = cmd_bytes("stop");
    ASSERT_EQ(::send(l.raw, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    sender.join();
    // 0 when the series was done before the destroy; -1 for the chunks that found the
    // client gone.
    EXPECT_TRUE(result.load() == 0 || result.load() == -1) << result.load();
    ASSERT_TRUE(wait_until([&] { return l.owner.packets.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(All, DestroyRacingASend,
                         ::testing::Values(RaceCase{"Series4MiB", 4 << 20}, RaceCase{"Series64KiB", 64 << 10}),
                         case_name<RaceCase>);

// ---- Lengths of net_link_send_data -----------------------------------------------------

struct LengthCase {
    const char* name;
    int len;
    int result;
    int packets;        // data packets on the wire
    const char* report; // a report the call writes, or null
};

class SendDataLength : public LinkFault, public ::testing::WithParamInterface<LengthCase> {};

// Every length answers as the header says; one whose chunking cannot be counted in an int
// is refused before anything is sent (its buffer is far shorter than the length: nothing
// may read it, and nothing over 64 KiB is allocated for it).
TEST_P(SendDataLength, AnswersAsTheHeaderSays) {
    const LengthCase& k = GetParam();
    Linked l;
    ASSERT_TRUE(l.ok());
    const std::string buf = pattern(3, 4096);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(net_link_send_data(l.link, buf.data(), k.len), k.result);
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024) << "KiB more resident: nothing of the length's size";
    if (k.report) {
        EXPECT_TRUE(log.has(k.report));
    }
    ASSERT_EQ(net_link_send_command(l.link, "end", 3), 0);
    std::string got;
    std::vector<Packet> packets;
    bool bad = false;
    read_until(l.raw, got, [&] {
        if (!bad && !cut(got, packets)) bad = true;
        return bad || (!packets.empty() && packets.back().payload == "end");
    });
    ASSERT_FALSE(bad);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(static_cast<int>(packets.size()) - 1, k.packets);
    std::string joined;
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) joined += packets[i].payload;
    if (k.packets > 0) {
        EXPECT_EQ(joined, buf.substr(0, static_cast<std::size_t>(k.len)));
    }
}

INSTANTIATE_TEST_SUITE_P(All, SendDataLength,
                         ::testing::Values(LengthCase{"Minus1", -1, -1, 0, nullptr},
                                           LengthCase{"Zero", 0, -1, 0, nullptr},
                                           LengthCase{"One", 1, 0, 1, nullptr},
                                           LengthCase{"OnePacket1440", 1440, 0, 1, nullptr},
                                           LengthCase{"TwoPackets1441", 1441, 0, 2, nullptr},
                                           LengthCase{"IntMax", INT_MAX, -1, 0, "net_link_send_data invalid size 2147483647"}),
                         case_name<LengthCase>);

// ---- Loss made observable ---------------------------------------------------------------

struct LossCase {
    const char* name;
    int limit;     // sdk_os_set_max_package_buf
    int messages;  // command packets of 1440 payload bytes sent while the peer does not read
};

class NonReadingPeer : public LinkFault, public ::testing::WithParamInterface<LossCase> {};

// While the peer does not read, the queue grows and overflows; once it reads, the queue
// drains (the callback says so once) and the peer got exactly what was not discarded,
// as whole packets in order.
TEST_P(NonReadingPeer, QueuedAndDiscardedAccountForEveryByte) {
    const LossCase& k = GetParam();
    Linked l(4096, 4096);
    ASSERT_TRUE(l.ok());
    QueueLimit limit(k.limit);
    long long submitted = 0;
    long long most_queued = 0;
    for (int i = 0; i < k.messages; ++i) {
        const std::string p = pattern(i, LINK_MAX_PAYLOAD);
        ASSERT_GE(net_link_send_command(l.link, p.data(), LINK_MAX_PAYLOAD), 0);
        submitted += LINK_MAX_PACKET;
        most_queued = std::max<long long>(most_queued, net_link_get_queued(l.link));
    }
    EXPECT_GT(most_queued, 0);
    // The queue may have emptied during the sends; it usually holds what the peer has not
    // read (an overflow that left nothing but a packet the socket took whole leaves it empty).
    const bool waiting = net_link_get_queued(l.link) > 0;
    const int drained_before = l.owner.drained.load();
    const long long discarded = net_link_get_discarded(l.link);
    if (k.messages > k.limit * 4) {
        EXPECT_GT(discarded, 0);
        EXPECT_TRUE(log.has("bytes discarded"));
    }
    std::string got;
    std::vector<Packet> packets;
    long long received = 0;
    bool bad = false;
    read_until(l.raw, got, [&] {
        if (!bad && !cut(got, packets)) bad = true;
        received = 0;
        for (auto& p : packets) received += static_cast<long long>(p.payload.size()) + 20;
        return bad || ((!waiting || l.owner.drained.load() > drained_before) && received + discarded >= submitted);
    });
    ASSERT_FALSE(bad) << "a packet cut or corrupted";
    if (waiting) {
        EXPECT_TRUE(wait_until([&] { return l.owner.drained.load() > drained_before; }))
            << "the drained callback came once the peer read";
    }
    EXPECT_EQ(net_link_get_queued(l.link), 0);
    EXPECT_EQ(net_link_get_discarded(l.link), discarded) << "nothing discarded after the sends";
    EXPECT_EQ(received + discarded, submitted);
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_GT(static_cast<std::uint16_t>(packets[i].seq - packets[i - 1].seq), 0) << i;
    for (auto& p : packets) EXPECT_EQ(p.payload, pattern(static_cast<int>(p.seq), LINK_MAX_PAYLOAD));
}

INSTANTIATE_TEST_SUITE_P(All, NonReadingPeer,
                         ::testing::Values(LossCase{"NothingDiscarded", 20000, 400},
                                           LossCase{"LimitOf50", 50, 2000},
                                           LossCase{"LimitOf1", 1, 300}),
                         case_name<LossCase>);

TEST(LinkAccounts, NullLinks) {
    LogCapture log;
    EXPECT_EQ(net_link_get_queued(nullptr), -1);
    EXPECT_EQ(net_link_get_discarded(nullptr), -1);
    EXPECT_EQ(net_link_bind_drained(nullptr, nullptr), -1);
}

// ---- Invalid-header floods --------------------------------------------------------------

struct FloodCase {
    const char* name;
    int headers;  // invalid command headers (total length 1461) in one burst
};

class InvalidHeaderFlood : public LinkFault, public ::testing::WithParamInterface<FloodCase> {};

// At most one report a second per link, and the reports together count every invalid header.
TEST_P(InvalidHeaderFlood, OneReportASecondCountingTheRest) {
    Linked l;
    ASSERT_TRUE(l.ok());
    std::string bad(20, '\0');
    put32(bad, 0, LINK_CMD_MAGIC);
    put16(bad, 6, 1461);
    std::string burst;
    for (int i = 0; i < GetParam().headers; ++i) burst += bad;
    const auto t0 = std::chrono::steady_clock::now();
    auto send_and_mark = [&](const std::string& bytes, const std::string& mark) {
        const std::string all = bytes + cmd_bytes(mark);
        std::size_t off = 0;
        while (off < all.size()) {
            ssize_t n = ::send(l.raw, all.data() + off, all.size() - off, 0);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return wait_until([&] { return locked([&] { return !l.owner.payloads.empty() && l.owner.payloads.back() == mark; }); });
    };
    ASSERT_TRUE(send_and_mark(burst, "one"));
    // A second after the burst's last report, one more invalid header: its report counts the
    // rest. The mark is read under the main lock, so the pass that delivered it, and every
    // report of the burst, had ended by then, however late the dispatcher got to the burst:
    // the second is counted from here, not from the send.
    const auto burst_reported = std::chrono::steady_clock::now();
    wait_until([&] { return std::chrono::steady_clock::now() > burst_reported + std::chrono::milliseconds(1100); }, 5000);
    ASSERT_TRUE(send_and_mark(bad, "two"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int lines = 0;
    long counted = 0;
    for (const std::string& line : log.lines()) {
        const auto at = line.find("invalid protocol size 1461");
        if (at == std::string::npos) continue;
        ++lines;
        long more = 0;
        const auto m = line.find("(and ", at);
        if (m != std::string::npos) more = std::strtol(line.c_str() + m + 5, nullptr, 10);
        counted += 1 + more;
    }
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, static_cast<int>(seconds) + 2) << "in " << seconds << " s";
    EXPECT_EQ(counted, GetParam().headers + 1L);
}

INSTANTIATE_TEST_SUITE_P(All, InvalidHeaderFlood,
                         ::testing::Values(FloodCase{"Hundred", 100}, FloodCase{"FortyThousand", 40000}),
                         case_name<FloodCase>);

// ---- After the runtime's cleanup ----------------------------------------------------------

struct AfterCleanupCase {
    const char* name;
    int (*call)(net_link* link, net_tcp_client* spare);
};

class AfterCleanup : public ::testing::TestWithParam<AfterCleanupCase> {};

// A link left set up over sdk_os_cleanup: every send and set-up call is refused with -1 and
// a report that names the cleanup.
TEST_P(AfterCleanup, SendsAndSetUpAreRefusedNamingTheCause) {
    LogCapture log;
    auto rt = std::make_unique<Runtime>(5);
    ASSERT_TRUE(rt->ok());
    auto l = std::make_unique<Linked>();
    ASSERT_TRUE(l->ok());
    ASSERT_EQ(net_link_send_command(l->link, "before", 6), 0);
    rt.reset();
    net_tcp_client* spare = net_tcp_client_create();
    EXPECT_EQ(GetParam().call(l->link, spare), -1);
    EXPECT_TRUE(log.has("the runtime was cleaned up (sdk_os_cleanup)"));
    // A later start-up does not bring the link back.
    Runtime again(5);
    log.clear();
    EXPECT_EQ(GetParam().call(l->link, spare), -1);
    EXPECT_TRUE(log.has("the runtime was cleaned up (sdk_os_cleanup)"));
    net_tcp_client_destroy(spare);
    l.reset();
}

INSTANTIATE_TEST_SUITE_P(
    All, AfterCleanup,
    ::testing::Values(
        AfterCleanupCase{"SendCommand", [](net_link* l, net_tcp_client*) { return net_link_send_command(l, "x", 1); }},
        AfterCleanupCase{"SendData", [](net_link* l, net_tcp_client*) { return net_link_send_data(l, "xyz", 3); }},
        AfterCleanupCase{"SendPackage", [](net_link* l, net_tcp_client*) { return net_link_send_package(l, "xyz", 3); }},
        AfterCleanupCase{"SetCore", [](net_link* l, net_tcp_client* c) { return net_link_set_core(l, c); }}),
    case_name<AfterCleanupCase>);

// ---- A TLS record that a write asked to retry, meeting an overflow ---------------------
// Last: switching TLS on holds for the rest of the process (ctest runs each case alone).

// A TLS peer of the test's own for one connection: handshakes, sends a greeting command
// packet, then reads nothing until go(); after that it reads until a packet "end" arrives,
// the connection ends, or the bound passes.
class TlsReader {
public:
    explicit TlsReader(const ServerIdentity& id) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = SSL_CTX_use_certificate_file(ctx_, id.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, id.key.c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a = loopback4(0);
        ok_ = ok_ && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
        port_ = local_port(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~TlsReader() {
        go();
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    TlsReader(const TlsReader&) = delete;
    TlsReader& operator=(const TlsReader&) = delete;
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }
    void go() { go_ = true; }
    bool done() const { return done_.load(); }
    // After done().
    const std::string& stream() const { return got_; }
    const std::string& error() const { return error_; }

private:
    void run() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return finish("no connection");
        int fd = ::accept(listen_, nullptr, nullptr);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        const std::string hello = cmd_bytes("hello");
        if (SSL_accept(ssl) != 1 || SSL_write(ssl, hello.data(), static_cast<int>(hello.size())) <= 0) {
            SSL_free(ssl);
            ::close(fd);
            return finish("handshake failed");
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!go_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string buf;
        std::vector<Packet> packets;
        char tmp[16384];
        while (std::chrono::steady_clock::now() < end) {
            int n = SSL_read(ssl, tmp, sizeof tmp);
            if (n <= 0) {
                error_ = "read ended: " + std::to_string(SSL_get_error(ssl, n));
                break;
            }
            got_.append(tmp, static_cast<std::size_t>(n));
            buf.append(tmp, static_cast<std::size_t>(n));
            if (!cut(buf, packets)) {
                error_ = "garbage in the stream";
                break;
            }
            if (!packets.empty() && packets.back().payload == "end") break;
        }
        SSL_free(ssl);
        ::close(fd);
        done_ = true;
    }
    void finish(const char* why) {
        error_ = why;
        done_ = true;
    }

    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> go_{false}, done_{false};
    std::string got_, error_;
    std::thread thread_;
};

struct TlsStallCase {
    const char* name;
    int stalled;  // payload of the packets sent until one is held by a TLS write
    int next;     // payload of the packet that overflows the queue behind it
};

class TlsRetryOverflow : public ::testing::TestWithParam<TlsStallCase> {};

// A record that a TLS write answered "try again" for is the queue's head until it goes out
// whole with the same bytes: an overflow keeps it, and the peer reads whole packets in
// order, missing only what the overflows counted.
TEST_P(TlsRetryOverflow, TheHeldRecordGoesOutWholeAndLossIsCounted) {
    const TlsStallCase& k = GetParam();
    TempCwd cwd;
    LogCapture log;
    Runtime rt(5);
    TlsFixture certs;
    ASSERT_TRUE(rt.ok());
    ASSERT_TRUE(certs.ok()) << certs.error();
    ASSERT_EQ(sdk_os_set_usr_flag(1), 0);
    ASSERT_EQ(sdk_os_set_cur_path(certs.client_folder().c_str()), 0);
    ASSERT_EQ(sdk_os_set_ssl_passphrase(certs.passphrase().c_str()), 0);
    TlsReader peer(certs.server());
    ASSERT_TRUE(peer.ok());
    Owner owner;
    net_link* link = net_link_create();
    net_tcp_client* client = net_tcp_client_create();
    net_tcp_client_set_remote(client, "127.0.0.1", peer.port());
    net_link_set_core(link, client);
    net_link_set_udata(link, &owner);
    net_link_bind_parase_protocol(link, &Owner::parse);
    ASSERT_EQ(net_tcp_client_open(client, NBX_INVALID_SOCKET), 1);
    ASSERT_TRUE(wait_until([&] { return owner.packets.load() == 1; })) << "the handshake is done: " << peer.error();
    {
        int fd = locked([&] { return client->connectfd; });
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    QueueLimit limit(1);
    long long submitted = 0;
    int id = 0;
    for (int i = 0; i < 100000 && net_link_get_queued(link) == 0; ++i, ++id) {
        const std::string p = pattern(id, k.stalled);
        ASSERT_GE(net_link_send_command(link, p.data(), k.stalled), 0);
        submitted += k.stalled + 20;
    }
    ASSERT_GT(net_link_get_queued(link), 0) << "no TLS write was held";
    for (int i = 0; i < 3; ++i, ++id) {
        const std::string p = pattern(id, k.next);
        ASSERT_GE(net_link_send_command(link, p.data(), k.next), 0);
        submitted += k.next + 20;
    }
    ASSERT_GE(net_link_send_command(link, "end", 3), 0);
    submitted += 23;
    EXPECT_TRUE(log.has("net_link_send_package buffer overflow "));
    peer.go();
    ASSERT_TRUE(wait_until([&] { return peer.done(); }, 30000));
    std::string stream = peer.stream();
    std::vector<Packet> packets;
    ASSERT_TRUE(cut(stream, packets)) << peer.error();
    ASSERT_FALSE(packets.empty()) << peer.error();
    EXPECT_EQ(packets.back().payload, "end") << peer.error();
    long long received = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        received += static_cast<long long>(packets[i].payload.size()) + 20;
        if (i + 1 < packets.size()) {
            const int size = static_cast<int>(packets[i].payload.size());
            EXPECT_EQ(packets[i].payload, pattern(static_cast<int>(packets[i].seq), size)) << "packet " << i;
        }
        if (i > 0) {
            EXPECT_GT(packets[i].seq, packets[i - 1].seq) << "packet " << i;
        }
    }
    EXPECT_EQ(received + net_link_get_discarded(link), submitted);
    net_link_destroy(link);
}

INSTANTIATE_TEST_SUITE_P(All, TlsRetryOverflow,
                         ::testing::Values(TlsStallCase{"SmallStalledLargeNext", 64, LINK_MAX_PAYLOAD},
                                           TlsStallCase{"LargeStalledSmallNext", LINK_MAX_PAYLOAD, 64}),
                         case_name<TlsStallCase>);

}  // namespace

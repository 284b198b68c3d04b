// 2,000 library clients against one library echo server, all on the one dispatcher: each
// sends 64 KiB of patterned, checksummed data and must get every byte back in order.
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/echo_conn.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

constexpr int kClients = 2000;
constexpr std::size_t kBytes = 64 * 1024;
constexpr int kTimeoutMs = 45000;  // the run takes a few seconds; this bounds a stall

// The off * 13 term repeats every 256 bytes, so off >> 9 adds one per 512-byte block; no two such
// blocks within the 64 KiB are alike, and a lost or swapped block shows. For id 1, offset 0 gives
// 7 and offset 512 gives 7 + 6656 + 1, which is 8 in a byte.
unsigned char pattern(int id, std::size_t off) {
    return static_cast<unsigned char>(id * 7 + off * 13 + (off >> 9));
}

// An FNV-1a step that continues from h, so the result depends on the bytes and their order but not
// on how sends and reads split them.
std::uint32_t fnv(std::uint32_t h, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

using Echo = EchoConn;

struct EchoServer {
    net_tcp_server* s = net_tcp_server_create();
    std::vector<std::unique_ptr<Echo>> conns;
    ~EchoServer() {
        conns.clear();
        net_tcp_server_destroy(s);
    }
    // Callbacks are bound before the open, so they are in place once the descriptor is live. They
    // hold e.get(), which stays valid when the unique_ptr moves into conns. If the open fails, e
    // is destroyed on return and 0 is reported.
    static int on_accept(net_tcp_server*, int fd, void* p) {
        auto* self = static_cast<EchoServer*>(p);
        auto e = std::make_unique<Echo>();
        net_tcp_client_bind_read(e->c, &Echo::on_read, e.get());
        net_tcp_client_bind_write(e->c, &Echo::on_write, e.get());
        if (!net_tcp_client_open(e->c, fd)) return 0;
        self->conns.push_back(std::move(e));
        return 1;
    }
};

struct Sender;
struct Totals {
    int done = 0;
    int corrupt = 0;
    int disconnected = 0;
};

struct Sender {
    net_tcp_client* c = net_tcp_client_create();
    int id;
    Totals* totals;
    std::size_t sent = 0, received = 0;
    // Both sums must start from the same seed, as on_read compares them.
    std::uint32_t sent_sum = 2166136261u, received_sum = 2166136261u;
    bool bad = false;

    Sender(int i, Totals* t) : id(i), totals(t) {
        net_tcp_client_bind_connect(c, &Sender::pump, this);
        net_tcp_client_bind_write(c, &Sender::pump, this);
        net_tcp_client_bind_read(c, &Sender::on_read, this);
        net_tcp_client_bind_disconnect(c, &Sender::on_disconnect, this);
    }
    ~Sender() { net_tcp_client_destroy(c); }

    // Bound to both connect and write: the first call starts the stream and later ones resume it
    // at sent. Bytes left over by a short send are not kept but rebuilt: with sent at 16384 and m
    // at 10000, the next chunk starts at 26384.
    static int pump(net_tcp_client* c, void* p) {
        auto* s = static_cast<Sender*>(p);
        unsigned char buf[16384];
        while (s->sent < kBytes) {
            std::size_t n = std::min(sizeof buf, kBytes - s->sent);
            for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(s->id, s->sent + i);
            int m = net_tcp_client_send(c, buf, static_cast<int>(n));
            if (m <= 0) break;
            s->sent_sum = fnv(s->sent_sum, buf, static_cast<std::size_t>(m));
            s->sent += static_cast<std::size_t>(m);
        }
        return 0;
    }
    static int on_read(net_tcp_client* c, void* p) {
        auto* s = static_cast<Sender*>(p);
        unsigned char buf[16384];
        // 64 reads of 16384 bytes allow 1 MiB, far above the 64 KiB due, so the cap only matters
        // in a flood.
        for (int loops = 0; loops < 64; ++loops) {
            int n = net_tcp_client_read(c, buf, sizeof buf);
            if (n <= 0) break;
            for (int i = 0; i < n && !s->bad; ++i)
                if (buf[i] != pattern(s->id, s->received + static_cast<std::size_t>(i))) s->bad = true;
            s->received_sum = fnv(s->received_sum, buf, static_cast<std::size_t>(n));
            s->received += static_cast<std::size_t>(n);
            if (s->received > kBytes) s->bad = true;
            // received only grows, so this is met at most once and a sender adds to done or to
            // corrupt, not both. Surplus bytes that come later set bad, which the tally in whole
            // catches.
            if (s->received == kBytes) {
                if (s->bad || s->received_sum != s->sent_sum)
                    ++s->totals->corrupt;
                else
                    ++s->totals->done;
            }
        }
        return 0;
    }
    // Lost clients count towards the end of the wait, so they need not run it into the timeout.
    static int on_disconnect(net_tcp_client*, void* p) {
        ++static_cast<Sender*>(p)->totals->disconnected;
        return 0;
    }
};

TEST(TcpStress, TwoThousandClientsEchoSixtyFourKiBEach) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 3 * kClients + 256;
    if (lim.rlim_cur < want) {
        rlimit raised{want, std::max(want, lim.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
    }
    LogCapture log;
    const int fds = count_fds();
    {
        Runtime rt(2);
        ASSERT_TRUE(rt.ok());
        EchoServer server;
        net_tcp_server_set_local(server.s, "127.0.0.1", 0);
        net_tcp_server_bind_accept(server.s, &EchoServer::on_accept, &server);
        ASSERT_EQ(net_tcp_server_open(server.s), 1);
        char ip[64] = "";
        unsigned short port = 0;
        net_tcp_server_get_local(server.s, ip, &port);
        ASSERT_NE(port, 0);

        Totals totals;
        std::vector<std::unique_ptr<Sender>> senders;
        for (int i = 0; i < kClients; ++i) {
            auto s = std::make_unique<Sender>(i, &totals);
            net_tcp_client_set_remote(s->c, "127.0.0.1", port);
            ASSERT_EQ(net_tcp_client_open(s->c, NBX_INVALID_SOCKET), 1) << i;
            senders.push_back(std::move(s));
        }
        bool finished = wait_until(
            [&] { return locked([&] { return totals.done + totals.corrupt + totals.disconnected; }) >= kClients; },
            kTimeoutMs);
        locked([&] {
            EXPECT_TRUE(finished) << totals.done << " done";
            EXPECT_EQ(totals.done, kClients);
            EXPECT_EQ(totals.corrupt, 0);
            EXPECT_EQ(totals.disconnected, 0);
            EXPECT_EQ(static_cast<int>(server.conns.size()), kClients);
            return 0;
        });
        int whole = locked([&] {
            int n = 0;
            for (auto& s : senders) n += s->sent == kBytes && s->received == kBytes && !s->bad;
            return n;
        });
        EXPECT_EQ(whole, kClients) << "clients that sent and got back exactly their bytes";
        EXPECT_TRUE(log.reports().empty()) << log.reports().size() << " reports, first: "
                                           << log.reports()[0];
        // The server sees every client go before it is torn down itself.
        senders.clear();
        EXPECT_TRUE(wait_until(
            [&] {
                return locked([&] {
                    for (auto& e : server.conns)
                        if (net_tcp_client_get_status(e->c) != NET_TCP_CLIENT_CLOSED) return false;
                    return true;
                });
            },
            kTimeoutMs));
    }
    EXPECT_EQ(count_fds(), fds) << "every socket was released";
    EXPECT_EQ(log.count("!accept_ret"), 0);
}

}  // namespace

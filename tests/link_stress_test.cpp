// 100 links on one dispatcher, each sending 10,000 checksummed command and data packets of
// random sizes to a link that a library server accepted. The dispatcher is held at first,
// so nothing is read and every sender's queue fills and has to be drained in order once it
// runs; every
// packet must arrive once, in order, intact, with its sequence number, and nothing may be
// left behind: no queued record, no buffered byte, no descriptor.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

constexpr int kLinks = 100;
constexpr int kPackets = 10000;     // per link
constexpr int kMaxQueued = 256;     // records a sender lets wait before it serves another link
constexpr int kMinPayload = 13;     // id, index, kind and the checksum
constexpr int kTimeoutMs = 50000;   // the run takes seconds; this bounds a stall
// Socket buffers fixed before the connections exist (a buffer shrunk later leaves TCP with
// a window below its segment size), small enough that the senders' queues fill.
constexpr int kSndbuf = 16 * 1024;
constexpr int kRcvbuf = 32 * 1024;

std::uint32_t fnv(const unsigned char* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void put32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
std::uint32_t get32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Payload: link id, packet index, kind, filler, then the checksum of all before it.
std::string make_payload(std::mt19937& rng, std::uint32_t id, std::uint32_t index, int kind) {
    const int len = kMinPayload + static_cast<int>(rng() % (LINK_MAX_PAYLOAD - kMinPayload + 1));
    std::string s(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(s.data());
    put32(p, id);
    put32(p + 4, index);
    p[8] = static_cast<unsigned char>(kind);
    for (int i = 9; i < len - 4; ++i) p[i] = static_cast<unsigned char>(rng());
    put32(p + len - 4, fnv(p, static_cast<std::size_t>(len - 4)));
    return s;
}

int queued(net_link* link) {
    sdk_mutex_lock(link->mtx_send);
    int n = adt_dlist_size(link->send_buf_ls);
    sdk_mutex_unlock(link->mtx_send);
    return n;
}

// The receiving end of one connection; written on the dispatcher under the main lock.
struct Receiver {
    net_link* link = nullptr;
    net_tcp_client* client = nullptr;
    std::int64_t id = -1;  // learnt from the first packet
    std::uint32_t next = 0;
    int bad = 0;
    int disconnects = 0;

    static int32_t on_parse(net_link*, void* u, int32_t kind, char* data, int32_t len) {
        auto* r = static_cast<Receiver*>(u);
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        if (len < 20 + kMinPayload) {
            ++r->bad;
            return 0;
        }
        const std::uint32_t seq = kind == LINK_PACK_DATA ? get32(p + 4) : (p[4] | p[5] << 8);
        const std::uint32_t want_seq = kind == LINK_PACK_DATA ? r->next : (r->next & 0xFFFF);
        const unsigned char* pl = p + 20;
        const int n = len - 20;
        const std::uint32_t id = get32(pl);
        if (r->id < 0) r->id = id;
        const bool ok = (kind == LINK_PACK_CMD || kind == LINK_PACK_DATA) && seq == want_seq &&
                        id == r->id && get32(pl + 4) == r->next && pl[8] == kind &&
                        get32(pl + n - 4) == fnv(pl, static_cast<std::size_t>(n - 4));
        if (!ok) ++r->bad;
        ++r->next;
        return 0;
    }
    static int32_t on_disconnect(net_link*, void* u) {
        ++static_cast<Receiver*>(u)->disconnects;
        return 0;
    }
};

struct ReceivingServer {
    net_tcp_server* s = net_tcp_server_create();
    std::vector<std::unique_ptr<Receiver>> receivers;

    ~ReceivingServer() {
        locked([&] {
            for (auto& r : receivers) net_link_destroy(r->link);
            receivers.clear();
            return 0;
        });
        if (s) net_tcp_server_destroy(s);
    }

    static int on_accept(net_tcp_server*, int fd, void* p) {
        auto* self = static_cast<ReceivingServer*>(p);
        auto r = std::make_unique<Receiver>();
        r->client = net_tcp_client_create();
        r->link = net_link_create();
        net_link_set_core(r->link, r->client);
        net_link_set_udata(r->link, r.get());
        net_link_bind_parase_protocol(r->link, &Receiver::on_parse);
        net_link_bind_disconnect(r->link, &Receiver::on_disconnect);
        if (!net_tcp_client_open(r->client, fd)) {
            net_link_destroy(r->link);
            return 0;
        }
        self->receivers.push_back(std::move(r));
        return 1;
    }
};

struct Sender {
    net_link* link = nullptr;
    net_tcp_client* client = nullptr;
    std::uint32_t id = 0;
    std::atomic<int> sent{0};  // read by the test thread while the sending thread writes it
    int failed = 0;
    std::mt19937 rng;
};

// The senders' links, destroyed under the main lock: no event of theirs is under way then.
struct Senders {
    std::vector<Sender> all{static_cast<std::size_t>(kLinks)};
    void destroy() {
        locked([&] {
            for (Sender& s : all) {
                if (s.link) net_link_destroy(s.link);
                s.link = nullptr;
            }
            return 0;
        });
    }
    ~Senders() { destroy(); }
};

TEST(LinkStress, HundredLinksTenThousandPacketsEachArriveInOrder) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlim_t want = 4 * kLinks + 256;
    if (lim.rlim_cur < want) {
        rlimit raised{want, std::max(want, lim.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE";
    }
    LogCapture log;
    const int fds = count_fds();
    const auto started = std::chrono::steady_clock::now();
    {
        Runtime rt(2);
        ASSERT_TRUE(rt.ok());
        ReceivingServer server;
        net_tcp_server_set_local(server.s, "127.0.0.1", 0);
        net_tcp_server_bind_accept(server.s, &ReceivingServer::on_accept, &server);
        ASSERT_EQ(net_tcp_server_open(server.s), 1);
        char ip[64] = "";
        unsigned short port = 0;
        net_tcp_server_get_local(server.s, ip, &port);
        ASSERT_NE(port, 0);
        const int listen_fd = locked([&] { return server.s->listenfd; });
        ASSERT_EQ(::setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &kRcvbuf, sizeof kRcvbuf), 0);

        Senders group;
        std::vector<Sender>& senders = group.all;
        for (int i = 0; i < kLinks; ++i) {
            Sender& s = senders[static_cast<std::size_t>(i)];
            s.id = static_cast<std::uint32_t>(i);
            s.rng.seed(1000u + static_cast<unsigned>(i));
            s.client = net_tcp_client_create();
            s.link = net_link_create();
            ASSERT_NE(s.link, nullptr);
            net_tcp_client_set_remote(s.client, "127.0.0.1", port);
            ASSERT_EQ(net_link_set_core(s.link, s.client), 0);
            ASSERT_EQ(net_tcp_client_open(s.client, NBX_INVALID_SOCKET), 1) << i;
        }
        ASSERT_TRUE(wait_until(
            [&] { return locked([&] { return static_cast<int>(server.receivers.size()); }) == kLinks; },
            kTimeoutMs));
        for (Sender& s : senders) {
            ASSERT_TRUE(wait_until([&] { return net_tcp_client_get_status(s.client) == NET_TCP_CLIENT_CONNECTED; }));
            const int fd = locked([&] { return s.client->connectfd; });
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSndbuf, sizeof kSndbuf), 0);
        }

        // Two threads share the links; a link whose queue is long waits while the others go.
        const auto deadline = started + std::chrono::milliseconds(kTimeoutMs);
        auto run = [&](int first) {
            for (;;) {
                bool all_done = true, progressed = false;
                for (int i = first; i < kLinks; i += 2) {
                    Sender& s = senders[static_cast<std::size_t>(i)];
                    if (s.sent == kPackets) continue;
                    all_done = false;
                    if (queued(s.link) >= kMaxQueued) continue;
                    const int kind = s.rng() % 2 ? LINK_PACK_DATA : LINK_PACK_CMD;
                    std::string p = make_payload(s.rng, s.id, static_cast<std::uint32_t>(s.sent), kind);
                    const int r = kind == LINK_PACK_DATA
                                      ? net_link_send_data(s.link, p.data(), static_cast<int>(p.size()))
                                      : net_link_send_command(s.link, p.data(), static_cast<int>(p.size()));
                    if (r < 0) ++s.failed;
                    s.sent.fetch_add(1);
                    progressed = true;
                }
                if (all_done || std::chrono::steady_clock::now() > deadline) return;
                if (!progressed) {
                    // Every link of this thread waits for its write events: until one has room.
                    wait_until([&] {
                        for (int i = first; i < kLinks; i += 2) {
                            Sender& s = senders[static_cast<std::size_t>(i)];
                            if (s.sent < kPackets && queued(s.link) < kMaxQueued) return true;
                        }
                        return std::chrono::steady_clock::now() > deadline;
                    }, kTimeoutMs);
                }
            }
        };

        // Nothing is read and no write event comes while the main lock is held here: every
        // sender fills its socket and queues before the dispatcher runs again.
        sdk_main_lock();
        std::thread a(run, 0), b(run, 1);
        const bool all_queued = wait_until(
            [&] {
                for (Sender& s : senders)
                    if (queued(s.link) == 0) return false;
                return true;
            },
            kTimeoutMs);
        sdk_main_unlock();
        EXPECT_TRUE(all_queued) << "some sender never had to queue";

        a.join();
        b.join();
        auto received = [&] {
            return locked([&] {
                long n = 0;
                for (auto& r : server.receivers) n += r->next;
                return n;
            });
        };
        const bool finished = wait_until([&] { return received() >= static_cast<long>(kLinks) * kPackets; },
                                         kTimeoutMs);
        EXPECT_TRUE(finished) << received() << " of " << static_cast<long>(kLinks) * kPackets;

        int sent = 0, failed = 0;
        for (Sender& s : senders) {
            sent += s.sent;
            failed += s.failed;
            EXPECT_EQ(queued(s.link), 0) << "sender " << s.id << " kept queued records";
        }
        EXPECT_EQ(sent, kLinks * kPackets);
        EXPECT_EQ(failed, 0);
        locked([&] {
            std::vector<bool> seen(kLinks, false);
            for (auto& r : server.receivers) {
                EXPECT_EQ(r->bad, 0) << "receiver of link " << r->id;
                EXPECT_EQ(r->next, static_cast<std::uint32_t>(kPackets)) << "receiver of link " << r->id;
                EXPECT_EQ(r->link->recv_len, 0) << "bytes left in the buffer of link " << r->id;
                EXPECT_EQ(r->disconnects, 0);
                if (r->id >= 0 && r->id < kLinks) seen[static_cast<std::size_t>(r->id)] = true;
            }
            for (int i = 0; i < kLinks; ++i) EXPECT_TRUE(seen[static_cast<std::size_t>(i)]) << i;
            return 0;
        });
        EXPECT_TRUE(log.reports().empty()) << log.reports().size() << " reports, first: "
                                           << log.reports().front();

        group.destroy();
        EXPECT_TRUE(wait_until([&] {
            return locked([&] {
                for (auto& r : server.receivers)
                    if (r->disconnects == 0) return false;
                return true;
            });
        }));
    }
    EXPECT_EQ(count_fds(), fds) << "every socket was released";
    RecordProperty("elapsed_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()));
}

}  // namespace

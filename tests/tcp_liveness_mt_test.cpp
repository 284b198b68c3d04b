// A peer that vanishes, a connect nobody answers, a refused and a reset connection: each
// failure reaches the owner with its errno (net_tcp_client_get_error) and a log line
// naming the reason. The faults a real network brings (every packet of a connection
// dropped, SYNs dropped) run between two network namespaces of the test's own, with
// nftables; elsewhere those cases are skipped.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "nebrix/link.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/netns.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

using Clock = std::chrono::steady_clock;

// Times come from the steady clock, so a change of the wall clock during a test cannot shorten or
// stretch a measured wait.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A client with counting callbacks; a read of -1 drops the connection. Under the main lock.
struct Counted {
    // Made before the constructor body runs, so the binds there already have a client. A test that
    // hands the client to something else which destroys it must set this to null, or the
    // destructor would destroy it a second time.
    net_tcp_client* c = net_tcp_client_create();
    // Plain ints written by the callbacks while the dispatcher runs, so a test reads them inside
    // locked().
    int connects = 0, disconnects = 0, failed_reads = 0;
    Counted() {
        net_tcp_client_bind_connect(c, &Counted::on_connect, this);
        net_tcp_client_bind_disconnect(c, &Counted::on_disconnect, this);
        net_tcp_client_bind_read(c, &Counted::on_read, this);
    }
    ~Counted() { net_tcp_client_destroy(c); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    static int on_connect(net_tcp_client*, void* p) {
        ++static_cast<Counted*>(p)->connects;
        return 0;
    }
    static int on_disconnect(net_tcp_client*, void* p) {
        ++static_cast<Counted*>(p)->disconnects;
        return 0;
    }
    // Reads until the client has nothing more (0) and throws the bytes away. A failed read is
    // counted once and answered with -1, which makes the library drop the connection and call
    // on_disconnect. One broken connection therefore gives one failed read and one disconnect.
    static int on_read(net_tcp_client* c, void* p) {
        char buf[4096];
        for (;;) {
            int n = net_tcp_client_read(c, buf, sizeof buf);
            if (n == 0) return 0;
            if (n < 0) {
                ++static_cast<Counted*>(p)->failed_reads;
                return -1;
            }
        }
    }
};

// A listening socket made in the peer's namespace (or on loopback without one).
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    // Binds to port 0, so the kernel picks a free port, which getsockname then reads back. A
    // socket belongs to the network namespace of the thread that creates it, so the construction
    // has to run inside in_peer; accepting from it later works from either namespace.
    explicit Listener(const char* address) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // On failure the port stays 0, which is how a caller can tell; the destructor still closes
        // the descriptor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Waits with poll first, so a connection that does not arrive ends in -1 after the timeout and
    // not in an accept that blocks the test. The accepted descriptor is the caller's to close.
    int accept_one(int timeout_ms = 20000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Members are destroyed in reverse order: the runtime stops first, while the log capture and the
// working directory are still in place.
struct Harness {
    TempCwd cwd;
    LogCapture log;
    Runtime rt;
};

// ---- A peer that vanishes without a reset -----------------------------------------------

enum class Watch { user_timeout, keepalive, user_timeout_by_default, keepalive_by_default };

struct VanishCase {
    const char* name;
    Watch watch;
    bool through_link;  // the client belongs to a link, whose disconnect callback must come
    // For the user timeout this is the timeout itself, 3 s. For keepalive it is the idle time plus
    // the probes: 1 + 3 * 1 = 4 s.
    double bound_s;     // when the kernel gives up at the latest, from the drop
};

// GoogleTest finds this by the namespace of the type and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const VanishCase& k, std::ostream* os) { *os << k.name; }

class TcpVanishedPeer : public ::testing::TestWithParam<VanishCase> {};

int32_t count_link_disconnect(net_link*, void* udata) {
    ++*static_cast<int*>(udata);
    return 0;
}

// Every packet of an established connection is dropped: the kernel gives up within its
// bound (user timeout 3 s for unacknowledged bytes, keepalive 1 s / 1 s / 3 probes), and
// the connection ends as a failed read does, with ETIMEDOUT and its reason.
TEST_P(TcpVanishedPeer, TheKernelGivesUpAndTheOwnerHearsIt) {
    const VanishCase k = GetParam();
    // Declared before the harness, so the namespaces outlast the runtime, and a skipped case
    // starts no runtime at all.
    NetnsPair ns;
    if (!ns.ok()) GTEST_SKIP() << kNetnsSkip << " (" << ns.error() << ")";
    Harness setup;
    ASSERT_TRUE(setup.rt.ok());
    // In the by-default cases the client gets no setting of its own further down, so a timely end
    // can only come from the process default. It is set before the client is created and opened.
    if (k.watch == Watch::user_timeout_by_default) {
        ASSERT_EQ(sdk_os_set_tcp_user_timeout(3000), 0);
    }
    if (k.watch == Watch::keepalive_by_default) {
        ASSERT_EQ(sdk_os_set_tcp_keepalive(1, 1, 3), 0);
    }

    std::unique_ptr<Listener> listener;
    ASSERT_TRUE(ns.in_peer([&] { listener = std::make_unique<Listener>(NetnsPair::kPeerAddress); }));
    ASSERT_NE(listener->port, 0);

    Counted cl;
    int link_disconnects = 0;
    net_link* link = nullptr;
    // The link takes the client over as its core, and the test then counts the link's disconnect
    // callback and not the client's.
    if (k.through_link) {
        link = net_link_create();
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(net_link_set_core(link, cl.c), 0);
        net_link_set_udata(link, &link_disconnects);
        net_link_bind_disconnect(link, &count_link_disconnect);
    }
    if (k.watch == Watch::user_timeout) {
        ASSERT_EQ(net_tcp_client_set_user_timeout(cl.c, 3000), 1);
    }
    if (k.watch == Watch::keepalive) {
        ASSERT_EQ(net_tcp_client_set_keepalive(cl.c, 1, 1, 3), 1);
    }
    ASSERT_EQ(net_tcp_client_set_remote(cl.c, NetnsPair::kPeerAddress, listener->port), 1);
    int opened = 0;
    // The library creates its socket during the open, so the open must run in the client's
    // namespace to reach the peer over the link that is cut later. The lambda stores the open's
    // own result, which is checked apart from that of in_client.
    ASSERT_TRUE(ns.in_client([&] { opened = net_tcp_client_open(cl.c, NBX_INVALID_SOCKET); }));
    ASSERT_EQ(opened, 1);
    const int raw = listener->accept_one();
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(wait_until(
        [&] { return net_tcp_client_get_status(cl.c) == NET_TCP_CLIENT_CONNECTED; }));
    // One exchange, so that the connection is known to work before it vanishes.
    ASSERT_EQ(net_tcp_client_send(cl.c, "ping", 4), 4);
    char buf[8];
    ASSERT_EQ(::recv(raw, buf, sizeof buf, 0), 4);

    ASSERT_TRUE(ns.drop_all(listener->port)) << ns.error();
    const auto t0 = Clock::now();
    // The keepalive cases must send nothing: with bytes unacknowledged the kernel retransmits them
    // and does not probe, so keepalive would not be what ends the connection.
    const bool sends = k.watch == Watch::user_timeout || k.watch == Watch::user_timeout_by_default;
    if (sends) {
        // Only bytes in flight are watched by the user timeout.
        ASSERT_EQ(net_tcp_client_send(cl.c, "lost", 4), 4) << "the kernel takes it";
    }
    auto ended = [&] {
        return locked([&] { return k.through_link ? link_disconnects : cl.disconnects; }) > 0;
    };
    // Waits one second longer than the limit checked below. For a bound of 3 s that is (3 + 2) *
    // 1000 + 1000 = 6000 ms against a limit of 5 s, so an end that is slightly late fails with its
    // measured time and not as a missing disconnect.
    ASSERT_TRUE(wait_until(ended, static_cast<int>((k.bound_s + 2) * 1000) + 1000))
        << "no disconnect within " << k.bound_s + 2 << " s";
    const double secs = seconds_since(t0);
    EXPECT_LE(secs, k.bound_s + 2);
    EXPECT_EQ(net_tcp_client_get_error(cl.c), ETIMEDOUT);
    EXPECT_TRUE(setup.log.has("the connection to " + std::string(NetnsPair::kPeerAddress) +
                              " port " + std::to_string(listener->port) +
                              " failed: Connection timed out"));
    EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
    if (link) {
        net_link_destroy(link);  // also destroys the client
        cl.c = nullptr;
    } else {
        EXPECT_EQ(locked([&] { return cl.failed_reads; }), 1) << "as a failed read";
    }
    ::close(raw);
    // The defaults apply to the whole process, so they go back to 0 before other tests open
    // clients.
    if (k.watch == Watch::user_timeout_by_default) sdk_os_set_tcp_user_timeout(0);
    if (k.watch == Watch::keepalive_by_default) sdk_os_set_tcp_keepalive(0, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, TcpVanishedPeer,
    ::testing::Values(VanishCase{"UserTimeout3s", Watch::user_timeout, false, 3},
                      VanishCase{"UserTimeout3sThroughALink", Watch::user_timeout, true, 3},
                      VanishCase{"UserTimeoutFromTheProcessDefault",
                                 Watch::user_timeout_by_default, false, 3},
                      VanishCase{"Keepalive1s1s3", Watch::keepalive, false, 4},
                      VanishCase{"Keepalive1s1s3ThroughALink", Watch::keepalive, true, 4},
                      VanishCase{"KeepaliveFromTheProcessDefault", Watch::keepalive_by_default,
                                 false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures and their reasons ---------------------------------------------------------

enum class Fault { refused, reset, syns_dropped };

struct ErrorCase {
    const char* name;
    Fault fault;
    int error;           // what net_tcp_client_get_error answers
    const char* reason;  // in the log line naming the failure
};

void PrintTo(const ErrorCase& k, std::ostream* os) { *os << k.name; }

class TcpErrors : public ::testing::TestWithParam<ErrorCase> {};

// A refused connect and a connect whose SYNs are lost never come up, so the client's status is
// polled and no callback may have run. The reset case connects first, so its end arrives through
// the disconnect callback. The log wording differs in the same way: "connect to" against "the
// connection to".
TEST_P(TcpErrors, TheOwnerLearnsTheErrnoAndTheLogTheReason) {
    const ErrorCase k = GetParam();
    // Made for the dropped SYNs alone, so the other two cases run on loopback where namespaces are
    // not available. A null pointer here also selects the loopback address and the direct open
    // further down.
    std::unique_ptr<NetnsPair> ns;
    if (k.fault == Fault::syns_dropped) {
        ns = std::make_unique<NetnsPair>();
        if (!ns->ok()) GTEST_SKIP() << kNetnsSkip << " (" << ns->error() << ")";
    }
    Harness setup;
    ASSERT_TRUE(setup.rt.ok());
    const char* address = ns ? NetnsPair::kPeerAddress : "127.0.0.1";
    Counted cl;
    EXPECT_EQ(net_tcp_client_get_error(cl.c), 0) << "nothing failed yet";
    EXPECT_EQ(net_tcp_client_get_error(nullptr), -1);
    unsigned short port = 0;
    std::unique_ptr<Listener> listener;
    ClosedPort closed;
    if (k.fault == Fault::refused) {
        port = closed.port();
        ASSERT_NE(port, 0);
    } else if (ns) {
        // A real listener waits behind the dropped SYNs. Without the drop the connect would
        // succeed, so the timeout shows lost packets and not a closed port.
        ASSERT_TRUE(ns->in_peer([&] { listener = std::make_unique<Listener>(address); }));
        port = listener->port;
        ASSERT_TRUE(ns->drop_syns(port)) << ns->error();
        // The user timeout also bounds the SYNs' retries (else about two minutes).
        ASSERT_EQ(net_tcp_client_set_user_timeout(cl.c, 2000), 1);
    } else {
        listener = std::make_unique<Listener>(address);
        port = listener->port;
    }
    ASSERT_EQ(net_tcp_client_set_remote(cl.c, address, port), 1);
    int opened = 0;
    auto open = [&] { opened = net_tcp_client_open(cl.c, NBX_INVALID_SOCKET); };
    if (ns) {
        ASSERT_TRUE(ns->in_client(open));
    } else {
        open();
    }
    // The open returns 1 once the connect is under way, even for a port that will refuse it; the
    // failure comes later through the status and the log.
    ASSERT_EQ(opened, 1);
    const std::string target = std::string(address) + " port " + std::to_string(port);
    if (k.fault == Fault::reset) {
        int raw = listener->accept_one();
        ASSERT_GE(raw, 0);
        // The kernel can complete the handshake before the library has noticed it. A reset sent
        // that early could count as a failed connect, which calls nothing back, and the wait for
        // the disconnect would run out.
        ASSERT_TRUE(wait_until([&] { return locked([&] { return cl.connects; }) == 1; }));
        // Lingering switched on with a time of 0 makes close send a reset in place of an orderly
        // end.
        linger hard{1, 0};
        ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(raw);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return cl.disconnects; }) == 1; }));
        EXPECT_TRUE(setup.log.has("the connection to " + target + " failed: " + k.reason))
            << "the report names the peer and the reason";
    } else {
        ASSERT_TRUE(wait_until(
            [&] { return net_tcp_client_get_status(cl.c) == NET_TCP_CLIENT_CLOSED; }, 20000));
        EXPECT_EQ(locked([&] { return cl.connects + cl.disconnects; }), 0);
        EXPECT_TRUE(setup.log.has("connect to " + target + " failed: " + k.reason));
    }
    // The error is still readable after the client has closed, which is when an owner that polls
    // the status would ask for it.
    EXPECT_EQ(net_tcp_client_get_error(cl.c), k.error);
    EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
}

INSTANTIATE_TEST_SUITE_P(
    All, TcpErrors,
    ::testing::Values(
        ErrorCase{"Refused", Fault::refused, ECONNREFUSED, "Connection refused"},
        ErrorCase{"Reset", Fault::reset, ECONNRESET, "Connection reset by peer"},
        ErrorCase{"ConnectTimedOutSynsDropped", Fault::syns_dropped, ETIMEDOUT,
                  "Connection timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The settings -----------------------------------------------------------------------

// Negative values are refused and change nothing; an open client takes a setting at once.
TEST(TcpLivenessSettings, NegativeValuesAreRefusedAndAnOpenClientTakesThemAtOnce) {
    Harness setup;
    ASSERT_TRUE(setup.rt.ok());
    // The two families of setters report success differently: sdk_os_ calls return 0 and client
    // calls return 1. Both refuse with -1.
    EXPECT_EQ(sdk_os_set_tcp_keepalive(-1, 1, 1), -1);
    EXPECT_EQ(sdk_os_set_tcp_user_timeout(-5), -1);
    EXPECT_EQ(net_tcp_client_set_keepalive(nullptr, 1, 1, 1), -1);
    EXPECT_EQ(net_tcp_client_set_user_timeout(nullptr, 1), -1);
    RawListener listener;
    Counted cl;
    EXPECT_EQ(net_tcp_client_set_keepalive(cl.c, 1, -1, 1), -1);
    EXPECT_EQ(net_tcp_client_set_user_timeout(cl.c, -1), -1);
    ASSERT_EQ(net_tcp_client_set_remote(cl.c, "127.0.0.1", listener.port()), 1);
    ASSERT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 1);
    int raw = listener.accept_one();
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return cl.connects; }) == 1; }));
    const int fd = cl.c->connectfd;  // no call of the library reads the options back
    auto opt = [&](int level, int name) {
        // Starts at -1, a value none of the checks expect, so a getsockopt that fails cannot pass
        // for an option that is off.
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(fd, level, name, &v, &len);
        return v;
    };
    // The refused negative settings, two for the process and two for this client, all came before
    // the open. Zero here shows that none of them left anything behind.
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 0) << "off by default";
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    // Three different numbers, so that swapped arguments would show up: 7 s idle, 2 s between
    // probes, 5 probes. The user timeout is in milliseconds.
    ASSERT_EQ(net_tcp_client_set_keepalive(cl.c, 7, 2, 5), 1);
    ASSERT_EQ(net_tcp_client_set_user_timeout(cl.c, 4500), 1);
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 5);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 4500);
    ASSERT_EQ(net_tcp_client_set_keepalive(cl.c, 0, 0, 0), 1);
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 0) << "0 switches it off";
    ::close(raw);
}

}  // namespace

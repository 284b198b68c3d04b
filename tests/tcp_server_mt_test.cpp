// Which listeners a TCP server opens, and on which port: the system's own listen tables
// (/proc/net/tcp and tcp6) are the judge, limited to this process's sockets. How a server
// lives on when one of its listeners closes, and opens raced against the dispatcher.
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

constexpr const char* kAny4 = "4 00000000";
constexpr const char* kLoop4 = "4 0100007F";
constexpr const char* kAny6 = "6 00000000000000000000000000000000";
constexpr const char* kLoop6 = "6 00000000000000000000000001000000";

bool have_ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a = loopback6(0);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

unsigned short reported_port(net_tcp_server* s) {
    char ip[64] = "";
    unsigned short port = 0;
    return net_tcp_server_get_local(s, ip, &port) == 1 ? port : 0;
}

// Which addresses were given decides which listeners open: one family alone listens there
// only, both or neither listen on both.
struct AddressCase {
    const char* name;
    const char* ipv4;  // given with net_tcp_server_set_local, or null
    const char* ipv6;  // given with net_tcp_server_set_local_ipv6, or null
    std::set<std::string> listeners;
};

const AddressCase kAddressCases[] = {
    {"Ipv4Given", "127.0.0.1", nullptr, {kLoop4}},
    {"Ipv6Given", nullptr, "::1", {kLoop6}},
    {"BothGiven", "127.0.0.1", "::1", {kLoop4, kLoop6}},
    {"NeitherGiven", nullptr, nullptr, {kAny4, kAny6}},
    {"Ipv4AnyGiven", "0.0.0.0", nullptr, {kAny4}},
};

class ServerAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddresses, OpenOnlyTheListenersOfTheAddressesGiven) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const AddressCase& c = GetParam();
    LogCapture log;
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    net_tcp_server* s = net_tcp_server_create();
    ASSERT_EQ(net_tcp_server_set_local(s, nullptr, 0), 1);
    if (c.ipv4) {
        ASSERT_EQ(net_tcp_server_set_local(s, c.ipv4, 0), 1);
    }
    if (c.ipv6) {
        ASSERT_EQ(net_tcp_server_set_local_ipv6(s, c.ipv6, 0), 1);
    }
    ASSERT_EQ(net_tcp_server_open(s), 1);
    const unsigned short port = reported_port(s);
    ASSERT_NE(port, 0) << "the port the system picked";
    EXPECT_EQ(own_listeners(port), c.listeners);
    EXPECT_EQ(net_tcp_server_get_status(s), c.listeners.count(kLoop4) + c.listeners.count(kAny4));
    EXPECT_EQ(joined(log.reports()), "") << "a family not asked for is no failure";
    EXPECT_FALSE(log.has("ipv6 not be supported")) << "IPv6 was not asked for, or opened";
    net_tcp_server_destroy(s);
    EXPECT_TRUE(own_listeners(port).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ServerAddresses, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });


// Port 0: both listeners share the port the first one got, which get_local reports while
// the server is open; closed, the server reports the port it was given, and opens anew on
// another pick.
TEST(ServerPortZero, BothListenersShareTheReportedPort) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    LogCapture log;
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    Server server(0);
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short port = reported_port(server.s);
    ASSERT_NE(port, 0);
    EXPECT_EQ(own_listeners(port), (std::set<std::string>{kLoop4, kLoop6}));
    for (int v6 : {0, 1}) {
        int fd = raw_connect(port, v6);
        ASSERT_GE(fd, 0) << (v6 ? "IPv6" : "IPv4");
        EXPECT_TRUE(wait_until([&] { return server.count() == 1 + v6; }));
        EXPECT_EQ(net_tcp_server_get_ip_ver(server.s), v6);
        EXPECT_EQ(reported_port(server.s), port) << "the same port for the family accepted last";
        ::close(fd);
    }
    ASSERT_EQ(net_tcp_server_close(server.s), 1);
    EXPECT_EQ(reported_port(server.s), 0) << "closed: the port it was given";
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short again = reported_port(server.s);
    ASSERT_NE(again, 0);
    EXPECT_EQ(own_listeners(again), (std::set<std::string>{kLoop4, kLoop6}));
    EXPECT_EQ(joined(log.reports()), "");
}

}  // namespace

// A system that hands out one port for every port-0 IPv4 bind while that port is free, as a
// system may that prefers ports other sockets already sit on. Off unless a test sets it.
namespace {
std::atomic<unsigned short> g_preferred_port{0};
}

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static const Bind real = reinterpret_cast<Bind>(::dlsym(RTLD_NEXT, "bind"));
    const unsigned short preferred = g_preferred_port.load();
    if (preferred && addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in) &&
        reinterpret_cast<const sockaddr_in*>(addr)->sin_port == 0) {
        sockaddr_in a = *reinterpret_cast<const sockaddr_in*>(addr);
        a.sin_port = htons(preferred);
        if (real(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
    }
    return real(fd, addr, len);
}

namespace {

// Port 0 on such a system, with the IPv6 side of the port it prefers taken: the pair moves
// on to another port instead of meeting the same IPv6 socket on every try and giving up on
// IPv6.
TEST(ServerPortZero, APortTakenInTheOtherFamilyIsNotHandedOutAgain) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    LogCapture log;
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t alen = sizeof a;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    const unsigned short taken = ntohs(a.sin6_port);
    g_preferred_port = taken;
    Server server(0);
    const int opened = net_tcp_server_open(server.s);
    g_preferred_port = 0;
    ASSERT_EQ(opened, 1);
    const unsigned short port = reported_port(server.s);
    EXPECT_NE(port, taken);
    EXPECT_EQ(own_listeners(port), (std::set<std::string>{kLoop4, kLoop6}));
    EXPECT_EQ(own_listeners(taken), (std::set<std::string>{kLoop6})) << "only the blocker";
    EXPECT_EQ(joined(log.reports()), "");
    ::close(blocker);
}

// A fixed port is kept as given, for both listeners.
TEST(ServerPortZero, AFixedPortIsReportedAsGiven) {
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    // A port found free may be taken before the server binds it (the system hands the same
    // few free ports to every caller while the ephemeral range is crowded): another is tried.
    unsigned short port = 0;
    std::unique_ptr<Server> server;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
        port = free_port(SOCK_STREAM);
        auto tried = std::make_unique<Server>(port);
        if (net_tcp_server_open(tried->s) == 1 && net_tcp_server_get_status(tried->s) == 1)
            server = std::move(tried);
    }
    ASSERT_NE(server, nullptr) << "no free port could be bound";
    EXPECT_EQ(reported_port(server->s), port);
    EXPECT_TRUE(own_listeners(port).count(kLoop4));
}

// With accept events a listener that closes (here: shut down under the server) ends alone:
// its descriptor is released, the server goes on accepting on the other family, and only
// with neither left is it closed and unlisted. Opened again, it listens on both families,
// on the port the one left over kept.
struct ListenerCloseCase {
    const char* name;
    bool close4, close6;
};

const ListenerCloseCase kListenerCloseCases[] = {
    {"Ipv4Closes", true, false},
    {"Ipv6Closes", false, true},
    {"BothClose", true, true},
};

class ListenerCloseEvent : public ::testing::TestWithParam<ListenerCloseCase> {};

TEST_P(ListenerCloseEvent, EndsThatListenerOnly) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    const ListenerCloseCase& c = GetParam();
    TempCwd cwd;
    write_file("select_config.json", "{}");
    LogCapture log;
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    Server server(0);
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short port = reported_port(server.s);
    ASSERT_NE(port, 0);
    const int fd4 = locked([&] { return server.s->listenfd; });
    const int fd6 = locked([&] { return server.s->listenfd6; });
    ASSERT_GE(fd4, 0);
    ASSERT_GE(fd6, 0);

    if (c.close4) ::shutdown(fd4, SHUT_RDWR);
    if (c.close6) ::shutdown(fd6, SHUT_RDWR);
    ASSERT_TRUE(wait_until([&] {
        return locked([&] {
            return (server.s->listenfd < 0) == c.close4 && (server.s->listenfd6 < 0) == c.close6;
        });
    })) << "the close event ends the listener that closed";
    EXPECT_TRUE(wait_until([&] { return (!c.close4 || !fd_open(fd4)) && (!c.close6 || !fd_open(fd6)); }))
        << "its descriptor is released";
    locked([&] {
        EXPECT_EQ(server.s->status, c.close4 ? 0 : 1);
        EXPECT_EQ(server.s->status6, c.close6 ? 0 : 1);
        EXPECT_EQ(server.s->node == nullptr, c.close4 && c.close6) << "listed while a listener is left";
        return 0;
    });
    EXPECT_EQ(net_tcp_server_get_status(server.s), c.close4 ? 0 : 1);
    std::set<std::string> left;
    if (!c.close4) left.insert(kLoop4);
    if (!c.close6) left.insert(kLoop6);
    EXPECT_EQ(own_listeners(port), left);
    // A family closed is no longer listened on by this process (own_listeners above); a connect
    // to it may reach another process's listener by now, since a freed port is handed out again.
    for (int v6 : {0, 1}) {
        const bool closed = v6 ? c.close6 : c.close4;
        if (closed) continue;
        const int before = server.count();
        int fd = raw_connect(port, v6);
        ASSERT_GE(fd, 0) << (v6 ? "IPv6" : "IPv4");
        EXPECT_TRUE(wait_until([&] { return server.count() == before + 1; }))
            << "the listener left still accepts, " << (v6 ? "IPv6" : "IPv4");
        EXPECT_EQ(net_tcp_server_get_ip_ver(server.s), v6);
        ::close(fd);
    }
    EXPECT_EQ(joined(log.reports()), "");

    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short again = reported_port(server.s);
    if (!(c.close4 && c.close6)) {
        EXPECT_EQ(again, port) << "the listener opened anew joins the one left";
    }
    EXPECT_EQ(own_listeners(again), (std::set<std::string>{kLoop4, kLoop6}));
    for (int v6 : {0, 1}) {
        const int before = server.count();
        int fd = raw_connect(again, v6);
        ASSERT_GE(fd, 0) << (v6 ? "IPv6" : "IPv4");
        EXPECT_TRUE(wait_until([&] { return server.count() == before + 1; }));
        ::close(fd);
    }
    ASSERT_EQ(net_tcp_server_close(server.s), 1);
    EXPECT_TRUE(own_listeners(again).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ListenerCloseEvent, ::testing::ValuesIn(kListenerCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts accepted connections per family and lets them go.
struct AcceptCounter {
    std::array<std::atomic<int>, 2> by_family{};
    static int on_accept(net_tcp_server* s, int fd, void* p) {
        auto* self = static_cast<AcceptCounter*>(p);
        ++self->by_family[net_tcp_server_get_ip_ver(s) == 1 ? 1 : 0];
        ::close(fd);
        return 1;
    }
};

// An application thread opens a server again (on the family a close event took from it, or
// whole after a close) while a peer keeps connecting, so that the dispatcher accepts on it,
// polls it every tick and routes its events at the same moment.
TEST(ServerReopen, OpensRaceNotTheDispatcher) {
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    TempCwd cwd;
    write_file("select_config.json", "{}");
    LogCapture log;
    Runtime rt(1);
    ASSERT_TRUE(rt.ok());
    AcceptCounter counter;
    net_tcp_server* s = net_tcp_server_create();
    net_tcp_server_set_local(s, "127.0.0.1", 0);
    net_tcp_server_set_local_ipv6(s, "::1", 0);
    net_tcp_server_bind_accept(s, &AcceptCounter::on_accept, &counter);
    ASSERT_EQ(net_tcp_server_open(s), 1);
    std::atomic<int> port{reported_port(s)};
    ASSERT_NE(port.load(), 0);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::thread peer([&] {
        for (int i = 0; i < 20000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
            int fd = raw_connect(static_cast<unsigned short>(port.load()), i % 2);
            if (fd >= 0) {
                ++connected;
                ::close(fd);
            }
        }
    });
    // A failed assertion leaves the test here too.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, peer};

    // The rounds go on past kRounds until the peer has got through once: on a loaded machine
    // the peer's thread may not run at all during the first ones.
    constexpr int kRounds = 60, kMaxRounds = 20000;
    int rounds = 0;
    for (; (rounds < kRounds || connected.load() == 0) && rounds < kMaxRounds &&
           std::chrono::steady_clock::now() < deadline;
         ++rounds) {
        if (rounds % 4 == 3) {
            ASSERT_EQ(net_tcp_server_close(s), 1);
            ASSERT_EQ(net_tcp_server_open(s), 1);
            port = reported_port(s);
            continue;
        }
        const bool v6 = rounds % 2;
        const int fd = locked([&] { return v6 ? s->listenfd6 : s->listenfd; });
        ASSERT_GE(fd, 0);
        ::shutdown(fd, SHUT_RDWR);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return (v6 ? s->listenfd6 : s->listenfd) < 0; }); }))
            << "round " << rounds;
        ASSERT_EQ(net_tcp_server_open(s), 1) << "round " << rounds;
        EXPECT_EQ(reported_port(s), port.load()) << "round " << rounds;
    }
    stop = true;
    peer.join();
    EXPECT_GT(rounds, 0);
    EXPECT_GT(connected.load(), 0) << "the peer got through while the server was reopened";

    // Whatever the rounds left, the server listens on both families and accepts on each.
    const unsigned short last = static_cast<unsigned short>(port.load());
    EXPECT_EQ(own_listeners(last), (std::set<std::string>{kLoop4, kLoop6}));
    for (int v6 : {0, 1}) {
        const int before = counter.by_family[v6].load();
        int fd = raw_connect(last, v6);
        ASSERT_GE(fd, 0) << (v6 ? "IPv6" : "IPv4");
        EXPECT_TRUE(wait_until([&] { return counter.by_family[v6].load() > before; }))
            << (v6 ? "IPv6" : "IPv4");
        ::close(fd);
    }
    net_tcp_server_destroy(s);
}

}  // namespace

// Address texts and system-call failures of the socket families: a text that does not parse
// for its family changes nothing, opens nothing and reaches no host; a socket call that
// fails (out of descriptors, a number that is no connected stream socket) is reported and
// answered with the failure value.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/udp_client.h"
#include "net/tcp_impl.h"
#include "net/udp_impl.h"
#include "support/net_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// The texts no address setter may take for the family it is given to.
struct BadText {
    const char* name;
    const char* text;
    bool for_v4;  // refused where an IPv4 text is expected
    bool for_v6;  // refused where an IPv6 text is expected
};
const BadText kBadTexts[] = {
    {"garbage with a line feed", "abc\n", true, true},
    {"octet out of range", "999.1.1.1", true, true},
    {"a lone zero", "0", true, true},
    {"three parts", "1.2.3", true, true},
    {"trailing words", "127.0.0.1 x", true, true},
    {"colons only", ":::::", true, true},
    {"IPv4 text given to IPv6", "127.0.0.1", false, true},
    {"IPv6 text given to IPv4", "::1", true, false},
};

// One function that takes an address, with a way to read back what it holds.
struct Setter {
    const char* name;
    bool v6;
    bool empty_is_any;  // an empty text is that setter's "any address"
    // Applies text; returns the function's result.
    std::function<int(const char*)> set;
    // What the object holds (address text and port) after the call.
    std::function<std::string()> held;
};

std::string client_remote(net_tcp_client* c) {
    char ip[64] = "";
    unsigned short port = 0;
    net_tcp_client_get_remote(c, ip, &port);
    return std::string(ip) + " " + std::to_string(port);
}

TEST(NetAddresses, TextsThatDoNotParseChangeNothing) {
    LogCapture log;
    net_tcp_client* c4 = net_tcp_client_create();
    net_tcp_client* c6 = net_tcp_client_create();
    net_tcp_client_set_ip_ver(c6, 1);
    net_tcp_server* server = net_tcp_server_create();
    net_udp_client* udp = net_udp_client_create();
    ASSERT_TRUE(c4 && c6 && server && udp);

    auto server_held = [&] {
        char ip[64] = "";
        unsigned short port = 0;
        net_tcp_server_get_local(server, ip, &port);
        return std::string(ip) + " " + std::to_string(port) + " " + server->local_ip6;
    };
    const std::vector<Setter> setters = {
        {"tcp client remote v4", false, false,
         [&](const char* t) { return net_tcp_client_set_remote(c4, t, 1001); },
         [&] { return client_remote(c4); }},
        {"tcp client remote v6", true, false,
         [&](const char* t) { return net_tcp_client_set_remote(c6, t, 1002); },
         [&] { return client_remote(c6); }},
        {"tcp client local v4", false, true,
         [&](const char* t) { return net_tcp_client_set_local(c4, t, 1003); },
         [&] { return std::string(c4->local_ip) + " " + std::to_string(c4->local_port); }},
        {"tcp client local v6", true, true,
         [&](const char* t) { return net_tcp_client_set_local(c6, t, 1004); },
         [&] { return std::string(c6->local_ip6) + " " + std::to_string(c6->local_port); }},
        {"tcp server v4", false, false,
         [&](const char* t) { return net_tcp_server_set_local(server, t, 1005); }, server_held},
        {"tcp server v6", true, false,
         [&](const char* t) { return net_tcp_server_set_local_ipv6(server, t, 1006); }, server_held},
        {"udp local", false, true,
         [&](const char* t) { return net_udp_client_set_local(udp, t, 1007); },
         [&] { return std::string(udp->local_ip) + " " + std::to_string(udp->local_port); }},
    };

    int fds = count_fds();
    for (const Setter& s : setters) {
        std::vector<BadText> texts(std::begin(kBadTexts), std::end(kBadTexts));
        if (!s.empty_is_any) texts.push_back({"empty", "", true, true});
        for (const BadText& b : texts) {
            if (!(s.v6 ? b.for_v6 : b.for_v4)) continue;
            SCOPED_TRACE(std::string(s.name) + " / " + b.name);
            std::string before = s.held();
            log.clear();
            EXPECT_EQ(s.set(b.text), 0);
            EXPECT_EQ(s.held(), before) << "nothing changes, the port included";
            EXPECT_FALSE(log.lines().empty()) << "the refusal is logged";
        }
    }
    EXPECT_EQ(count_fds(), fds) << "no setter opens a socket";

    // An empty local text is the any-address, as it has always been.
    EXPECT_EQ(net_tcp_client_set_local(c4, "", 5000), 1);
    EXPECT_EQ(net_udp_client_set_local(udp, "", 0), 1);
    // The good texts still go through.
    EXPECT_EQ(net_tcp_client_set_remote(c4, "127.0.0.1", 80), 1);
    EXPECT_EQ(net_tcp_client_set_remote(c6, "::1", 80), 1);
    EXPECT_EQ(net_tcp_server_set_local(server, "127.0.0.1", 81), 1);
    EXPECT_EQ(net_tcp_server_set_local_ipv6(server, "::1", 82), 1);

    net_udp_client_destroy(udp);
    net_tcp_server_destroy(server);
    net_tcp_client_destroy(c6);
    net_tcp_client_destroy(c4);
}

// The family can change after the addresses were set, so open checks them again: a client
// switched to IPv6 with an IPv4 remote text (or back) connects nowhere and opens no socket.
TEST(NetAddresses, OpenRefusesAddressesThatDoNotParseForTheFamily) {
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    struct Case {
        const char* name;
        char set_ver, open_ver;
        const char* remote;
    } cases[] = {
        {"IPv4 remote opened as IPv6", 0, 1, "127.0.0.1"},
        {"IPv6 remote opened as IPv4", 1, 0, "::1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        net_tcp_client* c = net_tcp_client_create();
        net_tcp_client_set_ip_ver(c, k.set_ver);
        ASSERT_EQ(net_tcp_client_set_remote(c, k.remote, 9), 1);
        net_tcp_client_set_ip_ver(c, k.open_ver);
        int fds = count_fds();
        log.clear();
        EXPECT_EQ(net_tcp_client_open(c, NBX_INVALID_SOCKET), 0);
        EXPECT_EQ(net_tcp_client_get_status(c), NET_TCP_CLIENT_CLOSED);
        EXPECT_EQ(count_fds(), fds);
        EXPECT_FALSE(log.reports().empty());
        net_tcp_client_destroy(c);
    }
}

// A datagram to a text that does not parse goes nowhere: "0" would otherwise be 0.0.0.0,
// which is this host.
TEST(NetAddresses, UdpSendToATextThatDoesNotParseSendsNothing) {
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    net_udp_client* rx = net_udp_client_create();
    net_udp_client* tx = net_udp_client_create();
    unsigned short port = free_port(SOCK_DGRAM);
    ASSERT_EQ(net_udp_client_set_local(rx, "127.0.0.1", port), 1);
    ASSERT_EQ(net_udp_client_open(rx), 1);
    for (const BadText& b : kBadTexts) {
        if (!b.for_v4) continue;
        SCOPED_TRACE(b.name);
        EXPECT_EQ(net_udp_client_send(tx, "bad", 3, b.text, port), -1);
    }
    EXPECT_EQ(net_udp_client_send(tx, "bad", 3, "", port), -1);
    ASSERT_EQ(net_udp_client_send(tx, "good", 4, "127.0.0.1", port), 4);
    char buf[16] = "";
    char ip[16] = "";
    unsigned short from = 0;
    int n = 0;
    ASSERT_TRUE(wait_until([&] { return (n = net_udp_client_read(rx, buf, sizeof buf, ip, &from)) != 0; }));
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "good")
        << "the first datagram to arrive is the good one";
    net_udp_client_destroy(tx);
    net_udp_client_destroy(rx);
}

// Runs body in a forked child (with no runtime running in this process) and returns what
// it wrote: the child's failed checks, one per line.
std::string in_child(const std::function<void(std::string&)>& body) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string failures;
        body(failures);
        ssize_t w = ::write(p[1], failures.data(), failures.size());
        (void)w;
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not exit cleanly\n";
    return out;
}

#define CHILD_CHECK(failures, cond)                                                    \
    do {                                                                               \
        if (!(cond)) (failures) += std::string(#cond) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

// Out of descriptors, every open fails at once with a report naming the errno text, keeps
// no half-made object, and works again once descriptors are free.
TEST(NetSystemCalls, OutOfDescriptorsEveryOpenFailsAndRecovers) {
    std::string failures = in_child([](std::string& f) {
        LogCapture log;
        sdk_os_set_timer_interval(5);
        CHILD_CHECK(f, sdk_os_startup(0, 0) == 1);
        net_tcp_client* c = net_tcp_client_create();
        net_tcp_client_set_remote(c, "127.0.0.1", free_port(SOCK_STREAM));
        net_tcp_server* s = net_tcp_server_create();
        net_tcp_server_set_local(s, "127.0.0.1", 0);
        net_tcp_server_set_local_ipv6(s, "::1", 0);

        // Fill every descriptor the lowered limit leaves.
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(count_fds() + 8);
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> fillers;
        for (int i = 0; i < 64; ++i) {
            int fd = ::dup(0);
            if (fd < 0) break;
            fillers.push_back(fd);
        }
        CHILD_CHECK(f, !fillers.empty());
        log.clear();
        CHILD_CHECK(f, net_tcp_client_open(c, NBX_INVALID_SOCKET) == 0);
        CHILD_CHECK(f, net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED);
        CHILD_CHECK(f, log.has(std::strerror(EMFILE)));
        log.clear();
        CHILD_CHECK(f, net_tcp_server_open(s) == 0);
        CHILD_CHECK(f, net_tcp_server_get_status(s) == 0);
        CHILD_CHECK(f, log.has(std::strerror(EMFILE)));
        CHILD_CHECK(f, net_udp_client_create() == nullptr);

        for (int fd : fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old);
        CHILD_CHECK(f, net_tcp_server_open(s) == 1);
        net_udp_client* u = net_udp_client_create();
        CHILD_CHECK(f, u != nullptr);
        net_udp_client_destroy(u);
        net_tcp_server_destroy(s);
        net_tcp_client_destroy(c);
        sdk_os_cleanup();
    });
    EXPECT_EQ(failures, "");
}

// Only a connected stream socket can be adopted.
TEST(NetSystemCalls, AdoptingRefusesWhatIsNoConnectedStreamSocket) {
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
    int listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback4(0);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    struct Case {
        const char* name;
        int fd;
    } cases[] = {
        {"a number that is no descriptor", 123456},
        {"a pipe", pipefd[0]},
        {"a datagram socket", udp},
        {"a stream socket that is not connected", unconnected},
        {"a listening socket", listening},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        net_tcp_client* c = net_tcp_client_create();
        log.clear();
        EXPECT_EQ(net_tcp_client_open(c, k.fd), 0);
        EXPECT_EQ(net_tcp_client_get_status(c), NET_TCP_CLIENT_CLOSED);
        EXPECT_FALSE(log.reports().empty());
        net_tcp_client_destroy(c);
    }
    for (int fd : {pipefd[0], pipefd[1], udp, unconnected, listening}) ::close(fd);
}

}  // namespace

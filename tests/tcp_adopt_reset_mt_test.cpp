// A connection the server accepted and its peer reset while it was being adopted: after
// the adoption found it connected and before it was watched. The program's own getpeername
// (which the library's check calls) makes the reset land in that window, every time.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "nebrix/tcp_client.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// The raw peer to reset, and its port as the accepted socket sees it; -1 when disarmed.
std::atomic<int> s_reset_fd{-1};
std::atomic<unsigned short> s_reset_port{0};
std::atomic<bool> s_reset_landed{false};

void reset_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

unsigned short port_of(const sockaddr* a) {
    if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
    return 0;
}

int tcp_state(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return info.tcpi_state;
}

}  // namespace

// The answer is the kernel's; for the armed peer it is given only once the peer's reset
// has reached the socket, so that the socket is closed by the time it is watched.
extern "C" int getpeername(int fd, sockaddr* addr, socklen_t* len) {
    long rc = ::syscall(SYS_getpeername, fd, addr, len);
    if (rc != 0 || s_reset_port.load() == 0 || port_of(addr) != s_reset_port.load())
        return static_cast<int>(rc);
    int raw = s_reset_fd.exchange(-1);
    if (raw < 0) return static_cast<int>(rc);
    s_reset_port.store(0);
    reset_close(raw);
    pollfd p{fd, 0, 0};
    for (int i = 0; i < 100 && tcp_state(fd) != TCP_CLOSE; ++i) ::poll(&p, 1, 100);
    s_reset_landed.store(tcp_state(fd) == TCP_CLOSE);
    return static_cast<int>(rc);
}

namespace {

struct AdoptCase {
    const char* name;
    bool v6;
};

class AdoptedThenReset : public ::testing::TestWithParam<AdoptCase> {};

// The owner learns of the reset as for any connection that was up: its disconnect
// callback, the client closed with the reset's error, and the descriptor released.
TEST_P(AdoptedThenReset, TheOwnerLearnsItAndTheDescriptorIsReleased) {
    const AdoptCase k = GetParam();
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    int fds = count_fds();
    {
        Server server(0);
        server.eof_result = -1;
        ASSERT_EQ(net_tcp_server_open(server.s), 1);
        const unsigned short port = server.port();
        const int listeners = 2;

        int raw = ::socket(k.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(raw, 0);
        sockaddr_storage to{};
        socklen_t to_len;
        if (k.v6) {
            *reinterpret_cast<sockaddr_in6*>(&to) = loopback6(port);
            to_len = sizeof(sockaddr_in6);
        } else {
            *reinterpret_cast<sockaddr_in*>(&to) = loopback4(port);
            to_len = sizeof(sockaddr_in);
        }
        // Bound first, so that the port is known before the server can accept.
        sockaddr_storage self = to;
        if (k.v6)
            reinterpret_cast<sockaddr_in6*>(&self)->sin6_port = 0;
        else
            reinterpret_cast<sockaddr_in*>(&self)->sin_port = 0;
        ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&self), to_len), 0);
        socklen_t self_len = sizeof self;
        ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&self), &self_len), 0);
        s_reset_fd.store(raw);
        s_reset_port.store(port_of(reinterpret_cast<sockaddr*>(&self)));
        ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), to_len), 0);

        ASSERT_TRUE(wait_until([&] { return server.count() == 1; }));
        EXPECT_TRUE(s_reset_landed.load()) << "the reset came between the check and the watch";
        Probe* lib = locked([&] { return server.accepted.back().get(); });
        EXPECT_TRUE(wait_until([&] { return locked([&] { return lib->disconnects; }) == 1; }))
            << "the reset is reported";
        EXPECT_EQ(net_tcp_client_get_status(lib->c), NET_TCP_CLIENT_CLOSED);
        EXPECT_EQ(net_tcp_client_get_error(lib->c), ECONNRESET);
        EXPECT_TRUE(wait_until([&] { return count_fds() == fds + listeners; }))
            << "the adopted descriptor is released";
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "back to the baseline";
}

INSTANTIATE_TEST_SUITE_P(All, AdoptedThenReset,
                         ::testing::Values(AdoptCase{"Ipv4", false}, AdoptCase{"Ipv6", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

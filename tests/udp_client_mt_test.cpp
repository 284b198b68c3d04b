// The UDP client over loopback, and the address conversion.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/udp_client.h"
#include "net/runtime.h"
#include "support/net_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// Holds the outcome of one read. The defaults are what a caller sees if no datagram comes in time:
// n stays 0, which is also the read's own answer for nothing waiting, and data stays empty for any
// n that is not positive.
struct Received {
    int n = 0;
    char ip[16] = "";
    unsigned short port = 0;
    std::string data;
};

// Reads until a datagram (or an error) comes, within a bound.
Received read_one(net_udp_client* c, int size = 2048) {
    Received r;
    // The read is told size, not size + 1, so the spare byte does not count towards what fits:
    // with size 4, four bytes fit and ten give -1.
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    // Polls because the read returns 0 at once when nothing waits. Any other value ends the wait,
    // -1 included, so errors come back quickly. The result of the wait is ignored: on a timeout n
    // is 0 and the caller's own expectation fails.
    wait_until([&] { return (r.n = net_udp_client_read(c, buf.data(), size, r.ip, &r.port)) != 0; });
    if (r.n > 0) r.data.assign(buf.data(), static_cast<std::size_t>(r.n));
    return r;
}

class Udp : public ::testing::Test {
protected:
    // Leaves a bound and open on port_a, so tests have a known address to send to. b is only
    // created: each test decides whether it is opened, and a test must not destroy either client,
    // since TearDown does so while the runtime still exists.
    void SetUp() override {
        ASSERT_TRUE(rt.ok());
        port_a = free_port(SOCK_DGRAM);
        a = net_udp_client_create();
        b = net_udp_client_create();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(net_udp_client_set_local(a, "127.0.0.1", port_a), 1);
        ASSERT_EQ(net_udp_client_open(a), 1);
    }
    void TearDown() override {
        EXPECT_EQ(net_udp_client_destroy(a), 1);
        EXPECT_EQ(net_udp_client_destroy(b), 1);
    }
    LogCapture log;  // outlives the runtime, whose dispatcher writes to it
    Runtime rt{1000};
    net_udp_client* a = nullptr;
    net_udp_client* b = nullptr;
    unsigned short port_a = 0;
};

TEST_F(Udp, SendAndReadOverLoopback) {
    unsigned short port_b = free_port(SOCK_DGRAM);
    ASSERT_EQ(net_udp_client_set_local(b, "", port_b), 1);
    ASSERT_EQ(net_udp_client_open(b), 1);
    EXPECT_EQ(net_udp_client_send(b, "hello", 5, "127.0.0.1", port_a), 5);
    Received r = read_one(a);
    EXPECT_EQ(r.n, 5);
    EXPECT_EQ(r.data, "hello");
    EXPECT_STREQ(r.ip, "127.0.0.1");
    // The port comes back as the same number that was given to set_local, so it can be passed
    // straight to send for the reply.
    EXPECT_EQ(r.port, port_b);

    // And back, to the sender's address.
    EXPECT_EQ(net_udp_client_send(a, "hi", 2, r.ip, r.port), 2);
    Received back = read_one(b);
    EXPECT_EQ(back.data, "hi");
    EXPECT_EQ(back.port, port_a);
}

// b is created but never opened or given a local address. Its port can't be known beforehand, so
// the test checks only that it isn't zero.
TEST_F(Udp, AnUnopenedClientSendsFromAnAutomaticPort) {
    EXPECT_EQ(net_udp_client_send(b, "x", 1, "127.0.0.1", port_a), 1);
    Received r = read_one(a);
    EXPECT_EQ(r.n, 1);
    EXPECT_NE(r.port, 0);
}

// The steps share a's queue, so each one must take out what it sent before the next begins; a
// leftover datagram would be read in place of the expected one.
TEST_F(Udp, ReadResults) {
    char buf[8];
    char ip[16];
    unsigned short port = 0;
    // Calls the read directly, since read_one would treat 0 as a reason to keep waiting.
    EXPECT_EQ(net_udp_client_read(a, buf, sizeof buf, ip, &port), 0) << "nothing waiting";

    EXPECT_EQ(net_udp_client_send(b, "", 0, "127.0.0.1", port_a), 0) << "an empty datagram";
    // The send's 0 is a byte count, but a read of 0 already means nothing waiting, so an empty
    // datagram needs the different value.
    EXPECT_EQ(read_one(a).n, -1) << "an empty datagram reads as -1";

    EXPECT_EQ(net_udp_client_send(b, "0123456789", 10, "127.0.0.1", port_a), 10);
    EXPECT_EQ(read_one(a, 4).n, -1) << "larger than the buffer";
    EXPECT_EQ(net_udp_client_read(a, buf, sizeof buf, ip, &port), 0) << "and it is gone";

    EXPECT_EQ(net_udp_client_send(b, "abcd", 4, "127.0.0.1", port_a), 4);
    Received exact = read_one(a, 4);
    EXPECT_EQ(exact.n, 4) << "a datagram that just fits";
    EXPECT_EQ(exact.data, "abcd");
}

TEST_F(Udp, SendResults) {
    EXPECT_EQ(net_udp_client_send(b, "x", 1, "not an address", port_a), -1);
    EXPECT_EQ(net_udp_client_send(b, "x", -1, "127.0.0.1", port_a), -1);
    // An IPv4 UDP datagram carries at most 65507 bytes (65535 less 20 for the IP header and 8 for
    // the UDP header), so 70000 can't go out as one.
    std::vector<char> big(70000, 'z');
    EXPECT_EQ(net_udp_client_send(b, big.data(), static_cast<int>(big.size()), "127.0.0.1", port_a), -1);
    int send_reports = 0;
    // Adds 1 for each report naming the send function, so the dispatcher's report of a's write
    // event doesn't disturb the count.
    for (auto& r : log.reports()) send_reports += r.find("func:net_udp_client_send") != std::string::npos;
    EXPECT_EQ(send_reports, 1) << "only the address that does not parse is reported; the "
                                  "other failures are results";
}

TEST_F(Udp, NullArgumentsAreRefusedWithTheirMessages) {
    char buf[4];
    char ip[16];
    unsigned short port;
    // The calls run while the array is being filled, so every result and report exists before the
    // loop starts. Send and read refuse with -1 because 0 is an ordinary result for them; the
    // other functions refuse with 0.
    struct Case {
        int result;
        int expect;
        const char* message;
    } cases[] = {
        {net_udp_client_set_local(nullptr, "1.2.3.4", 1), 0, "client is null or ip is null"},
        {net_udp_client_set_local(a, nullptr, 1), 0, "client is null or ip is null"},
        {net_udp_client_open(nullptr), 0, "client is null"},
        {net_udp_client_close(nullptr), 0, "client == NULL"},
        {net_udp_client_send(nullptr, "x", 1, "127.0.0.1", 1), -1, "client is null"},
        {net_udp_client_send(a, nullptr, 1, "127.0.0.1", 1), -1, "data is null"},
        {net_udp_client_send(a, "x", 1, nullptr, 1), -1, "ip is null"},
        {net_udp_client_read(nullptr, buf, 4, ip, &port), -1,
         "client is null or data is null or ip is null or port is null"},
        {net_udp_client_read(a, nullptr, 4, ip, &port), -1, "or port is null"},
        {net_udp_client_read(a, buf, 4, nullptr, &port), -1, "or port is null"},
        {net_udp_client_read(a, buf, 4, ip, nullptr), -1, "or port is null"},
        {net_udp_client_bind_read(nullptr, nullptr, nullptr), 0, "client is null"},
        {net_udp_client_bind_write(nullptr, nullptr, nullptr), 0, "client is null"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.result, c.expect) << c.message;
        EXPECT_TRUE(log.has(c.message)) << c.message;
    }
    // The dispatcher may report a's first write event (a UDP socket has no owner to route
    // to) at any moment, so only the destroy's own report is counted.
    log.clear();
    // Needs the cleared log, because the close of a null client in the table reports the same
    // text.
    EXPECT_EQ(net_udp_client_destroy(nullptr), 0);
    EXPECT_EQ(log.count("client == NULL"), 1);
    EXPECT_EQ(net_udp_client_bind_read(a, nullptr, nullptr), 1);
    EXPECT_EQ(net_udp_client_bind_write(a, nullptr, nullptr), 1);
}

TEST_F(Udp, LocalAddressLengthAndBindFailures) {
    EXPECT_EQ(net_udp_client_set_local(b, "123.123.123.1234", 0), 0) << "16 characters";
    EXPECT_TRUE(log.has("ip length out"));
    // Succeeds although a holds port_a: set_local doesn't bind, so a clash shows up only at open.
    EXPECT_EQ(net_udp_client_set_local(b, "123.123.123.123", port_a), 1) << "15 characters";

    // Goes back to an address this machine has, so that the port alone makes the bind fail.
    ASSERT_EQ(net_udp_client_set_local(b, "127.0.0.1", port_a), 1);
    log.clear();
    EXPECT_EQ(net_udp_client_open(b), 0) << "the port is a's";
    EXPECT_EQ(log.count("bind fail"), 1);

    log.clear();
    EXPECT_EQ(net_udp_client_open(a), 0) << "opened twice";
    EXPECT_EQ(log.count("bind fail"), 1);
}

// UDP events reach no owner. Each is one report: the first write notification at open,
// then one per datagram nobody reads; never a stream.
TEST_F(Udp, UnreadDatagramsGiveOneReportPerArrival) {
    // Waits for the report of a's open first, which gives the loop a fixed base: after the third
    // datagram the total is 4. b stays unopened and adds no reports.
    ASSERT_TRUE(wait_until([&] { return log.reports().size() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(net_udp_client_send(b, "d", 1, "127.0.0.1", port_a), 1);
        ASSERT_TRUE(wait_until([&] { return log.reports().size() == 1u + i; }));
        // Leaves time for a repeated report of the same unread datagram to appear; the wait above
        // would already be satisfied by the first.
        sdk_os_sleep(20);
        EXPECT_EQ(log.reports().size(), 1u + i);
    }
    for (auto& r : log.reports()) EXPECT_NE(r.find("func:OsWindowProc"), std::string::npos);
}

TEST_F(Udp, CloseReleasesTheSocketAndTheClientCannotReopen) {
    // The first report of the process loads the time zone and holds a descriptor for a
    // moment; count only once the dispatcher's report of a's write event is written.
    ASSERT_TRUE(wait_until([&] { return log.reports().size() == 1; }));
    const int fds = count_fds();
    EXPECT_EQ(net_udp_client_close(a), 1);
    // The baseline includes a's socket, hence one less. The count is polled, so the descriptor may
    // go shortly after close has returned.
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds - 1; })) << count_fds() << " " << fds;
    EXPECT_EQ(net_udp_client_close(a), 1) << "closing twice";
    EXPECT_EQ(net_udp_client_open(a), 0);
    EXPECT_TRUE(log.has("bind fail"));
    char buf[4], ip[16];
    unsigned short port;
    // A closed client reads as -1 rather than 0, so it can't be mistaken for one with nothing
    // waiting.
    EXPECT_EQ(net_udp_client_read(a, buf, 4, ip, &port), -1);
    EXPECT_EQ(net_udp_client_send(a, "x", 1, "127.0.0.1", 9), -1);
}

TEST(UdpCleanup, CleanupClosesOpenClients) {
    const int fds = count_fds();
    // Created before the runtime and never opened, yet it already holds a socket, which accounts
    // for the one extra descriptor counted after the runtime ends.
    net_udp_client* never_opened = net_udp_client_create();
    net_udp_client* opened;
    {
        Runtime rt(2);
        ASSERT_TRUE(rt.ok());
        opened = net_udp_client_create();
        ASSERT_EQ(net_udp_client_open(opened), 1);
    }
    EXPECT_EQ(count_fds(), fds + 1) << "only the never-opened client's socket is left";
    // The runtime's end closed this client's socket but left the client itself, which still has to
    // be destroyed and still answers 1.
    EXPECT_EQ(net_udp_client_destroy(opened), 1);
    EXPECT_EQ(net_udp_client_destroy(never_opened), 1);
    EXPECT_EQ(count_fds(), fds);
}

// The results are 1 for parsed, 0 for text that isn't valid in the family, and -1 for an unknown
// family or a null argument. Family 23 is taken as IPv6, just like AF_INET6.
TEST(Address, InetPton) {
    struct Case {
        int family;
        const char* text;
        int expect;
    } cases[] = {
        {AF_INET6, "::1", 1}, {23, "::1", 1},      {AF_INET, "127.0.0.1", 1},
        {23, "fe80::1:2", 1}, {AF_INET6, "1::2::3", 0}, {AF_INET, "::1", 0},
        {AF_INET, "256.1.1.1", 0}, {99, "1.2.3.4", -1},
    };
    for (auto& c : cases) {
        unsigned char out[16] = {};
        EXPECT_EQ(net_os_inet_pton(c.family, c.text, out), c.expect) << c.family << " " << c.text;
    }
    unsigned char out[16] = {};
    ASSERT_EQ(net_os_inet_pton(23, "::1", out), 1);
    // The address is written in network order, so the 1 of ::1 lands in the last of the 16 bytes.
    unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(out, loopback, 16), 0);
    EXPECT_EQ(net_os_inet_pton(AF_INET, nullptr, out), -1);
    EXPECT_EQ(net_os_inet_pton(AF_INET, "1.2.3.4", nullptr), -1);
}

}  // namespace

// TCP clients and servers of the library over loopback (127.0.0.1 and ::1).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/poller.h"
#include "net/runtime.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;
namespace net = nbx::net;

namespace {



// Blocks until n bytes have arrived or the stream ends or fails, because one recv may return less
// than was asked for. A short result therefore means the other side closed, and raw_read(fd, 1) ==
// "" is how the tests check that the library closed its end.
std::string raw_read(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

class Tcp : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a running
    // runtime, an open server and a port that is not 0.
    void SetUp() override {
        ASSERT_TRUE(rt.ok());
        // Port 0 lets the system choose, so the real port is known only after the open.
        server = std::make_unique<Server>(0);
        ASSERT_EQ(net_tcp_server_open(server->s), 1);
        port = server->port();
        ASSERT_NE(port, 0);
    }
    // The server goes while the runtime is still up. Probe pointers returned by accept_raw point
    // into the server's list, so they must not be used after this.
    void TearDown() override { server.reset(); }

    // A raw peer connected to the server, and the library client that adopted it.
    Probe* accept_raw(int& raw, bool v6 = false) {
        // The count is taken before connecting, so that connections accepted earlier in the test
        // are not mistaken for this one; the newest is at the back of the list. Null means that
        // the connect or the accept failed. The Probe stays the server's, while raw is the
        // caller's to close.
        int before = server->count();
        raw = raw_connect(port, v6);
        if (raw < 0 || !wait_until([&] { return server->count() > before; })) return nullptr;
        return locked([&] { return server->accepted.back().get(); });
    }

    LogCapture log;  // outlives the runtime
    Runtime rt{5};
    unsigned short port = 0;
    std::unique_ptr<Server> server;
};

TEST_F(Tcp, EchoBothWaysOverIpv4AndIpv6) {
    for (int v6 : {0, 1}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Probe client;
        // The version comes before the address, because set_remote parses the text as IPv4 or IPv6
        // according to it.
        ASSERT_EQ(net_tcp_client_set_ip_ver(client.c, static_cast<char>(v6)), 1);
        ASSERT_EQ(net_tcp_client_set_remote(client.c, v6 ? "::1" : "127.0.0.1", port), 1);
        // Both rounds share one server, so the second starts with a connection already counted.
        int before = server->count();
        ASSERT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 1);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return client.connects; }) == 1; }));
        EXPECT_EQ(net_tcp_client_get_status(client.c), NET_TCP_CLIENT_CONNECTED);
        ASSERT_TRUE(wait_until([&] { return server->count() == before + 1; }));
        Probe* peer = locked([&] { return server->accepted.back().get(); });
        // The server answers with the family of the connection it accepted last: 0 after the first
        // round, 1 after the second.
        EXPECT_EQ(net_tcp_server_get_ip_ver(server->s), v6);

        ASSERT_EQ(net_tcp_client_send(client.c, "ping", 4), 4);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->got; }) == "ping"; }));
        ASSERT_EQ(net_tcp_client_send(peer->c, "pong!", 5), 5);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return client.got; }) == "pong!"; }));

        // Addresses: the adopted side learned them from its socket.
        char ip[64];
        unsigned short p = 0, client_port = 0;
        // No local address was set, so this is the one the kernel chose at connect. The peer must
        // see the same port as its remote one, which proves that both objects are the two ends of
        // one connection.
        ASSERT_EQ(net_tcp_client_get_local(client.c, ip, &client_port), 1);
        EXPECT_STREQ(ip, v6 ? "::1" : "127.0.0.1");
        ASSERT_EQ(net_tcp_client_get_remote(peer->c, ip, &p), 1);
        EXPECT_STREQ(ip, v6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(p, client_port);
        ASSERT_EQ(net_tcp_server_get_local(server->s, ip, &p), 1);
        EXPECT_STREQ(ip, v6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(p, port);

        // The disconnect callback runs inside the close, so the count is read without waiting. The
        // peer learns of it from the network, which takes a turn of the dispatcher.
        EXPECT_EQ(net_tcp_client_close(client.c), 1);
        EXPECT_EQ(locked([&] { return client.disconnects; }), 1) << "close calls back at once";
        ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->disconnects; }) == 1; }))
            << "the peer sees the close";
        EXPECT_EQ(net_tcp_client_close(client.c), 1) << "closing twice does nothing";
        EXPECT_EQ(locked([&] { return client.disconnects; }), 1);
    }
    // The streamed text is evaluated only when the check fails, and then there is a first report
    // to show; with an empty list the index is never used.
    EXPECT_TRUE(log.reports().empty()) << log.reports()[0];
}

// Small buffers and a peer that does not read: a send larger than the buffers returns the
// count it took, and a write event follows once the peer reads, whether the caller last
// saw a would-block (0) or only the partial count.
TEST_F(Tcp, APartialSendReturnsTheCountAndAWriteEventFollows) {
    int raw = -1;
    int small = 4096;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    ::setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(peer->c->connectfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The event that follows the connecting must be out of the way first, or it would later be
    // taken for the one that a full socket owes.
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->writes; }) == 1; }))
        << "one write event once connected";
    // 1 << 20 is 1048576 bytes, far more than the two shrunken buffers hold together, so one send
    // cannot take it all.
    const std::string big(1 << 20, 'b');
    auto send_big = [&] { return net_tcp_client_send(peer->c, big.data(), static_cast<int>(big.size())); };

    int first = send_big();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size())) << "the socket took part of it";
    // Adds up what each send reported. The peer later reads exactly this many bytes, so a wrong
    // count would show as a short read or leave the buffers partly full.
    long accepted = first;
    // Fill until a send takes nothing even after a pause: both buffers are full.
    bool full = false;
    // A 0 straight after another send is not enough, since the kernel may still be moving bytes
    // into the peer's buffer. Only a 0 on the first send after the pause counts: if round 0 takes
    // 3000 bytes and then 0, it does not end the loop, but a 0 at the start of round 1 does. A
    // negative result leaves the inner loop and fails the assertion.
    for (int round = 0; round < 100 && !full; ++round) {
        sdk_os_sleep(20);
        int n = send_big();
        full = n == 0;
        for (int i = 0; i < 1000 && n > 0; ++i) {
            accepted += n;
            n = send_big();
        }
        ASSERT_GE(n, 0);
    }
    ASSERT_TRUE(full);
    // The first pause lets an event already on its way arrive before the count is noted; the
    // second gives a wrong one time to show itself.
    sdk_os_sleep(30);
    const int before = locked([&] { return peer->writes; });
    sdk_os_sleep(30);
    EXPECT_EQ(locked([&] { return peer->writes; }), before) << "no write event while full";

    ASSERT_EQ(raw_read(raw, static_cast<std::size_t>(accepted)).size(), static_cast<std::size_t>(accepted));
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->writes; }) > before; }))
        << "the would-block send armed the write event";

    // In the first half the last send had returned 0. Here a single send takes part of the data
    // and no further send follows, so the event can only be owed to the partial count.
    const int again = locked([&] { return peer->writes; });
    int part = send_big();
    ASSERT_GT(part, 0);
    ASSERT_LT(part, static_cast<int>(big.size()));
    ASSERT_EQ(raw_read(raw, static_cast<std::size_t>(part)).size(), static_cast<std::size_t>(part));
    EXPECT_TRUE(wait_until([&] { return locked([&] { return peer->writes; }) > again; }))
        << "a partial count alone arms it too";
    ::close(raw);
}

// Everything the peer sent before closing reaches the read callback before the disconnect
// callback, even when the callback reads a few bytes per event.
TEST_F(Tcp, PeerCloseWithDataPendingLosesNothing) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    // Set under the main lock and before any data is sent, so the first read event already finds
    // the small reads in force.
    locked([&] {
        peer->chunk = 7;
        peer->one_read = true;
        return 0;
    });
    // The text is 10 * 2 + 90 * 3 + 400 * 4 = 1890 bytes, which is 270 reads of 7 bytes. The peer
    // has closed long before the last of them, so the library must keep raising read events after
    // it has seen the close.
    std::string text;
    for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",";
    ASSERT_EQ(::send(raw, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(raw);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->disconnects; }) == 1; }));
    EXPECT_EQ(locked([&] { return peer->got; }), text);
    // The full text alone would not prove the order. The amount noted at the moment of the
    // disconnect shows that nothing was delivered after it.
    EXPECT_EQ(locked([&] { return peer->got_at_disconnect; }), static_cast<long>(text.size()));
    EXPECT_EQ(net_tcp_client_get_status(peer->c), NET_TCP_CLIENT_CLOSED);
    EXPECT_TRUE(log.reports().empty());
}

// The callback asks for the drop as soon as it has read the data, so the drop is the path
// taken whether or not the peer's close arrives in the same wake-up.
TEST_F(Tcp, AReadCallbackReturningMinusOneDropsTheConnection) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    // Set before the peer sends, so the very first data triggers the drop.
    locked([&] { return peer->drop_on_data = true; });
    ASSERT_EQ(::send(raw, "bye", 3, 0), 3);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->disconnects; }) == 1; }));
    // The report follows the disconnect callback on the dispatcher, so it is waited for.
    EXPECT_TRUE(wait_until([&] { return log.count("dispath_client:disconnect") == 1; }));
    EXPECT_EQ(log.count("func:dispath_client, line:"), 1) << "named for the function that drops";
    EXPECT_EQ(locked([&] { return peer->got; }), "bye");
    // Blocks until the library's side ends; the raw socket is still open here, so the end cannot
    // come from the test's own close.
    EXPECT_EQ(raw_read(raw, 1), "") << "the library closed its side";
    ::close(raw);
}

// With no read callback the library has to read the data itself. Left in the socket, it would
// stand before the peer's close and the disconnect would not be reached.
TEST_F(Tcp, AClientWithoutReadCallbackDiscardsAndIsDroppedOnClose) {
    Probe client(false);
    net_tcp_client_set_remote(client.c, "127.0.0.1", port);
    ASSERT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 1);
    ASSERT_TRUE(wait_until([&] { return server->count() == 1; }));
    Probe* peer = locked([&] { return server->accepted.back().get(); });
    std::string data(100000, 'd');
    int sent = 0;
    // wait_until serves as the retry loop: a send may take part of the data or, with full buffers,
    // nothing, and each try goes on from the bytes already taken.
    ASSERT_TRUE(wait_until([&] {
        int n = net_tcp_client_send(peer->c, data.data() + sent, static_cast<int>(data.size()) - sent);
        if (n > 0) sent += n;
        return sent == static_cast<int>(data.size());
    }));
    net_tcp_client_close(peer->c);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return client.disconnects; }) == 1; }));
    EXPECT_EQ(net_tcp_client_get_status(client.c), NET_TCP_CLIENT_CLOSED);
}

// A reset is logged, then reaches the owner as a read event whose read reports -1.
TEST_F(Tcp, APeerResetIsLoggedAndReachesTheOwnerAsAFailedRead) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    linger hard{1, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(raw);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->eof; }); }));
    // 104 is ECONNRESET on Linux.
    EXPECT_EQ(log.count("socket err: 104"), 1);
    // Because the callback did not answer -1, the library leaves the client to its owner: sends
    // fail, but the disconnect callback comes only with the owner's own close below.
    EXPECT_EQ(locked([&] { return peer->disconnects; }), 0) << "the callback returned 0";
    EXPECT_EQ(net_tcp_client_send(peer->c, "x", 1), -1);
    EXPECT_EQ(net_tcp_client_close(peer->c), 1);
    EXPECT_EQ(locked([&] { return peer->disconnects; }), 1);
}

// A failed connect calls nothing (a caller reconnecting from a callback would spin against
// the refused port) but closes the client and releases its socket, so that polling the
// status finds out and a new open can follow.
TEST_F(Tcp, AFailedConnectIsLoggedAndClosesTheClientWithoutCallbacks) {
    Probe client;
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    // Taken after the client and the closed port exist, so that whatever they hold belongs to the
    // baseline.
    int fds = count_fds();
    net_tcp_client_set_remote(client.c, "127.0.0.1", closed.port());
    ASSERT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 1);
    ASSERT_TRUE(wait_until([&] { return net_tcp_client_get_status(client.c) == NET_TCP_CLIENT_CLOSED; }));
    // 111 is ECONNREFUSED on Linux. The failure is an ordinary log line and must not appear among
    // the reports, which the next check expects to be empty.
    EXPECT_EQ(log.count("socket err: 111"), 1);
    EXPECT_TRUE(log.reports().empty());
    EXPECT_EQ(locked([&] { return client.connects + client.disconnects; }), 0);
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "the socket is released";
    EXPECT_EQ(net_tcp_client_send(client.c, "x", 1), -1) << "closed";
    // The same object is used again: a failed connect must leave it as a closed client, which
    // accepts a new address and a new open.
    net_tcp_client_set_remote(client.c, "127.0.0.1", port);
    ASSERT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 1) << "a new open follows";
    ASSERT_TRUE(wait_until([&] { return locked([&] { return client.connects; }) == 1; }));
    EXPECT_EQ(net_tcp_client_close(client.c), 1);
    EXPECT_EQ(locked([&] { return client.disconnects; }), 1);
}

TEST_F(Tcp, ReceivePauseAndResume) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    // A length of 0 stops the reading before anything is sent, so the bytes wait in the kernel and
    // no read event may come.
    ASSERT_EQ(net_tcp_client_set_rcvbuf_len(peer->c, 0), 1);
    ASSERT_EQ(::send(raw, "paused", 6, 0), 6);
    sdk_os_sleep(30);
    EXPECT_EQ(locked([&] { return peer->read_events; }), 0);
    // The bytes arrived during the pause and nothing new follows, so resuming must itself lead to
    // a read event. The single "+" afterwards shows that later data raises events again.
    ASSERT_EQ(net_tcp_client_set_rcvbuf_len(peer->c, 65536), 1);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->got; }) == "paused"; }));
    ASSERT_EQ(::send(raw, "+", 1, 0), 1);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->got; }) == "paused+"; }));
    ::close(raw);
}

TEST_F(Tcp, ReadAndSendResults) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    char buf[16];
    // From here to the unlock the checks are EXPECT and not ASSERT: a fatal one would return with
    // the main lock held, and the dispatcher could not go on.
    sdk_main_lock();  // keep the dispatcher's read callback out of the way
    EXPECT_EQ(net_tcp_client_read(peer->c, buf, sizeof buf), 0) << "nothing available";
    EXPECT_EQ(net_tcp_client_read(peer->c, buf, 0), -1) << "no room: the receive says 0";
    EXPECT_EQ(net_tcp_client_read(peer->c, buf, -1), -1);
    EXPECT_EQ(net_tcp_client_send(peer->c, buf, -1), -1);
    EXPECT_EQ(net_tcp_client_send(peer->c, buf, 0), 0);
    ::shutdown(raw, SHUT_WR);
    int r = 0;
    // The peer's close takes a moment to arrive, and until then the read answers 0 for nothing
    // available. The loop ends at the first other result, which must be -1.
    EXPECT_TRUE(wait_until([&] { return (r = net_tcp_client_read(peer->c, buf, sizeof buf)) != 0; }));
    EXPECT_EQ(r, -1) << "the peer closed";
    sdk_main_unlock();
    ::close(raw);
}

TEST_F(Tcp, AdoptingIntoAClientThatHoldsASocketFails) {
    int raw = -1;
    Probe* peer = accept_raw(raw);
    ASSERT_NE(peer, nullptr);
    int spare = ::socket(AF_INET, SOCK_STREAM, 0);
    // A client that holds a socket refuses a second one, whether handed in or to be created, and
    // refuses new addresses too. None of these calls may disturb the connection it has.
    EXPECT_EQ(net_tcp_client_open(peer->c, spare), 0);
    EXPECT_EQ(net_tcp_client_open(peer->c, NBX_INVALID_SOCKET), 0);
    EXPECT_EQ(net_tcp_client_set_remote(peer->c, "127.0.0.2", 1), 0) << "addresses wait for a close";
    EXPECT_EQ(net_tcp_client_set_local(peer->c, "127.0.0.2", 1), 0);
    EXPECT_EQ(net_tcp_client_get_status(peer->c), NET_TCP_CLIENT_CONNECTED);
    EXPECT_TRUE(fd_open(spare)) << "the refused socket stays the caller's";
    ::close(spare);
    ::close(raw);
}

// A port that the any address of the family could bind a moment ago. One free on 127.0.0.1
// may be taken on the IPv6 side (a connection to ::1 in TIME_WAIT holds its port there).
unsigned short free_any_port(bool v6) {
    // Both addresses are zeroed apart from the family, so the bind asks for the any address and a
    // port of the kernel's choice. The socket never connects, so closing it leaves no TIME_WAIT
    // behind to block the port.
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    if (v6)
        ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
    else
        ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    const unsigned short port = local_port(fd);
    ::close(fd);
    return port;
}

TEST_F(Tcp, ALocalPortAloneBindsTheAnyAddress) {
    for (int v6 : {0, 1}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Probe client;
        // Asked for in the family that the client will use, since a port can be free in one family
        // and taken in the other.
        unsigned short local = free_any_port(v6);
        ASSERT_NE(local, 0);
        net_tcp_client_set_ip_ver(client.c, static_cast<char>(v6));
        ASSERT_EQ(net_tcp_client_set_local(client.c, "", local), 1);
        ASSERT_EQ(net_tcp_client_set_remote(client.c, v6 ? "::1" : "127.0.0.1", port), 1);
        ASSERT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 1);
        ASSERT_TRUE(wait_until([&] { return locked([&] { return client.connects; }) == 1; }));
        char ip[64];
        unsigned short p = 0;
        net_tcp_client_get_local(client.c, ip, &p);
        EXPECT_EQ(p, local);
    }
}

TEST_F(Tcp, AFailedLocalBindReleasesItsSocket) {
    const int fds = count_fds();
    Probe client;
    ASSERT_EQ(net_tcp_client_set_local(client.c, "127.0.0.1", port), 1) << "the server's port";
    net_tcp_client_set_remote(client.c, "127.0.0.1", port);
    // Unlike a refused connect, a failed bind is known during the open itself. The open returns 0,
    // and the status, the error and the descriptor count are right at once, so nothing here waits.
    EXPECT_EQ(net_tcp_client_open(client.c, NBX_INVALID_SOCKET), 0);
    EXPECT_TRUE(log.has("[net_tcp_client_open] BIND LOCAL ipv4 FAILED!"));
    EXPECT_EQ(net_tcp_client_get_status(client.c), NET_TCP_CLIENT_CLOSED);
    EXPECT_EQ(net_tcp_client_get_error(client.c), EADDRINUSE) << "why the open failed";
    EXPECT_EQ(count_fds(), fds);
}

TEST_F(Tcp, ARefusedConnectionIsClosed) {
    // An accept callback that returns 0 refuses the connection, and the library then closes the
    // socket. The raw connect still succeeds, because the kernel completes the handshake before
    // the callback is asked.
    locked([&] { return server->accept_result = 0; });
    int raw = raw_connect(port);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(wait_until([&] { return log.has("!accept_ret"); }));
    EXPECT_EQ(raw_read(raw, 1), "") << "the server closed it";
    ::close(raw);
}

TEST_F(Tcp, DestroyingAConnectedClientCallsDisconnect) {
    auto client = std::make_unique<Probe>();
    net_tcp_client_set_remote(client->c, "127.0.0.1", port);
    ASSERT_EQ(net_tcp_client_open(client->c, NBX_INVALID_SOCKET), 1);
    ASSERT_TRUE(wait_until([&] { return server->count() == 1; }));
    Probe* peer = locked([&] { return server->accepted.back().get(); });
    int* disconnects = &client->disconnects;
    net_tcp_client_destroy(client->c);
    // Read without waiting, because the callback runs inside the destroy. The counter belongs to
    // the Probe, which is still alive, and not to the destroyed client.
    EXPECT_EQ(*disconnects, 1);
    // The Probe destroys its client when it goes; a fresh one takes the place of the pointer that
    // is no longer valid.
    client->c = net_tcp_client_create();  // for the Probe's own destroy
    ASSERT_TRUE(wait_until([&] { return locked([&] { return peer->disconnects; }) == 1; }));
}

TEST_F(Tcp, ServerCloseReopenAndDoubleOpen) {
    // Emptied first, so that the counts below belong to the refused second open alone.
    log.clear();
    EXPECT_EQ(net_tcp_server_open(server->s), 0) << "already open";
    EXPECT_EQ(log.count("net_tcp_server_open:ipv4_tcp_server_open fail!"), 1);
    EXPECT_EQ(log.count("inner_ipv6_tcp_server_open fail"), 1);
    EXPECT_EQ(log.count("ipv4_tcp_server_open && ipv6_tcp_server_open fail!"), 1);
    // Noted before the close, because the lookups afterwards need the old descriptors. Finding
    // both here also shows that the refused open did not push the running listeners out of the
    // list.
    int v4 = server->s->listenfd, v6 = server->s->listenfd6;
    EXPECT_EQ(net::os_find_server(v4), server->s);
    EXPECT_EQ(net::os_find_server(v6), server->s);

    EXPECT_EQ(net_tcp_server_close(server->s), 1);
    EXPECT_EQ(net_tcp_server_get_status(server->s), 0);
    EXPECT_EQ(net::os_find_server(v4), nullptr);
    EXPECT_EQ(net_tcp_server_close(server->s), 1) << "closing a closed server";
    // The two families keep separate states: the get_status call answers for IPv4, and status6
    // holds the one for IPv6. Both must be up again after the reopen.
    ASSERT_EQ(net_tcp_server_open(server->s), 1);
    EXPECT_EQ(net_tcp_server_get_status(server->s), 1);
    EXPECT_EQ(server->s->status6, 1);
    port = server->port();  // given port 0, it takes a new one when it opens again
    int raw6 = -1;
    ASSERT_NE(accept_raw(raw6, true), nullptr) << "both listeners are back";
    ::close(raw6);
}

// Before start-up nothing could accept: open refuses and says why, with no socket left.
TEST(TcpServer, OpenBeforeStartUpIsRefused) {
    LogCapture log;
    net_tcp_server* s = net_tcp_server_create();
    // A free port, so that the open cannot fail for any reason other than the missing start-up.
    net_tcp_server_set_local(s, "127.0.0.1", free_port(SOCK_STREAM));
    int fds = count_fds();
    EXPECT_EQ(net_tcp_server_open(s), 0);
    EXPECT_EQ(net_tcp_server_get_status(s), 0);
    EXPECT_EQ(count_fds(), fds);
    // Fatal if it fails, since the next line reads the first report.
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_NE(log.reports()[0].find("not started"), std::string::npos) << log.reports()[0];
    net_tcp_server_destroy(s);
}

TEST(TcpServer, Ipv4PortTakenButIpv6Free) {
    LogCapture log;
    Runtime rt(5);
    ASSERT_TRUE(rt.ok());
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback4(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 4), 0);
    const unsigned short port = local_port(taken);
    {
        Server server(port);
        net_tcp_server_set_local(server.s, "0.0.0.0", port);
        // One family is enough for the open to return 1. A caller that needs IPv4 must therefore
        // look at the status, which is 0 here while status6 is 1. The 98 in the log line is
        // EADDRINUSE on Linux.
        ASSERT_EQ(net_tcp_server_open(server.s), 1);
        EXPECT_TRUE(log.has("inner_ipv4_tcp_server_open:bind fail, ip = 0.0.0.0, port = " +
                            std::to_string(port) + ", LastError=98!"));
        EXPECT_EQ(net_tcp_server_get_status(server.s), 0);
        EXPECT_EQ(server.s->status6, 1);
        int raw = raw_connect(port, true);
        ASSERT_GE(raw, 0);
        ASSERT_TRUE(wait_until([&] { return server.count() == 1; }));
        EXPECT_EQ(net_tcp_server_get_ip_ver(server.s), 1);
        // Noted before the close, so that the lookup afterwards asks for the descriptor that was
        // in the list.
        int v6 = server.s->listenfd6;
        EXPECT_EQ(net_tcp_server_close(server.s), 1);
        EXPECT_EQ(net::os_find_server(v6), nullptr) << "left the list";
        ::close(raw);
    }
    ::close(taken);
}

TEST(TcpServer, AcceptWaitsForATickWithoutSelectMode) {
    TempCwd cwd;
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    // With the ticks stopped, the one posted by hand below is the only thing that can make the
    // server look for connections.
    net::poller_tick_stop();
    Server server(0);
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short port = server.port();
    // The kernel completes the connect and queues it on the listener, so it succeeds although
    // nobody has accepted it yet.
    int raw = raw_connect(port);
    sdk_os_sleep(30);
    EXPECT_EQ(server.count(), 0);
    net::os_post({net::MsgKind::tick, 0, 0});
    EXPECT_TRUE(wait_until([&] { return server.count() == 1; }));
    ::close(raw);
}

TEST(TcpServer, AcceptsOnTheEventInSelectMode) {
    TempCwd cwd;
    // Written before the runtime starts: the file's presence in the working directory is what
    // differs from the test above, where the same connect waits for a tick.
    write_file("select_config.json", "{}");
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    net::poller_tick_stop();
    Server server(0);
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short port = server.port();
    for (int v6 : {0, 1}) {
        int raw = raw_connect(port, v6);
        // Counts up over both rounds: 1 after the IPv4 connection, 2 after the IPv6 one.
        EXPECT_TRUE(wait_until([&] { return server.count() == 1 + v6; })) << "no tick is needed";
        EXPECT_EQ(net_tcp_server_get_ip_ver(server.s), v6);
        ::close(raw);
    }
}

// An accept callback may close or destroy servers, its own included, while the tick's
// polling walks the server list or while an accept event is handled. "first" is opened
// last, so the walk visits it first and "second" next; first's callback acts once.
enum class Act { none, close, destroy };
// self is what first's callback does to its own server, other what it does to second. The expected
// accepts are compared in the polling cases; the event cases leave them at 0 and expect one accept
// by first.
struct WalkCase {
    const char* name;
    bool select;
    Act self, other;
    int first_accepts, second_accepts;  // polling only
};
// Handed to both callbacks as their user data. A server pointer becomes null when that server is
// destroyed, which tells the end of the test what is left to destroy.
struct WalkWorld {
    net_tcp_server* first = nullptr;
    net_tcp_server* second = nullptr;
    const WalkCase* k = nullptr;
    int first_accepts = 0, second_accepts = 0;
    bool acted = false;
};

// Takes the pointer by reference, so that a destroy also clears the caller's copy.
void act_on(net_tcp_server*& server, Act act) {
    if (act == Act::close) net_tcp_server_close(server);
    if (act == Act::destroy) {
        net_tcp_server_destroy(server);
        server = nullptr;
    }
}

int walk_first_accept(net_tcp_server*, int fd, void* p) {
    auto* w = static_cast<WalkWorld*>(p);
    ++w->first_accepts;
    ::close(fd);
    // Acts on the first accept alone, so a later connection is merely counted. The other server
    // goes first and the callback's own last, after which the callback does not touch either
    // server again and returns to a library whose server may be gone.
    if (!w->acted) {
        w->acted = true;
        act_on(w->second, w->k->other);
        act_on(w->first, w->k->self);
    }
    return 1;
}

int walk_second_accept(net_tcp_server*, int fd, void* p) {
    ++static_cast<WalkWorld*>(p)->second_accepts;
    ::close(fd);
    return 1;
}

class AcceptWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(AcceptWalk, CallbacksMayCloseAndDestroyServers) {
    const WalkCase& k = GetParam();
    TempCwd cwd;
    if (k.select) write_file("select_config.json", "{}");
    LogCapture log;
    // Taken before the runtime starts and compared after it has ended, so the runtime's own
    // descriptors must be back as well.
    const int fds = count_fds();
    {
        Runtime rt(5);
        ASSERT_TRUE(rt.ok());
        net::poller_tick_stop();  // ticks come only when the test posts them
        WalkWorld w;
        w.k = &k;
        w.second = net_tcp_server_create();
        net_tcp_server_set_local(w.second, "127.0.0.1", 0);
        net_tcp_server_bind_accept(w.second, walk_second_accept, &w);
        w.first = net_tcp_server_create();
        net_tcp_server_set_local(w.first, "127.0.0.1", 0);
        net_tcp_server_bind_accept(w.first, walk_first_accept, &w);
        // The order of these two opens decides the walk. The other way round, second would accept
        // its connection before first's callback could close it, and PollCloseNext would count 1
        // where it expects 0.
        ASSERT_EQ(net_tcp_server_open(w.second), 1);
        ASSERT_EQ(net_tcp_server_open(w.first), 1);
        auto listening_port = [](net_tcp_server* s) {
            char ip[64] = "";
            unsigned short p = 0;
            net_tcp_server_get_local(s, ip, &p);
            return p;
        };
        const unsigned short p1 = listening_port(w.first), p2 = listening_port(w.second);
        ASSERT_NE(p1, 0);
        ASSERT_NE(p2, 0);

        // Polling finds everything queued at once; events accept one by one, and the first
        // accept already closes the server.
        std::vector<int> raws = {raw_connect(p1)};
        // Two connections wait on first and one on second before the single tick is posted, so
        // that one walk meets them all. The second one on first shows whether the walk goes on
        // with a server that has just closed itself.
        if (!k.select) raws.insert(raws.end(), {raw_connect(p1), raw_connect(p2)});
        for (int fd : raws) ASSERT_GE(fd, 0);
        if (!k.select) net::os_post({net::MsgKind::tick, 0, 0});
        ASSERT_TRUE(wait_until([&] { return locked([&] { return w.acted; }); }));
        // Two more ticks walk the list again after the callback has changed it, so an entry left
        // for a destroyed server would be met. They also let the accepts finish before the
        // counters are compared.
        TickCounter ticks;
        ASSERT_TRUE(ticks.post_ticks(2)) << "the dispatcher goes on";
        locked([&] {
            if (k.select) {
                EXPECT_EQ(w.first_accepts, 1);
            } else {
                EXPECT_EQ(w.first_accepts, k.first_accepts);
                EXPECT_EQ(w.second_accepts, k.second_accepts);
            }
            EXPECT_EQ(w.first == nullptr, k.self == Act::destroy);
            EXPECT_EQ(w.second == nullptr, k.other == Act::destroy);
            return 0;
        });
        // Asked of this process's sockets: a port freed a moment ago may already be another
        // process's listener, which a connect would reach.
        if (k.self != Act::none) {
            EXPECT_TRUE(own_listeners(p1).empty()) << "the server closed itself";
        }
        if (k.other != Act::none) {
            EXPECT_TRUE(own_listeners(p2).empty()) << "the other server is closed";
        }
        for (int fd : raws) ::close(fd);
        // Those destroyed by the callback are null by now; one that was merely closed still has to
        // be destroyed here.
        if (w.first) net_tcp_server_destroy(w.first);
        if (w.second) net_tcp_server_destroy(w.second);
    }
    EXPECT_EQ(count_fds(), fds) << "every socket was released";
}

// In PollCloseSelf first accepts one connection and closes, its second stays unaccepted, and the
// walk still reaches second: 1 and 1. In PollCloseNext first stays open and takes both of its
// connections while second is closed before its turn: 2 and 0. In PollDestroyBoth the first accept
// ends everything: 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Tcp, AcceptWalk,
    ::testing::Values(WalkCase{"PollCloseSelf", false, Act::close, Act::none, 1, 1},
                      WalkCase{"PollDestroySelf", false, Act::destroy, Act::none, 1, 1},
                      WalkCase{"PollCloseNext", false, Act::none, Act::close, 2, 0},
                      WalkCase{"PollDestroyNext", false, Act::none, Act::destroy, 2, 0},
                      WalkCase{"PollDestroyBoth", false, Act::destroy, Act::destroy, 1, 0},
                      WalkCase{"EventCloseSelf", true, Act::close, Act::none, 0, 0},
                      WalkCase{"EventDestroyBoth", true, Act::destroy, Act::destroy, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpAddresses, SetAddressRefusalsAndLengths) {
    LogCapture log;
    net_tcp_client* c = net_tcp_client_create();
    // The longest texts that parse: 15 characters for IPv4, 45 for IPv6 (every longer one
    // is refused by its parse or its length).
    const std::string ip15 = "111.111.111.111", ip16(16, '1'), ip64(64, 'a');
    // Six groups of four digits with their colons make 30 characters, and the dotted part adds 15.
    const std::string ip45 = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
    struct Case {
        char ver;
        bool remote;
        const std::string* text;
        int expect;
        const char* message;
    } cases[] = {
        {0, true, &ip15, 1, nullptr},
        {0, true, &ip16, 0, "net_tcp_client_set_remote ipv4!"},
        {0, false, &ip16, 0, "net_tcp_client_set_local ipv4!"},
        {1, true, &ip45, 1, nullptr},
        {1, true, &ip64, 0, "net_tcp_client_set_remote ipv6!"},
        {1, false, &ip64, 0, "net_tcp_client_set_local ipv6!"},
        {1, false, &ip45, 1, nullptr},
    };
    for (auto& k : cases) {
        // Set for each row, since the same call checks its text by the rules of the current
        // version.
        net_tcp_client_set_ip_ver(c, k.ver);
        int r = k.remote ? net_tcp_client_set_remote(c, k.text->c_str(), 80)
                         : net_tcp_client_set_local(c, k.text->c_str(), 81);
        EXPECT_EQ(r, k.expect) << k.text->size() << " " << int(k.ver);
        if (k.message) {
            EXPECT_TRUE(log.has(k.message)) << k.message;
        }
    }
    // get_remote copies the field whole: 16 bytes for IPv4, 64 for IPv6.
    char out[80];
    unsigned short port = 0;
    // Filled with a marker, so that a byte the copy did not reach can be recognised. Index 16 is
    // the first one past the IPv4 field and index 64 the first past the IPv6 field. A caller's
    // buffer has to hold the whole field, however short the address is.
    std::memset(out, 'X', sizeof out);
    net_tcp_client_set_ip_ver(c, 0);
    net_tcp_client_set_remote(c, "1.2.3.4", 80);
    ASSERT_EQ(net_tcp_client_get_remote(c, out, &port), 1);
    EXPECT_STREQ(out, "1.2.3.4");
    EXPECT_EQ(out[16], 'X');
    EXPECT_EQ(port, 80);
    // No IPv6 address is set again here. The 45 characters come from the table above, so neither
    // the refused text of 64 characters nor the IPv4 address set since then has replaced them.
    net_tcp_client_set_ip_ver(c, 1);
    ASSERT_EQ(net_tcp_client_get_remote(c, out, &port), 1);
    EXPECT_EQ(std::string(out), ip45);
    EXPECT_EQ(out[64], 'X');
    net_tcp_client_destroy(c);

    net_tcp_server* s = net_tcp_server_create();
    char ip[64];
    // A null address is accepted and stands for every IPv4 address.
    EXPECT_EQ(net_tcp_server_set_local(s, nullptr, 8000), 1);
    ASSERT_EQ(net_tcp_server_get_local(s, ip, &port), 1);
    EXPECT_STREQ(ip, "0.0.0.0");
    EXPECT_EQ(port, 8000);
    EXPECT_EQ(net_tcp_server_set_local(s, "255.255.255.255", 1), 0) << "equals the parser's failure";
    EXPECT_EQ(net_tcp_server_set_local(s, "not an address", 1), 0);
    // The text has 17 characters, so it is too long even though its zeros add nothing to the
    // number.
    EXPECT_EQ(net_tcp_server_set_local(s, "127.000000000.0.1", 1), 0) << "does not fit 16 bytes";
    EXPECT_EQ(net_tcp_server_set_local(s, "10.0.0.1", 2), 1);
    EXPECT_EQ(net_tcp_server_set_local_ipv6(s, ip64.c_str(), 3), 0);
    EXPECT_TRUE(log.has("net_tcp_server_set_local_ipv6!"));
    // The server keeps one port for both families: this call sets it to 4, and the IPv4 answer
    // below carries that port in place of the 2 given with 10.0.0.1.
    EXPECT_EQ(net_tcp_server_set_local_ipv6(s, "::1", 4), 1);
    ASSERT_EQ(net_tcp_server_get_local(s, ip, &port), 1);
    EXPECT_STREQ(ip, "10.0.0.1") << "IPv4 until an IPv6 connection is accepted";
    EXPECT_EQ(port, 4);
    net_tcp_server_destroy(s);
}

TEST(TcpAddresses, NullObjectsAreRefused) {
    LogCapture log;
    char buf[64];
    unsigned short port;
    struct Case {
        // The calls run while the table is being filled, in the order of its rows; the loop
        // afterwards only compares. Where 0 is a proper answer, as for a closed server, IPv4 or a
        // send that took nothing, a null object gives -1; the others give 0.
        int result;
        int expect;
    } cases[] = {
        {net_tcp_client_destroy(nullptr), 0},
        {net_tcp_client_set_ip_ver(nullptr, 1), 0},
        {net_tcp_client_set_remote(nullptr, "1.2.3.4", 1), 0},
        {net_tcp_client_get_remote(nullptr, buf, &port), 0},
        {net_tcp_client_get_local(nullptr, buf, &port), 0},
        {net_tcp_client_get_status(nullptr), -1},
        {net_tcp_client_open(nullptr, -1), 0},
        {net_tcp_client_close(nullptr), 0},
        {net_tcp_client_send(nullptr, "x", 1), -1},
        {net_tcp_client_read(nullptr, buf, 1), -1},
        {net_tcp_client_set_udata(nullptr, nullptr), 0},
        {net_tcp_client_bind_write(nullptr, nullptr, nullptr), 0},
        {net_tcp_client_set_rcvbuf_len(nullptr, 0), 0},
        {net_tcp_server_destroy(nullptr), 0},
        {net_tcp_server_set_local(nullptr, "1.2.3.4", 1), 0},
        {net_tcp_server_get_status(nullptr), -1},
        {net_tcp_server_get_ip_ver(nullptr), -1},
        {net_tcp_server_open(nullptr), 0},
        {net_tcp_server_close(nullptr), 0},
    };
    // The streamed index is the row in the table, which is the only thing that tells the failed
    // call apart.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].result, cases[i].expect) << i;
    EXPECT_EQ(net_tcp_client_get_udata(nullptr), nullptr);
    EXPECT_TRUE(log.has("client is null"));
    EXPECT_TRUE(log.has("client == NULL"));
    EXPECT_TRUE(log.has("net_tcp_server_get_ip_version:NULL == server!"));
    EXPECT_TRUE(log.has("net_tcp_server_open:server == NULL!"));
}

}  // namespace

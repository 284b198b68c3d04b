// The notification rules of the poller, seen through the events the dispatcher handles, on
// raw loopback sockets that no server or client owns.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/event.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "support/net_support.h"
#include "support/test_support.h"

using namespace nbx::test;
using namespace nbx::net;

namespace {

// A listener on 127.0.0.1 and helpers to make connected pairs.
struct Tcp {
    int listener = -1;
    unsigned short port = 0;

    // Binding to port 0 lets the kernel pick a free port, and local_port reads it back for
    // connect_blocking to aim at.
    Tcp() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback4(0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 16);
        port = local_port(listener);
    }
    ~Tcp() { ::close(listener); }

    // The kernel finishes the handshake through the listen backlog, so this returns before anyone
    // accepts, and one thread can connect first and accept afterwards. The caller owns the
    // descriptor.
    int connect_blocking() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback4(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }
    // The flag is passed to accept4 because on Linux an accepted socket doesn't inherit the
    // listener's non-blocking mode. The result stays -1 if no connection turns up while wait_until
    // is trying.
    int accept_one() const {
        int fd = -1;
        wait_until([&] { return (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; });
        return fd;
    }
};

// A connected pair that owns both ends. A test that closes one itself must set the field to -1, or
// the destructor would close that number a second time, when it may already belong to another
// socket.
struct Pair {
    int near = -1;  // registered with the poller, non-blocking
    int far = -1;   // the peer, blocking
    explicit Pair(const Tcp& tcp) {
        far = tcp.connect_blocking();
        near = tcp.accept_one();
    }
    ~Pair() {
        if (near >= 0) {
            // Cancel before closing: the kernel may hand the same number to the next socket, which
            // must not meet this one's registration.
            os_async_select(near, 0);
            ::close(near);
        }
        if (far >= 0) ::close(far);
    }
};

void send_text(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
}

// Receives at most n bytes and then tells the poller that a receive took place, which is what lets
// the next FD_READ come. The note is made after a failed receive too, so the -1 of an empty socket
// counts as one.
int recv_some(int fd, std::size_t n) {
    std::vector<char> buf(n);
    ssize_t r = ::recv(fd, buf.data(), n, 0);
    os_note_recv(fd);
    return static_cast<int>(r);
}

// Nothing more arrives for fd during a short quiet period.
void expect_quiet(const EventLog& log, int fd) {
    // Counts events of every kind for fd. One that arrived before this point is already in the
    // count and goes unnoticed here, so the callers also check exact totals.
    std::size_t before = log.of(fd).size();
    sdk_os_sleep(30);
    EXPECT_EQ(log.of(fd).size(), before) << "no repeated notification";
}

// Fixture with a running dispatcher and a listener. Inside this namespace the plain name Poller
// means this class, so the tests further down write nbx::net::Poller for the real one.
class Poller : public ::testing::Test {
protected:
    // The recorders outlive the runtime, whose dispatcher writes to them until cleanup.
    LogCapture capture;  // the events reach no owner and are reported; keep them off stderr
    EventLog log;
    Runtime rt{1000};
    Tcp tcp;
};

TEST_F(Poller, ReadFiresOnceAndAgainOnlyAfterAReceive) {
    ASSERT_TRUE(rt.ok());
    Pair p(tcp);
    os_async_select(p.near, kClientMask);
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 1)) << "connected: one write notification";

    send_text(p.far, "hello");
    ASSERT_TRUE(log.wait_count(p.near, FD_READ, 1));
    // The second text arrives with no receive since the first notification, so it must not cause
    // another.
    send_text(p.far, "more");
    expect_quiet(log, p.near);
    EXPECT_EQ(log.count(p.near, FD_READ), 1);

    // 5 + 4 = 9 bytes are waiting. Taking 3 leaves 6, and that remainder alone must bring the
    // second FD_READ, with nothing new sent.
    EXPECT_EQ(recv_some(p.near, 3), 3);
    ASSERT_TRUE(log.wait_count(p.near, FD_READ, 2)) << "data is left after the receive";
    EXPECT_EQ(recv_some(p.near, 100), 6);
    // This receive finds the socket empty. It is noted like the others, yet must bring no event
    // until new data comes.
    EXPECT_EQ(recv_some(p.near, 100), -1) << "would block";
    expect_quiet(log, p.near);
    EXPECT_EQ(log.count(p.near, FD_READ), 2);

    send_text(p.far, "x");
    ASSERT_TRUE(log.wait_count(p.near, FD_READ, 3)) << "new data after the socket was drained";
    EXPECT_EQ(log.count(p.near, FD_WRITE), 1);
    EXPECT_EQ(log.count(p.near, FD_CLOSE), 0);
}

TEST_F(Poller, WriteComesBackOnlyAfterASendWouldBlock) {
    ASSERT_TRUE(rt.ok());
    Pair p(tcp);
    // Small buffers on both ends let the loop below fill the connection after little data.
    int small = 4096;
    ::setsockopt(p.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    os_async_select(p.near, kClientMask);
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 1));
    expect_quiet(log, p.near);

    std::vector<char> chunk(65536, 'a');
    long sent = 0;
    // The bound only stops a runaway loop; the normal way out is the would-block branch. A
    // non-blocking send may take just part of the chunk, so sent adds up what was really accepted.
    for (int i = 0; i < 1000; ++i) {
        ssize_t n = ::send(p.near, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            // The poller learns of a full socket only from this note; it makes the next FD_WRITE
            // due once there is room.
            os_note_send_blocked(p.near);
            break;
        }
        sent += n;
    }
    expect_quiet(log, p.near);
    EXPECT_EQ(log.count(p.near, FD_WRITE), 1) << "still full";

    std::vector<char> sink(1 << 20);
    // The far end blocks, so the loop must stop at exactly the number of bytes sent; one receive
    // more would hang.
    for (long got = 0; got < sent;) {
        ssize_t n = ::recv(p.far, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 2));
    expect_quiet(log, p.near);
    EXPECT_EQ(log.count(p.near, FD_WRITE), 2);
}

TEST_F(Poller, PeerCloseComesAfterTheDataItSent) {
    ASSERT_TRUE(rt.ok());
    Pair p(tcp);
    os_async_select(p.near, kClientMask);
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 1));
    send_text(p.far, "last words");
    ::close(p.far);
    p.far = -1;
    ASSERT_TRUE(log.wait_count(p.near, FD_READ, 1));
    expect_quiet(log, p.near);
    EXPECT_EQ(log.count(p.near, FD_CLOSE), 0) << "unread data holds the close back";

    // "last words" is 10 bytes: 4 are taken here and the remaining 6 bring a second FD_READ. Only
    // the receive that empties the socket lets the FD_CLOSE through.
    EXPECT_EQ(recv_some(p.near, 4), 4);
    ASSERT_TRUE(log.wait_count(p.near, FD_READ, 2));
    EXPECT_EQ(log.count(p.near, FD_CLOSE), 0);
    EXPECT_EQ(recv_some(p.near, 100), 6);
    ASSERT_TRUE(log.wait_count(p.near, FD_CLOSE, 1));
    expect_quiet(log, p.near);
    auto events = log.of(p.near);
    EXPECT_EQ(events.back().event, FD_CLOSE);
    EXPECT_EQ(events.back().error, 0u) << "a graceful close";
    EXPECT_EQ(log.count(p.near, FD_CLOSE), 1);
}

TEST_F(Poller, AResetIsReportedOnceWithItsError) {
    ASSERT_TRUE(rt.ok());
    Pair p(tcp);
    os_async_select(p.near, kClientMask);
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 1));
    // Linger switched on with a zero timeout makes close send a reset instead of an orderly end,
    // which the near side sees as ECONNRESET.
    linger hard{1, 0};
    ::setsockopt(p.far, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(p.far);
    p.far = -1;
    ASSERT_TRUE(log.wait_count(p.near, FD_CLOSE, 1));
    expect_quiet(log, p.near);
    auto events = log.of(p.near);
    ASSERT_EQ(log.count(p.near, FD_CLOSE), 1);
    EXPECT_EQ(events.back().error, static_cast<unsigned>(ECONNRESET));
    EXPECT_EQ(capture.count("do not happen"), 1) << "an error event of no owner, once";
}

TEST_F(Poller, ConnectCompletesOnceThenTheSocketIsWritable) {
    ASSERT_TRUE(rt.ok());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    os_async_select(fd, kClientMask);
    // Linux polls a stream socket that was never connected as writable and hung up, so a
    // registration made this early must not pass that on as events.
    expect_quiet(log, fd);
    EXPECT_TRUE(log.of(fd).empty()) << "nothing before the connect starts";
    sockaddr_in a = loopback4(tcp.port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The poller is given the outcome of the connect, normally EINPROGRESS here. If the connect
    // succeeds at once, no FD_CONNECT is expected and only the write notification is checked.
    os_note_connect(fd, rc == 0 ? 0 : errno);
    if (rc != 0) {
        ASSERT_TRUE(log.wait_count(fd, FD_CONNECT, 1));
        auto events = log.of(fd);
        EXPECT_EQ(events[0].event, FD_CONNECT);
        EXPECT_EQ(events[0].error, 0u);
    }
    ASSERT_TRUE(log.wait_count(fd, FD_WRITE, 1));
    expect_quiet(log, fd);
    EXPECT_EQ(log.count(fd, FD_WRITE), 1);
    os_async_select(fd, 0);
    ::close(fd);
}

TEST_F(Poller, ARefusedConnectIsOneEventWithItsError) {
    ASSERT_TRUE(rt.ok());
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    os_async_select(fd, kClientMask);
    sockaddr_in a = loopback4(closed.port());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_NE(rc, 0);
    os_note_connect(fd, errno);
    ASSERT_TRUE(log.wait_count(fd, FD_CONNECT, 1));
    expect_quiet(log, fd);
    auto events = log.of(fd);
    // The refusal is the whole story: no FD_WRITE or FD_CLOSE may accompany the failed FD_CONNECT.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, static_cast<unsigned>(ECONNREFUSED));
    os_async_select(fd, 0);
    ::close(fd);
}

TEST_F(Poller, AcceptComesBackAfterEachAccept) {
    ASSERT_TRUE(rt.ok());
    os_async_select(tcp.listener, kListenMask);
    int c1 = tcp.connect_blocking();
    int c2 = tcp.connect_blocking();
    ASSERT_TRUE(log.wait_count(tcp.listener, FD_ACCEPT, 1));
    expect_quiet(log, tcp.listener);
    EXPECT_EQ(log.count(tcp.listener, FD_ACCEPT), 1) << "two pending, one notification";

    // After this accept one connection is still queued, so the note brings a second FD_ACCEPT.
    // After the next accept the queue is empty and the same note brings none.
    int a1 = ::accept(tcp.listener, nullptr, nullptr);
    os_note_accept(tcp.listener, a1 >= 0 ? 0 : errno);
    ASSERT_TRUE(log.wait_count(tcp.listener, FD_ACCEPT, 2));
    int a2 = ::accept(tcp.listener, nullptr, nullptr);
    os_note_accept(tcp.listener, a2 >= 0 ? 0 : errno);
    expect_quiet(log, tcp.listener);
    EXPECT_EQ(log.count(tcp.listener, FD_ACCEPT), 2) << "nothing left to accept";
    EXPECT_GE(a1, 0);
    EXPECT_GE(a2, 0);
    os_async_select(tcp.listener, 0);
    for (int fd : {c1, c2, a1, a2}) ::close(fd);
}

TEST_F(Poller, ADatagramSocketReportsEachArrivalOnce) {
    ASSERT_TRUE(rt.ok());
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback4(0);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a = loopback4(local_port(rx));
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    os_async_select(rx, kUdpMask);
    ASSERT_TRUE(log.wait_count(rx, FD_WRITE, 1));
    // Nothing is received between the rounds, so unlike on a stream socket each new datagram must
    // notify by itself: after round i the total is exactly i.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(::sendto(tx, "d", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
        ASSERT_TRUE(log.wait_count(rx, FD_READ, i));
        expect_quiet(log, rx);
        EXPECT_EQ(log.count(rx, FD_READ), i) << "nobody reads: one per arrival";
    }
    EXPECT_EQ(log.count(rx, FD_WRITE), 1);
    os_async_select(rx, 0);
    ::close(rx);
    ::close(tx);
}

TEST_F(Poller, CancelledSocketsAreSilent) {
    ASSERT_TRUE(rt.ok());
    Pair p(tcp);
    os_async_select(p.near, kClientMask);
    ASSERT_TRUE(log.wait_count(p.near, FD_WRITE, 1));
    os_async_select(p.near, 0);
    // The text and the shutdown would cause a read and a close event on a registered socket. The
    // one event counted below is the FD_WRITE from before the cancel.
    send_text(p.far, "ignored");
    ::shutdown(p.far, SHUT_WR);
    expect_quiet(log, p.near);
    EXPECT_EQ(log.of(p.near).size(), 1u);
}

// A poller on its own, with no runtime: it reports to the sink it was made with, and a
// newer poller takes the registrations while an older one is still finishing.
struct Sink {
    std::vector<SocketEvent> events;
    std::uint64_t ticks = 0;
    // The callbacks get this object's address back as p, so a Sink must stay in place and outlive
    // the poller made with it.
    PollerSink sink() {
        return {this,
                [](void* p, int fd, unsigned ev, unsigned err) {
                    static_cast<Sink*>(p)->events.push_back({fd, ev, err});
                },
                [](void* p, std::uint64_t n) { static_cast<Sink*>(p)->ticks += n; }};
    }
    int count(int fd, unsigned ev) const {
        int n = 0;
        for (auto& e : events) n += e.fd == fd && e.event == ev;
        return n;
    }
};

// Polls on the calling thread until pred holds, within a bound.
bool poll_until(nbx::net::Poller* p, const std::function<bool()>& pred) {
    // The condition is tested before each poll, so one that already holds costs no poll, and once
    // more after the loop so that the last poll's events count.
    for (int i = 0; i < 2000 && !pred(); ++i) poller_poll(p, 10);
    return pred();
}

TEST(PollerAlone, ReportsToItsSinkAndTheNewestSetTakesRegistrations) {
    // Taken before any socket or poller exists, so the final comparison covers them all.
    const int fds = count_fds();
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback4(0);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a = loopback4(local_port(rx));
    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);

    Sink old_sink, new_sink;
    nbx::net::Poller* older = poller_create(old_sink.sink());
    ASSERT_NE(older, nullptr);
    ASSERT_TRUE(os_async_select(rx, kUdpMask));
    ASSERT_TRUE(poll_until(older, [&] { return old_sink.count(rx, FD_WRITE) == 1; }));

    nbx::net::Poller* newer = poller_create(new_sink.sink());
    ASSERT_NE(newer, nullptr);
    poller_destroy(older);  // after the newer one exists: it must stay the current set
    // rx was registered while the older poller was current, so it is registered again. The fresh
    // FD_WRITE in new_sink shows that the newer poller took it.
    ASSERT_TRUE(os_async_select(rx, kUdpMask));
    ASSERT_TRUE(poll_until(newer, [&] { return new_sink.count(rx, FD_WRITE) == 1; }));
    ASSERT_EQ(::sendto(tx, "d", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
    ASSERT_TRUE(poll_until(newer, [&] { return new_sink.count(rx, FD_READ) == 1; }));
    // The single event is the FD_WRITE of the first registration.
    EXPECT_EQ(old_sink.events.size(), 1u) << "nothing more reaches the older sink";

    ASSERT_TRUE(poller_tick_start(newer, 1));
    // Each callback adds the number of expirations it reports, so ticks can jump past 3; hence the
    // comparison is not for equality.
    ASSERT_TRUE(poll_until(newer, [&] { return new_sink.ticks >= 3; }));
    poller_tick_stop(newer);
    poller_poll(newer, 0);  // an expiration read before the stop may still come
    const std::uint64_t ticks = new_sink.ticks;
    poller_poll(newer, 20);
    EXPECT_EQ(new_sink.ticks, ticks) << "no tick after the stop";

    os_async_select(rx, 0);
    poller_destroy(newer);
    ::close(rx);
    ::close(tx);
    EXPECT_EQ(count_fds(), fds) << "each poller's descriptors are released";
}

}  // namespace

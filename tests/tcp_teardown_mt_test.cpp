// How a TCP connection ends: callbacks that close or destroy their own client (the library
// must never touch it again; run under AddressSanitizer), and peers that reset the
// connection (the owner learns it and the descriptor is released).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nebrix/tcp_client.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"

using namespace nbx::test;

namespace {

// Returns a connected descriptor the caller must close, or -1. The kernel completes the handshake
// from the listen backlog, so success does not mean that the server has accepted yet.
int raw_connect4(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback4(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Linger switched on with a zero timeout makes close drop unsent data and send a reset instead of
// the usual orderly end.
void reset_close(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

// ---- Callbacks that close or destroy their own client --------------------------------

enum class Kind {
    // The first three kinds act inside the named callback. The disconnect kinds all act in
    // on_disconnect and differ in what brings that callback about.
    connect,
    read,
    write,
    disconnect_on_peer_close,  // the close event
    disconnect_on_drop,        // a read callback returning -1
    disconnect_on_close_call,  // net_tcp_client_close from the test's thread
    disconnect_on_destroy_call,
};
// What the callback does to its own client before it returns; the last value makes both calls in a
// row.
enum class Act { close, destroy, close_then_destroy };

// Becomes part of a test name, so each string must be distinct and hold only letters, digits or
// underscores.
const char* kind_name(Kind k) {
    switch (k) {
    case Kind::connect: return "Connect";
    case Kind::read: return "Read";
    case Kind::write: return "Write";
    case Kind::disconnect_on_peer_close: return "DisconnectOnPeerClose";
    case Kind::disconnect_on_drop: return "DisconnectOnDrop";
    case Kind::disconnect_on_close_call: return "DisconnectOnCloseCall";
    case Kind::disconnect_on_destroy_call: return "DisconnectOnDestroyCall";
    }
    return "";
}
const char* act_name(Act a) {
    switch (a) {
    case Act::close: return "Close";
    case Act::destroy: return "Destroy";
    case Act::close_then_destroy: return "CloseThenDestroy";
    }
    return "";
}

// One combination to run: where to act, what to do there, and the value the callback then hands
// back to the library.
struct SelfCase {
    Kind kind;
    Act act;
    int ret;
};

// Written on the dispatcher (or the closing thread) under the main lock.
struct Owner {
    // Dangles once gone is set, so gone has to be checked before this is used again.
    net_tcp_client* c = nullptr;
    SelfCase k{};
    int acted = 0;
    bool gone = false;  // the client was destroyed by a callback

    bool is_disconnect_kind() const {
        return k.kind == Kind::disconnect_on_peer_close || k.kind == Kind::disconnect_on_drop ||
               k.kind == Kind::disconnect_on_close_call || k.kind == Kind::disconnect_on_destroy_call;
    }
    // The counters live in Owner, not in the client, so setting gone after the destroy is valid.
    // The client itself must not be used past that call, and k.ret goes back to a library whose
    // client may no longer exist.
    int act(net_tcp_client* c) {
        ++acted;
        if (k.act == Act::close || k.act == Act::close_then_destroy) net_tcp_client_close(c);
        if (k.act == Act::destroy || k.act == Act::close_then_destroy) {
            net_tcp_client_destroy(c);
            gone = true;
        }
        return k.ret;
    }
    static int on_connect(net_tcp_client* c, void* p) {
        auto* o = static_cast<Owner*>(p);
        return o->k.kind == Kind::connect ? o->act(c) : 0;
    }
    static int on_write(net_tcp_client* c, void* p) {
        auto* o = static_cast<Owner*>(p);
        return o->k.kind == Kind::write ? o->act(c) : 0;
    }
    // For Kind::read the client is ended with its byte still unread. The other kinds drain the
    // socket first, and disconnect_on_drop then asks for the connection to be dropped by returning
    // -1.
    static int on_read(net_tcp_client* c, void* p) {
        auto* o = static_cast<Owner*>(p);
        if (o->k.kind == Kind::read) return o->act(c);
        char buf[256];
        while (net_tcp_client_read(c, buf, sizeof buf) > 0) {
        }
        return o->k.kind == Kind::disconnect_on_drop ? -1 : 0;
    }
    // Acts on the first call only: closing or destroying from here may lead back into this
    // callback, and the acted check stops it from recursing. For the connect, read and write kinds
    // it does nothing, so a disconnect caused by their own close is not counted.
    static int on_disconnect(net_tcp_client* c, void* p) {
        auto* o = static_cast<Owner*>(p);
        return o->is_disconnect_kind() && o->acted == 0 ? o->act(c) : 0;
    }
};

class CallbackEndsItsClient : public ::testing::TestWithParam<SelfCase> {};

TEST_P(CallbackEndsItsClient, TheLibraryNeverTouchesItAgain) {
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    RawListener listener;
    // Taken with the runtime and listener already open, so only the client's socket and the
    // accepted peer can raise the count.
    int fds = count_fds();
    Owner owner;
    owner.k = GetParam();
    owner.c = net_tcp_client_create();
    net_tcp_client_bind_connect(owner.c, &Owner::on_connect, &owner);
    net_tcp_client_bind_write(owner.c, &Owner::on_write, &owner);
    net_tcp_client_bind_read(owner.c, &Owner::on_read, &owner);
    net_tcp_client_bind_disconnect(owner.c, &Owner::on_disconnect, &owner);
    net_tcp_client_set_remote(owner.c, "127.0.0.1", listener.port());
    ASSERT_EQ(net_tcp_client_open(owner.c, NBX_INVALID_SOCKET), 1);
    int peer = listener.accept_one();
    ASSERT_GE(peer, 0);

    auto acted = [&] { return locked([&] { return owner.acted; }); };
    switch (owner.k.kind) {
    // Nothing to provoke: connecting alone is expected to bring both of these callbacks.
    case Kind::connect:
    case Kind::write:
        break;
    case Kind::read:
    case Kind::disconnect_on_drop:
        ASSERT_EQ(::send(peer, "x", 1, 0), 1);
        break;
    // Ends only the peer's sending direction. The client sees the end of the stream while the
    // peer's descriptor stays open until the test closes it.
    case Kind::disconnect_on_peer_close:
        ::shutdown(peer, SHUT_WR);
        break;
    case Kind::disconnect_on_close_call:
        // The open may return before the connection is up, and this case is about ending an
        // established one.
        ASSERT_TRUE(wait_until([&] {
            return net_tcp_client_get_status(owner.c) == NET_TCP_CLIENT_CONNECTED;
        }));
        net_tcp_client_close(owner.c);
        break;
    case Kind::disconnect_on_destroy_call:
        ASSERT_TRUE(wait_until([&] {
            return net_tcp_client_get_status(owner.c) == NET_TCP_CLIENT_CONNECTED;
        }));
        // on_disconnect acts in response to this call, so with Act::destroy the client is
        // destroyed again from within its own teardown.
        net_tcp_client_destroy(owner.c);
        // Needed for Act::close, where the callback leaves gone false and the code below would
        // otherwise use the destroyed client.
        owner.gone = true;  // by the test itself
        break;
    }
    ASSERT_TRUE(wait_until([&] { return acted() == 1; }));
    // act runs under the main lock, so once acted reads 1 under that lock, gone has its final
    // value too.
    bool gone = locked([&] { return owner.gone; });
    // A client that was only closed still belongs to the test: its status can be read, and it has
    // to be destroyed here.
    if (!gone) {
        EXPECT_EQ(net_tcp_client_get_status(owner.c), NET_TCP_CLIENT_CLOSED);
        net_tcp_client_destroy(owner.c);
    }
    ::close(peer);
    // Polled rather than checked once, since the descriptor may be released a little after the
    // callback has acted.
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "every descriptor is released";
    EXPECT_EQ(acted(), 1) << "no callback after the client was ended";
}

// Builds the full product: 7 kinds, 3 acts and 3 return values make 63 cases.
std::vector<SelfCase> self_cases() {
    std::vector<SelfCase> out;
    for (Kind k : {Kind::connect, Kind::read, Kind::write, Kind::disconnect_on_peer_close,
                   Kind::disconnect_on_drop, Kind::disconnect_on_close_call,
                   Kind::disconnect_on_destroy_call})
        for (Act a : {Act::close, Act::destroy, Act::close_then_destroy})
            for (int r : {0, -1, 1}) out.push_back({k, a, r});
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, CallbackEndsItsClient, ::testing::ValuesIn(self_cases()),
                         [](const auto& info) {
                             // A minus sign is not allowed in a test name, so it is spelled out:
                             // read, close_then_destroy and -1 give
                             // ReadCloseThenDestroyReturnsMinus1.
                             const SelfCase& k = info.param;
                             return std::string(kind_name(k.kind)) + act_name(k.act) + "Returns" +
                                    (k.ret < 0 ? "Minus" + std::to_string(-k.ret)
                                               : std::to_string(k.ret));
                         });

// ---- Peers that reset the connection --------------------------------------------------

enum class Reset { before_data, after_data, unread_both_sides };
// Which end the library holds, and whether a read callback is bound. Without one, incoming bytes
// are discarded by the library instead of reaching the owner.
enum class Side { accepted_with_read, accepted_without_read, connected_with_read };

struct ResetCase {
    const char* name;
    Reset when;
    Side side;
};

class PeerReset : public ::testing::TestWithParam<ResetCase> {};

// The owner's read (or the library's discard) meets the reset, the connection is dropped
// with its disconnect callback, and the descriptor count returns to where it was.
TEST_P(PeerReset, TheOwnerLearnsItAndTheDescriptorIsReleased) {
    const ResetCase k = GetParam();
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    int fds = count_fds();
    const std::string from_peer = "from the peer";

    std::unique_ptr<Server> server;
    std::unique_ptr<RawListener> listener;
    std::unique_ptr<Probe> connected;
    Probe* lib = nullptr;
    int raw = -1;
    if (k.side == Side::connected_with_read) {
        listener = std::make_unique<RawListener>();
        connected = std::make_unique<Probe>();
        connected->eof_result = -1;
        net_tcp_client_set_remote(connected->c, "127.0.0.1", listener->port());
        ASSERT_EQ(net_tcp_client_open(connected->c, NBX_INVALID_SOCKET), 1);
        raw = listener->accept_one();
        ASSERT_GE(raw, 0);
        lib = connected.get();
        ASSERT_TRUE(wait_until([&] { return locked([&] { return lib->connects; }) == 1; }));
    } else {
        server = std::make_unique<Server>(0);
        server->bind_read = k.side == Side::accepted_with_read;
        server->eof_result = -1;
        ASSERT_EQ(net_tcp_server_open(server->s), 1);
        raw = raw_connect4(server->port());
        ASSERT_GE(raw, 0);
        ASSERT_TRUE(wait_until([&] { return server->count() == 1; }));
        lib = locked([&] { return server->accepted.back().get(); });
    }
    const bool reads = k.side != Side::accepted_without_read;

    switch (k.when) {
    case Reset::before_data:
        break;
    case Reset::after_data:
        ASSERT_EQ(::send(raw, from_peer.data(), from_peer.size(), 0),
                  static_cast<ssize_t>(from_peer.size()));
        if (reads) {
            ASSERT_TRUE(wait_until([&] { return locked([&] { return lib->got; }) == from_peer; }));
        }
        break;
    case Reset::unread_both_sides:
        // The library sends what the peer never reads, so the peer's close is a reset, and
        // the peer's own bytes arrive just before it.
        ASSERT_EQ(net_tcp_client_send(lib->c, "unread", 6), 6);
        ASSERT_EQ(::send(raw, from_peer.data(), from_peer.size(), 0),
                  static_cast<ssize_t>(from_peer.size()));
        break;
    }
    reset_close(raw);
    ASSERT_TRUE(wait_until([&] { return locked([&] { return lib->disconnects; }) == 1; }));
    EXPECT_EQ(net_tcp_client_get_status(lib->c), NET_TCP_CLIENT_CLOSED);
    if (reads && k.when != Reset::before_data) {
        EXPECT_EQ(locked([&] { return lib->got; }), from_peer);
    }
    server.reset();
    connected.reset();
    listener.reset();
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "back to the baseline";
}

// Three moments of reset times three sides give nine cases, and each name must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(
    All, PeerReset,
    ::testing::Values(
        ResetCase{"AcceptedBeforeData", Reset::before_data, Side::accepted_with_read},
        ResetCase{"AcceptedAfterData", Reset::after_data, Side::accepted_with_read},
        ResetCase{"AcceptedUnreadBothSides", Reset::unread_both_sides, Side::accepted_with_read},
        ResetCase{"DiscardingBeforeData", Reset::before_data, Side::accepted_without_read},
        ResetCase{"DiscardingAfterData", Reset::after_data, Side::accepted_without_read},
        ResetCase{"DiscardingUnreadBothSides", Reset::unread_both_sides, Side::accepted_without_read},
        ResetCase{"ConnectedBeforeData", Reset::before_data, Side::connected_with_read},
        ResetCase{"ConnectedAfterData", Reset::after_data, Side::connected_with_read},
        ResetCase{"ConnectedUnreadBothSides", Reset::unread_both_sides, Side::connected_with_read}),
    [](const auto& info) { return std::string(info.param.name); });

// A server whose peers all reset keeps no descriptor of theirs (the echo server whose
// ping-pong clients leave with unread data). Half the peers reset once their connection was
// adopted, half while it still waits to be accepted: the library refuses to adopt those,
// and the server closes them.
TEST(PeerResetLoad, AServerWhosePeersResetReturnsToItsBaseline) {
    LogCapture log;
    Runtime rt;
    ASSERT_TRUE(rt.ok());
    int fds = count_fds();
    Server server(0);
    server.eof_result = -1;
    ASSERT_EQ(net_tcp_server_open(server.s), 1);
    const unsigned short port = server.port();
    const int kPeers = 100;
    int adopted = 0;
    for (int i = 0; i < kPeers; ++i) {
        int raw = raw_connect4(port);
        ASSERT_GE(raw, 0);
        if (i % 2 == 0) {
            ++adopted;
            ASSERT_TRUE(wait_until([&] { return server.count() == adopted; }));
        }
        ASSERT_EQ(::send(raw, "ping", 4, 0), 4);
        reset_close(raw);
    }
    ASSERT_TRUE(wait_until([&] { return locked([&] { return server.accepts; }) == kPeers; }));
    ASSERT_TRUE(wait_until([&] {
        return locked([&] {
            int gone = 0;
            for (auto& p : server.accepted) gone += p->disconnects;
            return gone;
        }) == server.count();
    }));
    EXPECT_GE(server.count(), adopted);
    const int listeners = 2;
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds + listeners; }));
}

}  // namespace

// TLS clients of the library against real TLS peers on loopback (openssl s_server, and a
// small OpenSSL server of the test's own where a peer must reset), with certificates made
// for the run: what must work, what must fail and how (the owner learns it, nothing hangs,
// nothing goes out in plain text), peers that go away, a read on the dispatcher while an
// application thread writes, reconnects, and the TLS setters. TLS is a process-wide switch
// that cannot be turned off again: every case runs in a process of its own.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tls.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"
#include "support/tcp_support.h"
#include "support/test_support.h"
#include "support/tls_fixture.h"

using namespace nbx::test;

namespace {

// Set to a peer's port: the next send to it is refused once with EAGAIN, as by a full
// socket buffer, then the port is cleared. 0: every send goes through.
std::atomic<int> g_refuse_send_to_port{0};

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static const auto next = [] {
        void* p = dlsym(RTLD_NEXT, "send");
        if (!p) std::abort();
        ssize_t (*f)(int, const void*, size_t, int);
        std::memcpy(&f, &p, sizeof f);
        return f;
    }();
    int port = g_refuse_send_to_port.load();
    if (port != 0 && len > 0) {
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
            a.ss_family == AF_INET &&
            ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port) == port &&
            g_refuse_send_to_port.compare_exchange_strong(port, 0)) {
            errno = EAGAIN;
            return -1;
        }
    }
    return next(fd, buf, len, flags);
}

namespace {

// Bytes that show where a piece went missing or came twice.
std::string pattern(std::size_t n, unsigned seed) {
    // The same seed gives the same bytes in every run, as unsigned arithmetic wraps. The tests
    // give each stream a seed of its own, so bytes that land in the wrong stream show up as a
    // difference.
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        // Bits 23 to 30 of the state become the byte: the shift leaves nine bits and the cast
        // drops the top one. The low bits of such a generator repeat after a few steps (the lowest
        // just alternates), so bytes taken from there would hide a lost or doubled piece.
        ch = static_cast<char>(x >> 23);
    }
    return s;
}

// Where two texts first differ, for messages about large payloads.
std::string first_difference(const std::string& got, const std::string& want) {
    // The index stops at the first unequal byte or at the end of the shorter text. For "abc"
    // against "abcd" it is 3, the size of the first, which tells a truncated text from a corrupted
    // one.
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// Counts write events and lets a thread wait for the next one.
class WriteSignal {
public:
    // The count changes under the mutex, so a waiter that has just found it too low cannot miss
    // the notification that follows.
    void hit() {
        std::lock_guard lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    int count() const {
        std::lock_guard lock(mu_);
        return n_;
    }
    // The caller takes count() before the action whose event it awaits and passes that number as
    // seen. An event that comes before the wait begins is not lost: with seen 3 and a count
    // already at 4 the call returns true at once. False means the time ran out.
    bool wait_past(int seen, int timeout_ms) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return n_ > seen; });
    }

private:
    // Mutable, because count() and wait_past() are const and still have to lock and wait.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int n_ = 0;
};

// A library client that reads whatever arrives and sends one payload from start to end.
// A send that took nothing is tried again with the same bytes on the next write event (and
// the next read event where pump_on_read: the handshake may be what held it). A read of -1
// drops the connection (the read callback returns -1). Written under the main lock.
struct TlsClient {
    net_tcp_client* c = net_tcp_client_create();
    std::string got;
    int connects = 0, disconnects = 0;
    bool read_failed = false;  // a read returned -1
    bool send_failed = false;  // a send returned -1
    std::string payload;
    std::size_t sent = 0;
    bool sending = false;
    bool send_on_connect = false;
    // The connect callback waits (bounded) until the peer's reply to what it sent is there.
    bool await_reply_on_connect = false;
    bool pump_on_read = true;
    int refusals = 0;         // sends that took nothing
    int resumed_on_write = 0; // write events that sent what a send had refused
    bool refused = false;
    int read_events = 0;      // read callbacks
    int empty_read_events = 0;  // read callbacks whose first read found nothing
    int read_chunk = 0;       // > 0: one read of at most this many bytes per read callback
    WriteSignal writes;

    // The callbacks get this object's address as their argument, so the object has to stay where
    // it is for as long as the handle exists.
    TlsClient() {
        net_tcp_client_bind_connect(c, &TlsClient::on_connect, this);
        net_tcp_client_bind_disconnect(c, &TlsClient::on_disconnect, this);
        net_tcp_client_bind_read(c, &TlsClient::on_read, this);
        net_tcp_client_bind_write(c, &TlsClient::on_write, this);
    }
    // The members are still alive while the destructor's body runs, so a callback made during the
    // destroy call finds valid fields.
    ~TlsClient() { net_tcp_client_destroy(c); }
    // A copy would destroy the same handle a second time, and the callbacks would still point to
    // the first object.
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // A disconnect counts here for good, even one from an earlier connection, so a client that has
    // been closed once reports true from then on. The fields are plain, so the main lock is needed
    // here too.
    bool ended() const { return disconnects > 0 || read_failed || send_failed; }
    // Under the main lock.
    void send_all(std::string p) {
        // Starts from offset 0 and drops whatever was left of an earlier payload. The first chunks
        // go out on the calling thread; what is refused there is left to the callbacks.
        payload = std::move(p);
        sent = 0;
        sending = true;
        pump(false);
    }
    void pump(bool on_write) {
        // Sends until the payload is used up, a send is refused or a send fails. With an empty
        // payload the loop body never runs and sending just goes back to false.
        while (sending && sent < payload.size()) {
            // At most 64 KiB are offered at a time, so 8 MiB takes at least 128 sends. A send may
            // take less than offered; the next length is worked out from the new offset.
            int len = static_cast<int>(std::min<std::size_t>(65536, payload.size() - sent));
            int n = net_tcp_client_send(c, payload.data() + sent, len);
            if (n > 0) {
                // Counts only where the first bytes after a refusal were taken during a write
                // event. Progress from a read event passes false and clears the refusal without
                // counting.
                if (refused && on_write) ++resumed_on_write;
                refused = false;
                sent += static_cast<std::size_t>(n);
            } else if (n == 0) {
                ++refusals;
                // Returning here skips the reset of sending at the end, so the payload stays open
                // for the next event.
                refused = true;
                return;
            } else {
                send_failed = true;
                sending = false;
                return;
            }
        }
        sending = false;
    }

    static int on_connect(net_tcp_client*, void* p) {
        auto* self = static_cast<TlsClient*>(p);
        ++self->connects;
        if (self->send_on_connect) {
            self->sending = true;
            self->pump(false);
        }
        if (self->await_reply_on_connect) {
            pollfd p{self->c->connectfd, POLLIN, 0};
            ::poll(&p, 1, 20000);
        }
        return 0;
    }
    static int on_disconnect(net_tcp_client*, void* p) {
        ++static_cast<TlsClient*>(p)->disconnects;
        return 0;
    }
    static int on_write(net_tcp_client*, void* p) {
        auto* self = static_cast<TlsClient*>(p);
        self->writes.hit();
        self->pump(true);
        return 0;
    }
    static int on_read(net_tcp_client* c, void* p) {
        auto* self = static_cast<TlsClient*>(p);
        static thread_local char buf[65536];
        ++self->read_events;
        for (bool first = true; self->read_chunk == 0 || first; first = false) {
            int n = net_tcp_client_read(c, buf, self->read_chunk ? self->read_chunk : sizeof buf);
            if (n == 0 && first) ++self->empty_read_events;
            if (n > 0) {
                self->got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0) {
                self->read_failed = true;
                return -1;
            }
            break;
        }
        if (self->pump_on_read) self->pump(false);
        return 0;
    }
};

// The lock is taken inside the predicate, for one check at a time. Held over the whole wait, it
// would keep out the callbacks that are to make the condition true.
template <class F>
bool wait_locked(F f, int timeout_ms = 20000) {
    return wait_until([&] { return locked(f); }, timeout_ms);
}

// What the process holds open, for messages about descriptors that did not go.
std::string open_fds() {
    // The list includes the descriptor that opendir itself holds on the folder, so one entry
    // belongs to this function and not to a leak.
    std::string out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // Skips "." and "..", which are not descriptors.
            if (e->d_name[0] == '.') continue;
            char target[256] = "";
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink adds no terminator, hence the one byte held back and the explicit zero. If
            // it fails, the target stays empty and the entry shows just its number.
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            out += std::string(e->d_name) + "->" + target + " ";
        }
        ::closedir(d);
    }
    return out;
}

// Looks at one line at a time, so a phrase split over two lines would go unnoticed. The secret
// must not be empty, as an empty text is found in any line.
void expect_secret_not_logged(const LogCapture& log, const std::string& secret) {
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(secret), std::string::npos) << "the pass phrase is logged: " << line;
}

// Gives back a blocking descriptor that the caller must close, or -1. The ten-second limits turn a
// silent peer into a failed call, so that the handshake on this descriptor cannot block for ever.
int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = loopback4(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An OpenSSL client that accepts TLS 1.1 and checks nothing: shows that a peer offers it.
bool tls11_client_handshakes(unsigned short port) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // TLS 1.1 relies on digests that OpenSSL refuses at higher security levels, so both the level
    // and the cipher string below go down to 0. Otherwise this client could fail on its own
    // account and say nothing about the peer.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    // The range is TLS 1.0 to 1.1, but the result below asks for exactly 1.1, so a peer that
    // settles on 1.0 gives false.
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    int fd = connect_loopback(port);
    bool ok = false;
    if (fd >= 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
        // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close
        // it and the close below is still needed.
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(ctx);
    return ok;
}

// A TLS server of the test's own for one connection: handshakes, sends a greeting, reads
// nothing, and on reset() ends the connection with a reset (SO_LINGER 0).
class ResettingPeer {
public:
    // Failures are kept in ok_ rather than reported, as a constructor cannot use the ASSERT
    // macros. The test has to check ok() before it connects.
    explicit ResettingPeer(const ServerIdentity& id, std::string greeting)
        : greeting_(std::move(greeting)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        ok_ = SSL_CTX_use_certificate_file(ctx_, id.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, id.key.c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the system choose a free port, which is read back after the bind. The socket
        // already listens when the constructor returns, so a client may connect before the thread
        // gets to its accept.
        sockaddr_in a = loopback4(0);
        ok_ = ok_ && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listen_, 4) == 0;
        port_ = local_port(listen_);
        // Started last, since run() uses the context and the listening socket set up above.
        thread_ = std::thread([this] { run(); });
    }
    ~ResettingPeer() {
        // Ends the wait inside run(), which could otherwise hold the join for up to 60 seconds.
        // The join comes before the socket and the context go, because the thread uses both. If
        // nobody ever connected, it can take the 20 seconds of the first poll.
        reset();
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }
    bool handshaken() const { return handshaken_.load(); }
    void reset() {
        // The flag stays set, so a call that comes before run() reaches its wait still counts, and
        // the destructor's second call changes nothing.
        std::lock_guard lock(mu_);
        reset_ = true;
        cv_.notify_all();
    }

private:
    void run() {
        pollfd p{listen_, POLLIN, 0};
        // A bounded wait for the client, so a test that gives up before connecting does not leave
        // the thread stuck in accept.
        if (::poll(&p, 1, 20000) != 1) return;
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 &&
            SSL_write(ssl, greeting_.data(), static_cast<int>(greeting_.size())) > 0)
            handshaken_ = true;
        {
            // The wait has a block of its own so that the lock is released before the socket is
            // closed. After 60 seconds the connection is reset even without a call.
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reset_; });
        }
        // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
        // No SSL_shutdown is called either, so the client gets no TLS closing message.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        // The session does not own the descriptor and its release sends nothing, so it can follow
        // the close. Freeing it sooner would not replace the close.
        SSL_free(ssl);
    }

    std::string greeting_;
    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    int listen_ = -1;
    unsigned short port_ = 0;
    // Written by the server thread and read from the test's thread without the mutex, hence
    // atomic.
    std::atomic<bool> handshaken_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool reset_ = false;
    // Declared after the members that run() uses, so they are all built before a thread can be
    // stored here.
    std::thread thread_;
};

// What every TLS case starts from: a private working directory (the log's files), the
// log's lines, a started runtime and the run's certificates. TLS is switched on by each case.
struct TlsSetup {
    // The order matters. The working directory comes first, so the log and the runtime start
    // inside it; destruction goes the other way round, so the runtime ends while the log capture
    // and the directory still exist.
    TempCwd cwd;
    LogCapture log;
    Runtime rt;
    TlsFixture certs;
    // The phrase given here protects the client's key, so it must match what the client is told,
    // unless the case is meant to fail.
    explicit TlsSetup(const std::string& passphrase = kDefaultPassphrase) : certs(passphrase) {}
};

#define NBX_TLS_SETUP(setup)                           \
    ASSERT_TRUE((setup).rt.ok());                      \
    ASSERT_TRUE((setup).certs.ok()) << (setup).certs.error()

// Most cases then switch TLS on (flag 1) with the client's folder of certificates.
#define NBX_TLS_CLIENT_SETUP(setup)                                        \
    NBX_TLS_SETUP(setup);                                                  \
    ASSERT_EQ(sdk_os_set_usr_flag(1), 0);                                  \
    ASSERT_EQ(sdk_os_set_cur_path((setup).certs.client_folder().c_str()), 0)

const std::string kGreeting = "greeting from the peer\n";
const std::string kMessage = "message from the client\n";

// The peer's greeting reaches the client (so the handshake is done) and the client's
// payload reaches the peer, whole and in order.
void expect_exchange(TlsClient& cl, TlsPeer& peer, const std::string& payload) {
    // Needs a client that has received nothing yet, because the received text is compared with the
    // greeting as a whole. An ASSERT that fails in here ends this helper, not the calling test.
    peer.write(kGreeting);
    // Waiting for an end as well makes a failed connection show at once instead of after the full
    // timeout; the comparison below then fails on what did arrive.
    ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size() || cl.ended(); }))
        << "the peer's bytes reach the client; peer: " << peer.error();
    ASSERT_EQ(locked([&] { return cl.got; }), kGreeting);
    // Sent only now: the greeting could not have been decrypted before the handshake was done, so
    // the handshake can no longer be what holds this payload up.
    locked([&] {
        cl.send_all(payload);
        return 0;
    });
    ASSERT_TRUE(peer.wait_out(payload.size()))
        << "the client's bytes reach the peer: " << peer.out_size() << " of " << payload.size()
        << "; peer: " << peer.error();
    EXPECT_EQ(peer.out(), payload);
    EXPECT_FALSE(locked([&] { return cl.ended(); }));
}

// The client's connection to the loopback address at `port` has started.
::testing::AssertionResult opens_to(TlsClient& cl, unsigned short port) {
    if (net_tcp_client_set_remote(cl.c, "127.0.0.1", port) != 1)
        return ::testing::AssertionFailure()
               << "net_tcp_client_set_remote(127.0.0.1, " << port << ") refused";
    if (net_tcp_client_open(cl.c, NBX_INVALID_SOCKET) != 1)
        return ::testing::AssertionFailure() << "net_tcp_client_open failed";
    return ::testing::AssertionSuccess();
}

// ---- One connection: what works and what must fail ------------------------------------

enum class Cert { loopback, other_address, expired, other_ca, self_signed };
enum class Folder { client, wrong_ca, wrong_pass, wrong_pass_looks_right, never_set };
enum class PeerWants { no_client_cert, client_cert_of_ca, client_cert_of_other_ca };
// handshake_fails means that the open itself returns 1 and the failure comes later, through a
// read, a send or a drop. open_fails means that the open returns 0 before there is a connection.
enum class Expect { works, handshake_fails, open_fails };

struct TlsCase {
    const char* name;
    Expect expect;
    Cert cert = Cert::loopback;
    Folder folder = Folder::client;
    bool verify_identity = true;
    bool ipv6 = false;
    PeerWants peer_wants = PeerWants::no_client_cert;
    bool old_versions_only = false;  // the peer offers TLS 1.1 and nothing later
    // A large payload through a 4 KiB send buffer while the peer stops reading for a while:
    // sends that take nothing, retried with the same bytes on the write event.
    bool bulk = false;
    // The client sends from its connect callback, before the handshake, and retries only on
    // write events: the write event must come once the handshake lets data through.
    bool send_on_connect = false;
    // With send_on_connect: the send starts the handshake and the connect callback returns
    // only once the peer's reply is there, so the handshake's start (after the callback)
    // meets the failure; the owner must still learn it from its next read or send.
    bool fails_where_the_handshake_starts = false;
    const char* passphrase = nullptr;  // the key's pass phrase, set by the client
    // A failure's report carries this reason; with names_peer also the peer's address.
    const char* reason = nullptr;
    bool names_peer = false;
};

// googletest finds this overload by the argument's type and prints the case's name rather than the
// raw bytes of the struct.
void PrintTo(const TlsCase& k, std::ostream* os) { *os << k.name; }

class TlsConnection : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsConnection, WorksOrFailsAsItShould) {
    const TlsCase k = GetParam();
    TlsSetup setup(k.passphrase ? k.passphrase : kDefaultPassphrase);
    NBX_TLS_SETUP(setup);
    const TlsFixture& certs = setup.certs;
    LogCapture& log = setup.log;

    ASSERT_EQ(sdk_os_set_usr_flag(1), 0);
    const std::string folder = k.folder == Folder::wrong_ca     ? certs.wrong_ca_folder()
                               : k.folder == Folder::wrong_pass ? certs.wrong_pass_folder()
                               : k.folder == Folder::wrong_pass_looks_right
                                   ? certs.wrong_pass_looks_right_folder()
                                                                : certs.client_folder();
    ASSERT_FALSE(folder.empty()) << certs.error();
    if (k.folder != Folder::never_set) {
        ASSERT_EQ(sdk_os_set_cur_path(folder.c_str()), 0);
    }
    if (k.passphrase) {
        ASSERT_EQ(sdk_os_set_ssl_passphrase(k.passphrase), 0);
    }
    ASSERT_EQ(sdk_os_set_ssl_verify_identity(k.verify_identity ? 1 : 0), 0);

    TlsPeerOptions o;
    o.identity = k.cert == Cert::other_address ? certs.other_address()
                 : k.cert == Cert::expired     ? certs.expired()
                 : k.cert == Cert::other_ca    ? certs.other_ca_server()
                 : k.cert == Cert::self_signed ? certs.self_signed()
                                               : certs.server();
    o.ipv6 = k.ipv6;
    if (k.peer_wants == PeerWants::client_cert_of_ca) o.client_ca = certs.ca_cert();
    if (k.peer_wants == PeerWants::client_cert_of_other_ca) o.client_ca = certs.other_ca_cert();
    if (k.old_versions_only) {
        o.extra = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
        o.naccept = 2;
    }
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    if (k.old_versions_only) {
        ASSERT_TRUE(tls11_client_handshakes(peer.port())) << "the peer offers TLS 1.1";
    }

    const int fds = count_fds();
    {
        TlsClient cl;
        cl.send_on_connect = k.send_on_connect;
        cl.await_reply_on_connect = k.fails_where_the_handshake_starts;
        cl.pump_on_read = !k.send_on_connect;
        if (k.ipv6) net_tcp_client_set_ip_ver(cl.c, 1);
        ASSERT_EQ(net_tcp_client_set_remote(cl.c, k.ipv6 ? "::1" : "127.0.0.1", peer.port()), 1);
        if (k.send_on_connect) cl.payload = kMessage;

        if (k.expect == Expect::open_fails) {
            EXPECT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 0);
            EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
            EXPECT_EQ(net_tcp_client_send(cl.c, "x", 1), -1) << "nothing goes out in plain text";
            auto lines = log.lines();
            auto at = [&](const std::string& text) {
                for (std::size_t i = 0; i < lines.size(); ++i)
                    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
                return -1L;
            };
            const long failed = at("ssl_init fail!");
            EXPECT_GE(failed, 0) << "the open reports \"ssl_init fail!\"";
            if (k.folder == Folder::never_set) {
                const long step = at("[ssl_init:SSL_CTX_load_verify_locations] fail!");
                EXPECT_GE(step, 0);
                EXPECT_LT(step, failed) << "the failing step is reported first";
            }
            if (k.folder == Folder::wrong_pass || k.folder == Folder::wrong_pass_looks_right) {
                EXPECT_TRUE(log.has("[ssl_init:SSL_CTX_use_PrivateKey_file] fail!"));
            }
        } else {
            ASSERT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 1);
            if (k.bulk) {
                int small = 4096;
                // No call of the library sets it: the descriptor is reached directly.
                ASSERT_EQ(::setsockopt(cl.c->connectfd, SOL_SOCKET, SO_SNDBUF, &small,
                                       sizeof small),
                          0);
            }
            if (k.expect == Expect::works && k.send_on_connect) {
                peer.write(kGreeting);
                ASSERT_TRUE(peer.wait_out(kMessage.size()))
                    << "what the connect callback sent leaves once the handshake is done ("
                    << locked([&] { return cl.refusals; }) << " refused sends, write events "
                    << cl.writes.count() << "); peer: " << peer.error();
                EXPECT_EQ(peer.out(), kMessage);
                ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size(); }));
                EXPECT_EQ(locked([&] { return cl.got; }), kGreeting);
            } else if (k.expect == Expect::works && k.bulk) {
                peer.write(kGreeting);
                ASSERT_TRUE(wait_locked(
                    [&] { return cl.got.size() >= kGreeting.size() || cl.ended(); }))
                    << "peer: " << peer.error();
                const std::string payload = pattern(8u << 20, 1);
                peer.pause_output(true);
                locked([&] {
                    cl.send_all(payload);
                    return 0;
                });
                ASSERT_TRUE(wait_locked([&] { return cl.refusals > 0 || cl.ended(); }));
                peer.pause_output(false);
                ASSERT_TRUE(peer.wait_out(payload.size(), 120000))
                    << peer.out_size() << " of " << payload.size() << " bytes arrived; refused "
                    << locked([&] { return cl.refusals; }) << ", resumed on write "
                    << locked([&] { return cl.resumed_on_write; }) << "; peer: " << peer.error();
                const std::string out = peer.out();
                EXPECT_TRUE(out == payload) << first_difference(out, payload);
                EXPECT_GT(locked([&] { return cl.resumed_on_write; }), 0)
                    << "a refused send went on from a write event";
                EXPECT_FALSE(locked([&] { return cl.ended(); }));
            } else if (k.expect == Expect::works) {
                expect_exchange(cl, peer, kMessage);
            } else {
                peer.write(kGreeting);
                if (!k.send_on_connect) {
                    locked([&] {
                        cl.send_all(kMessage);
                        return 0;
                    });
                }
                ASSERT_TRUE(wait_locked([&] { return cl.ended(); }))
                    << "the failed handshake reaches the owner as a read or send of -1, or a drop";
                if (k.fails_where_the_handshake_starts) {
                    EXPECT_TRUE(log.has("ssl_connect fail!")) << "the case met the failure there";
                    // ... and dropped the client there, before any read or send could fail.
                    EXPECT_EQ(locked([&] { return cl.disconnects; }), 1);
                    EXPECT_EQ(locked([&] { return cl.read_events; }), 0);
                    EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
                    EXPECT_EQ(net_tcp_client_get_error(cl.c), EPROTO);
                }
                EXPECT_EQ(locked([&] { return cl.got; }), "") << "nothing of the peer's arrives";
                // What is left of the connection never answers "nothing now" again.
                if (net_tcp_client_get_status(cl.c) == NET_TCP_CLIENT_CONNECTED) {
                    char buf[64];
                    EXPECT_EQ(locked([&] { return net_tcp_client_send(cl.c, "x", 1); }), -1);
                    EXPECT_EQ(locked([&] { return net_tcp_client_read(cl.c, buf, sizeof buf); }),
                              -1);
                }
            }
            net_tcp_client_close(cl.c);
            EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
        }
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }))
        << "the client's descriptors go; open: " << open_fds();
    peer.kill();
    if (k.expect != Expect::works) {
        EXPECT_EQ(peer.out(), "") << "nothing of the client's arrives";
    }
    if (k.reason) {
        const std::string peer_text =
            std::string(k.ipv6 ? "::1" : "127.0.0.1") + " port " + std::to_string(peer.port());
        bool found = false;
        for (const auto& line : log.reports())
            if (line.find(k.reason) != std::string::npos &&
                (!k.names_peer || line.find(peer_text) != std::string::npos))
                found = true;
        std::string all;
        for (const auto& line : log.reports()) all += line + "\n";
        EXPECT_TRUE(found) << "a report gives the reason \"" << k.reason << "\""
                           << (k.names_peer ? " and " + peer_text : std::string()) << ":\n"
                           << all;
    }
    expect_secret_not_logged(log, certs.passphrase());
}

INSTANTIATE_TEST_SUITE_P(
    All, TlsConnection,
    ::testing::Values(
        TlsCase{.name = "AllCorrect", .expect = Expect::works},
        TlsCase{.name = "AllCorrectIpv6", .expect = Expect::works, .ipv6 = true},
        TlsCase{.name = "AllCorrectBulkThroughASmallSendBuffer", .expect = Expect::works,
                .bulk = true},
        TlsCase{.name = "SendFromTheConnectCallback", .expect = Expect::works,
                .send_on_connect = true},
        TlsCase{.name = "PassPhraseSetByTheClient", .expect = Expect::works,
                .passphrase = "Vexa-2291-pass"},
        TlsCase{.name = "ClientCertificateRequiredAndGiven", .expect = Expect::works,
                .peer_wants = PeerWants::client_cert_of_ca},
        TlsCase{.name = "ClientCertificateOfAnotherCaRequired", .expect = Expect::handshake_fails,
                .peer_wants = PeerWants::client_cert_of_other_ca},
        TlsCase{.name = "WrongCa", .expect = Expect::handshake_fails, .folder = Folder::wrong_ca,
                .reason = "unable to get local issuer certificate", .names_peer = true},
        TlsCase{.name = "ServerSignedByAnotherCa", .expect = Expect::handshake_fails,
                .cert = Cert::other_ca, .reason = "unable to get local issuer certificate",
                .names_peer = true},
        TlsCase{.name = "SelfSigned", .expect = Expect::handshake_fails,
                .cert = Cert::self_signed, .reason = "self-signed certificate",
                .names_peer = true},
        TlsCase{.name = "IdentityMismatch", .expect = Expect::handshake_fails,
                .cert = Cert::other_address, .reason = "IP address mismatch", .names_peer = true},
        TlsCase{.name = "IdentityMismatchIpv6", .expect = Expect::handshake_fails,
                .cert = Cert::other_address, .ipv6 = true, .reason = "IP address mismatch",
                .names_peer = true},
        TlsCase{.name = "IdentityMismatchNotChecked", .expect = Expect::works,
                .cert = Cert::other_address, .verify_identity = false},
        TlsCase{.name = "Expired", .expect = Expect::handshake_fails, .cert = Cert::expired,
                .reason = "certificate has expired", .names_peer = true},
        // Not checking the address must not switch off the rest of the verification.
        TlsCase{.name = "ExpiredWithIdentityNotChecked", .expect = Expect::handshake_fails,
                .cert = Cert::expired, .verify_identity = false},
        TlsCase{.name = "OtherCaWithIdentityNotChecked", .expect = Expect::handshake_fails,
                .cert = Cert::other_ca, .verify_identity = false},
        TlsCase{.name = "PeerOffersOnlyTls11", .expect = Expect::handshake_fails,
                .old_versions_only = true},
        TlsCase{.name = "FailsWhereTheHandshakeStarts", .expect = Expect::handshake_fails,
                .cert = Cert::other_ca, .send_on_connect = true,
                .fails_where_the_handshake_starts = true,
                .reason = "unable to get local issuer certificate", .names_peer = true},
        TlsCase{.name = "WrongPassPhrase", .expect = Expect::open_fails,
                .folder = Folder::wrong_pass, .reason = "wrong pass phrase"},
        TlsCase{.name = "WrongPassPhraseWhoseDecryptionEndsInValidPadding",
                .expect = Expect::open_fails, .folder = Folder::wrong_pass_looks_right,
                .reason = "wrong pass phrase"},
        TlsCase{.name = "FolderNeverSet", .expect = Expect::open_fails,
                .folder = Folder::never_set}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The certificates are what the cases above take them for ---------------------------

struct CertCase {
    const char* name;
    ServerIdentity (TlsFixture::*server)() const;  // null: the client's certificate
    bool other_ca;                                 // verified against the other CA
    const char* ip;                                // null: no address is checked
    int want;                                      // X509_V_OK or the verification error
};

void PrintTo(const CertCase& k, std::ostream* os) { *os << k.name; }

class TlsFixtureCertificates : public ::testing::TestWithParam<CertCase> {};

// Verifies the certificates with OpenSSL alone, without the library's client. A badly made
// certificate then shows here, instead of making a case above fail, or pass, for the wrong reason.
TEST_P(TlsFixtureCertificates, VerifyAsTheCasesAssume) {
    const CertCase k = GetParam();
    TlsFixture certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    // Calls the fixture method that the case points to; a null pointer picks the client's
    // certificate from its folder.
    const std::string path = k.server ? (certs.*k.server)().cert
                                      : certs.client_folder() + "client-cert.pem";
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    X509_STORE* store = X509_STORE_new();
    const std::string ca = k.other_ca ? certs.other_ca_cert() : certs.ca_cert();
    // This CA is the only certificate in the store, so what is verified must lead back to it.
    ASSERT_EQ(X509_STORE_load_file(store, ca.c_str()), 1);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The last argument would hold intermediate certificates. None are given, so the certificate
    // has to be signed by the CA in the store directly.
    ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert, nullptr), 1);
    // Must come after the init and before the verification. The parameters belong to the context
    // and are not freed separately.
    if (k.ip) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), k.ip);
    const int ok = X509_verify_cert(ctx);
    // The exact error matters, not just the failure: an expired certificate that failed for its
    // address would not be what the cases above rely on.
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx), k.want)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    EXPECT_EQ(ok == 1, k.want == X509_V_OK);
    // The context refers to the store and the certificate, so it goes first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
}

INSTANTIATE_TEST_SUITE_P(
    All, TlsFixtureCertificates,
    ::testing::Values(
        CertCase{"ServerForIpv4", &TlsFixture::server, false, "127.0.0.1", X509_V_OK},
        CertCase{"ServerForIpv6", &TlsFixture::server, false, "::1", X509_V_OK},
        CertCase{"OtherAddressVerifies", &TlsFixture::other_address, false, nullptr, X509_V_OK},
        CertCase{"OtherAddressForIpv4", &TlsFixture::other_address, false, "127.0.0.1",
                 X509_V_ERR_IP_ADDRESS_MISMATCH},
        CertCase{"OtherAddressForIpv6", &TlsFixture::other_address, false, "::1",
                 X509_V_ERR_IP_ADDRESS_MISMATCH},
        CertCase{"Expired", &TlsFixture::expired, false, "127.0.0.1", X509_V_ERR_CERT_HAS_EXPIRED},
        CertCase{"SelfSigned", &TlsFixture::self_signed, false, "127.0.0.1",
                 X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        CertCase{"SignedByTheOtherCa", &TlsFixture::other_ca_server, false, "127.0.0.1",
                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        CertCase{"ServerAgainstTheOtherCa", &TlsFixture::server, true, "127.0.0.1",
                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        CertCase{"Client", nullptr, false, nullptr, X509_V_OK},
        CertCase{"ClientAgainstTheOtherCa", nullptr, true, nullptr,
                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns 1 if the key opens, 0 if it does not and -1 if the file cannot be opened. Tests compare
// with 0 exactly, so a missing file does not pass as a wrong phrase.
int read_key_with(const std::string& path, const std::string& phrase) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    // With no callback given, OpenSSL takes the last argument as the zero-terminated pass phrase
    // itself, so it does not ask for one on the terminal.
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char*>(phrase.c_str()));
    std::fclose(f);
    // A wrong phrase leaves entries in this thread's OpenSSL error queue, where a later call could
    // take them for its own.
    ERR_clear_error();
    EVP_PKEY_free(key);
    return key ? 1 : 0;
}

TEST(TlsFixtureKeys, TheClientKeyOpensOnlyWithItsPassPhrase) {
    TlsFixture certs("Vexa-2291-pass");
    ASSERT_TRUE(certs.ok()) << certs.error();
    const std::string key = certs.client_folder() + "client-key.pem";
    EXPECT_EQ(read_key_with(key, "Vexa-2291-pass"), 1);
    EXPECT_EQ(read_key_with(key, kDefaultPassphrase), 0);
    EXPECT_EQ(read_key_with(certs.wrong_pass_folder() + "client-key.pem", "Vexa-2291-pass"), 0);
    const std::string padded = certs.wrong_pass_looks_right_folder() + "client-key.pem";
    EXPECT_EQ(read_key_with(padded, "Vexa-2291-pass"), 0);
    EXPECT_EQ(read_key_with(padded, "not-Vexa-2291-pass"), 1);
    EXPECT_NE(read_file(key).find("ENCRYPTED"), std::string::npos);
}

// ---- Peers that go away ----------------------------------------------------------------

TEST(TlsPeerGoes, KilledMidStreamTheClientDropsWithItsDisconnectCallback) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const int fds = count_fds();
    {
        TlsClient cl;
        ASSERT_TRUE(opens_to(cl, peer.port()));
        const std::string stream = kGreeting + pattern(16u << 20, 2);
        peer.write(stream);
        ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= (256u << 10) || cl.ended(); }))
            << "peer: " << peer.error();
        // Bytes it had not even taken from its input when it died never reach the client.
        const bool mid_stream = peer.unwritten() > 0;
        peer.kill();
        ASSERT_TRUE(wait_locked([&] { return cl.disconnects == 1; }))
            << "a peer that is gone drops the connection; nothing answers \"nothing now\" for ever";
        EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
        const std::string got = locked([&] { return cl.got; });
        if (mid_stream) {
            EXPECT_LT(got.size(), stream.size());
        }
        EXPECT_TRUE(stream.compare(0, got.size(), got) == 0) << "what arrived is what was sent";
        char buf[16];
        EXPECT_EQ(net_tcp_client_read(cl.c, buf, sizeof buf), -1);
        EXPECT_EQ(net_tcp_client_send(cl.c, "x", 1), -1);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "open: " << open_fds();
    expect_secret_not_logged(setup.log, setup.certs.passphrase());
}

TEST(TlsPeerGoes, ResetTheClientsReadFailsAndItDrops) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    const int fds = count_fds();
    {
        ResettingPeer peer(setup.certs.server(), kGreeting);
        ASSERT_TRUE(peer.ok());
        TlsClient cl;
        ASSERT_TRUE(opens_to(cl, peer.port()));
        ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size() || cl.ended(); }));
        ASSERT_EQ(locked([&] { return cl.got; }), kGreeting);
        // Bytes the peer never reads, so that its end is a reset whatever its linger.
        locked([&] {
            cl.send_all(kMessage);
            return 0;
        });
        ASSERT_TRUE(wait_locked([&] { return !cl.sending; }));
        peer.reset();
        ASSERT_TRUE(wait_locked([&] { return cl.disconnects == 1; }))
            << "a reset drops the connection; read failed: "
            << locked([&] { return cl.read_failed; });
        EXPECT_TRUE(locked([&] { return cl.read_failed; }))
            << "the owner's read met the reset as -1";
        EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
        EXPECT_EQ(net_tcp_client_send(cl.c, "x", 1), -1);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "open: " << open_fds();
    expect_secret_not_logged(setup.log, setup.certs.passphrase());
}

// ---- A real network: records in pieces, a silent peer, an orderly close ----------------

// Process CPU time (all threads) in milliseconds.
double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A TLS server of the test's own for one connection that decides how its records reach
// the socket: after the handshake each message is made into records in memory, and the
// bytes go out either each record in two pieces with a pause between them (cut bytes
// into the record, 0: in the middle), or all records of all messages in one send.
class RecordPeer {
public:
    struct Options {
        int cut = 0;
        int pause_ms = 0;
        bool all_at_once = false;
    };
    // read_events (called around each pause) counts the client's read callbacks that found
    // nothing.
    RecordPeer(const ServerIdentity& id, std::vector<std::string> messages, Options o,
               std::function<int()> read_events)
        : messages_(std::move(messages)), o_(o), read_events_(std::move(read_events)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_num_tickets(ctx_, 0);  // nothing but the messages after the handshake
        ok_ = SSL_CTX_use_certificate_file(ctx_, id.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, id.key.c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback4(0);
        ok_ = ok_ && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listen_, 4) == 0;
        port_ = local_port(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~RecordPeer() {
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }
    // CPU time the process spent during each pause, and the read callbacks it saw then.
    std::vector<double> pause_cpu_ms() const {
        std::lock_guard lock(mu_);
        return pause_cpu_;
    }
    bool done() const { return done_.load(); }
    std::vector<int> pause_read_events() const {
        std::lock_guard lock(mu_);
        return pause_reads_;
    }

private:
    void send_all(int fd, const unsigned char* p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
    void run() {
        pollfd p{listen_, POLLIN, 0};
        if (!ok_ || ::poll(&p, 1, 20000) != 1) return;
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            BIO* mem = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, mem);  // the records are sent by hand from here on
            std::vector<unsigned char> all;
            for (const auto& m : messages_) {
                if (SSL_write(ssl, m.data(), static_cast<int>(m.size())) <= 0) break;
                std::vector<unsigned char> bytes(static_cast<std::size_t>(BIO_pending(mem)));
                BIO_read(mem, bytes.data(), static_cast<int>(bytes.size()));
                if (o_.all_at_once) {
                    all.insert(all.end(), bytes.begin(), bytes.end());
                    continue;
                }
                for (std::size_t at = 0; at + 5 <= bytes.size();) {
                    std::size_t len = 5 + ((std::size_t{bytes[at + 3]} << 8) | bytes[at + 4]);
                    std::size_t cut = o_.cut > 0 ? static_cast<std::size_t>(o_.cut) : len / 2;
                    send_all(fd, bytes.data() + at, cut);
                    const double before = cpu_ms();
                    const int reads_before = read_events_();
                    std::this_thread::sleep_for(std::chrono::milliseconds(o_.pause_ms));
                    {
                        std::lock_guard lock(mu_);
                        pause_cpu_.push_back(cpu_ms() - before);
                        pause_reads_.push_back(read_events_() - reads_before);
                    }
                    send_all(fd, bytes.data() + at + cut, len - cut);
                    at += len;
                }
            }
            if (o_.all_at_once) send_all(fd, all.data(), all.size());
            // Stays until the client has closed (or 10 s).
            char c;
            while (::recv(fd, &c, 1, 0) > 0) {
            }
        }
        done_ = true;
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }

    std::vector<std::string> messages_;
    Options o_;
    std::function<int()> read_events_;
    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::vector<double> pause_cpu_;
    std::vector<int> pause_reads_;
};

struct RecordCase {
    const char* name;
    RecordPeer::Options peer;
    int read_chunk;  // the client's read size per read callback, 0: read until nothing
};

void PrintTo(const RecordCase& k, std::ostream* os) { *os << k.name; }

class TlsRecords : public ::testing::TestWithParam<RecordCase> {};

// A record still incomplete waits for the socket: the dispatcher sleeps meanwhile (no
// read callbacks, the process's CPU time stays near zero), and every byte arrives intact,
// also when the owner takes only a few bytes per read callback from records that arrived
// together.
TEST_P(TlsRecords, ArriveWholeWithoutSpinning) {
    const RecordCase k = GetParam();
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    std::vector<std::string> messages;
    std::string expected;
    for (unsigned i = 0; i < 4; ++i) {
        messages.push_back(pattern(i == 3 ? 20000 : 300 + 100 * i, 10 + i));
        expected += messages.back();
    }
    TlsClient cl;
    cl.read_chunk = k.read_chunk;
    RecordPeer peer(setup.certs.server(), messages, k.peer,
                    [&] { return locked([&] { return cl.empty_read_events; }); });
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(opens_to(cl, peer.port()));
    ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= expected.size() || cl.ended(); }, 30000))
        << locked([&] { return cl.got.size(); }) << " of " << expected.size();
    const std::string got = locked([&] { return cl.got; });
    EXPECT_TRUE(got == expected) << first_difference(got, expected);
    EXPECT_FALSE(locked([&] { return cl.ended(); }));
    net_tcp_client_close(cl.c);
    ASSERT_TRUE(wait_until([&] { return peer.done(); }));
    const auto cpu = peer.pause_cpu_ms();
    const auto reads = peer.pause_read_events();
    if (k.peer.pause_ms > 0) {
        ASSERT_FALSE(cpu.empty());
    }
    for (std::size_t i = 0; i < cpu.size(); ++i) {
        EXPECT_LT(cpu[i], k.peer.pause_ms / 5.0)
            << "pause " << i << ": the process spent " << cpu[i] << " ms of CPU in "
            << k.peer.pause_ms << " ms waiting for the rest of a record";
        EXPECT_LE(reads[i], 2) << "pause " << i
                               << ": read callbacks that found nothing while a record waited";
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, TlsRecords,
    ::testing::Values(
        RecordCase{"CutInTheBody", {.cut = 0, .pause_ms = 400}, 0},
        RecordCase{"CutInTheHeader", {.cut = 3, .pause_ms = 400}, 0},
        RecordCase{"CutInTheBodyReadInSmallPieces", {.cut = 0, .pause_ms = 400}, 100},
        RecordCase{"AllRecordsInOneSendReadInSmallPieces", {.all_at_once = true}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentCase {
    const char* name;
    int timeout_ms;
};

void PrintTo(const SilentCase& k, std::ostream* os) { *os << k.name; }

class TlsSilentPeer : public ::testing::TestWithParam<SilentCase> {};

// A peer that takes the connection and never answers the ClientHello: the handshake's
// deadline ends it as a failed handshake (report naming the peer, disconnect callback,
// descriptor released, ETIMEDOUT); without a deadline it waits until the owner closes.
TEST_P(TlsSilentPeer, TheHandshakeDeadlineEndsIt) {
    const SilentCase k = GetParam();
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    EXPECT_EQ(sdk_os_set_ssl_handshake_timeout(-1), -1);
    ASSERT_EQ(sdk_os_set_ssl_handshake_timeout(k.timeout_ms), 0);
    RawListener listener;
    const int fds = count_fds();
    {
        TlsClient cl;
        ASSERT_EQ(net_tcp_client_set_remote(cl.c, "127.0.0.1", listener.port()), 1);
        // The deadline starts on the dispatcher once the connect is up, before this thread
        // sees the connect (by however long it took to be scheduled): "not before its time"
        // is measured from before the open.
        const auto opened = std::chrono::steady_clock::now();
        ASSERT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 1);
        int raw = listener.accept_one();
        ASSERT_GE(raw, 0);
        ASSERT_TRUE(wait_locked([&] { return cl.connects == 1; }));
        if (k.timeout_ms > 0) {
            // The deadline started before the connect was seen; the slack is for a dispatcher
            // that a busy machine holds up.
            const int bound_ms = k.timeout_ms + 5000;
            ASSERT_TRUE(wait_locked([&] { return cl.disconnects == 1; }, bound_ms))
                << "the handshake ends within " << bound_ms << " ms";
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
            EXPECT_GE(secs, k.timeout_ms / 1000.0 - 0.05) << "not before its time";
            EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
            EXPECT_EQ(net_tcp_client_get_error(cl.c), ETIMEDOUT);
            const std::string peer_text = "127.0.0.1 port " + std::to_string(listener.port());
            EXPECT_EQ(setup.log.count("did not end within " + std::to_string(k.timeout_ms) +
                                      " ms"),
                      1);
            EXPECT_TRUE(setup.log.has(peer_text)) << "the report names " << peer_text;
        } else {
            // Nothing ends it by itself: still connected (to the owner) after 3 s.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            EXPECT_EQ(locked([&] { return cl.disconnects; }), 0);
            EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CONNECTED);
            const auto t1 = std::chrono::steady_clock::now();
            net_tcp_client_close(cl.c);
            EXPECT_EQ(locked([&] { return cl.disconnects; }), 1) << "the close ends it at once";
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(),
                      0.5);
            EXPECT_EQ(net_tcp_client_get_error(cl.c), 0);
        }
        ::close(raw);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "open: " << open_fds();
}

INSTANTIATE_TEST_SUITE_P(All, TlsSilentPeer,
                         ::testing::Values(SilentCase{"OneSecond", 1000},
                                           SilentCase{"NoDeadline", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that answers the connection with plain text before the ClientHello went out: the
// handshake fails at its start (the connect callback holds the dispatcher until those bytes
// are there) and the client drops at once, as after any failed handshake: the reason and
// the drop reported, the disconnect callback, the socket released, EPROTO, and no read
// callback ever runs on a connection whose handshake already failed.
TEST(TlsHandshakeStart, AFailedStartDropsTheClientAtOnce) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    RawListener listener;
    const int fds = count_fds();
    {
        TlsClient cl;
        cl.await_reply_on_connect = true;
        ASSERT_TRUE(opens_to(cl, listener.port()));
        int raw = listener.accept_one();
        ASSERT_GE(raw, 0);
        const std::string plain = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(::send(raw, plain.data(), plain.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(plain.size()));
        ASSERT_TRUE(wait_locked([&] { return cl.disconnects == 1; }, 5000))
            << "still up: status " << net_tcp_client_get_status(cl.c);
        EXPECT_EQ(locked([&] { return cl.connects; }), 1);
        EXPECT_EQ(locked([&] { return cl.read_events; }), 0) << "a read on a failed handshake";
        EXPECT_FALSE(locked([&] { return cl.read_failed; }));
        EXPECT_EQ(net_tcp_client_get_status(cl.c), NET_TCP_CLIENT_CLOSED);
        EXPECT_EQ(net_tcp_client_get_error(cl.c), EPROTO);
        EXPECT_EQ(setup.log.count("[ssl_connect:SSL_connect] iRet="), 1);
        EXPECT_EQ(setup.log.count("ssl_connect fail!"), 1);
        EXPECT_EQ(setup.log.count("dispath_client:disconnect"), 1);
        EXPECT_EQ(net_tcp_client_send(cl.c, kMessage.data(), static_cast<int>(kMessage.size())), -1);
        // The peer sees the end, and never a byte of the client's in plain text.
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        for (int i = 0; i < 100; ++i) {
            pollfd p{raw, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            n = ::recv(raw, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_LE(n, 0) << "the peer sees the connection end";
        EXPECT_EQ(got.find(kMessage), std::string::npos);
        ::close(raw);
    }
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "open: " << open_fds();
}

// The client's first handshake send (its ClientHello) would block: the peer has nothing to
// answer yet, so only the write event can carry the handshake on, well before its deadline;
// the owner's write event follows once it is done, and data flows both ways.
TEST(TlsHandshakeSend, AHelloThatWouldBlockGoesOutOnTheWriteEvent) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    ASSERT_EQ(sdk_os_set_ssl_handshake_timeout(30000), 0);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const int fds = count_fds();
    {
        TlsClient cl;
        ASSERT_EQ(net_tcp_client_set_remote(cl.c, "127.0.0.1", peer.port()), 1);
        g_refuse_send_to_port = peer.port();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 1);
        ASSERT_TRUE(wait_locked([&] { return cl.connects == 1 || cl.ended(); }));
        EXPECT_EQ(g_refuse_send_to_port.load(), 0) << "the refused send was tried";
        ASSERT_TRUE(cl.writes.wait_past(0, 5000))
            << "no write event within 5 s: the handshake stalled; status "
            << net_tcp_client_get_status(cl.c);
        expect_exchange(cl, peer, kMessage);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  10.0)
            << "well before the handshake's deadline";
        EXPECT_EQ(setup.log.count("did not end within"), 0);
        EXPECT_EQ(locked([&] { return cl.disconnects; }), 0);
    }
    g_refuse_send_to_port = 0;
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; })) << "open: " << open_fds();
}

// A close the owner asks for sends close_notify: s_server reports the peer's orderly end
// ("DONE"), not a connection that just stopped ("ERROR", unexpected eof).
TEST(TlsClose, TheOwnersCloseSendsCloseNotify) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    o.quiet = false;
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsClient cl;
    ASSERT_TRUE(opens_to(cl, peer.port()));
    peer.write(kGreeting);
    ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size() || cl.ended(); }))
        << "peer: " << peer.error();
    locked([&] {
        cl.send_all(kMessage);
        return 0;
    });
    ASSERT_TRUE(wait_until([&] { return peer.out().find(kMessage) != std::string::npos; }));
    net_tcp_client_close(cl.c);
    ASSERT_TRUE(wait_until([&] {
        const std::string out = peer.out();
        return out.find("\nDONE\n") != std::string::npos ||
               out.find("\nERROR\n") != std::string::npos;
    })) << peer.out() << peer.err();
    EXPECT_NE(peer.out().find("\nDONE\n"), std::string::npos) << peer.out() << peer.err();
    EXPECT_EQ(peer.out().find("\nERROR\n"), std::string::npos) << peer.out() << peer.err();
    EXPECT_EQ(peer.err().find("unexpected eof"), std::string::npos) << peer.err();
}

// ---- Threads and reconnects ------------------------------------------------------------

// The dispatcher reads what the peer streams while an application thread sends its own
// stream on the same connection; both arrive whole (and ThreadSanitizer sees no race in
// the library).
TEST(TlsThreads, ReadOnTheDispatcherWhileAnApplicationThreadWrites) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsClient cl;
    ASSERT_TRUE(opens_to(cl, peer.port()));
    peer.write(kGreeting);
    ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size() || cl.ended(); }))
        << "peer: " << peer.error();

    const std::string down = pattern(4u << 20, 3), up = pattern(4u << 20, 4);
    std::atomic<int> missed_write_events{0};
    std::atomic<bool> send_failed{false};
    std::thread writer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::size_t off = 0;
        while (off < up.size() && std::chrono::steady_clock::now() < end) {
            int seen = cl.writes.count();
            int len = static_cast<int>(std::min<std::size_t>(16384, up.size() - off));
            int n = net_tcp_client_send(cl.c, up.data() + off, len);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n == 0) {
                if (!cl.writes.wait_past(seen, 20000)) ++missed_write_events;
            } else {
                send_failed = true;
                return;
            }
        }
    });
    peer.write(down);
    bool up_arrived = peer.wait_out(up.size(), 120000);
    bool down_arrived = wait_locked([&] { return cl.got.size() >= kGreeting.size() + down.size(); },
                                    120000);
    writer.join();
    EXPECT_FALSE(send_failed.load());
    EXPECT_EQ(missed_write_events.load(), 0) << "every send that took nothing saw a write event";
    ASSERT_TRUE(up_arrived) << peer.out_size() << " of " << up.size();
    ASSERT_TRUE(down_arrived) << locked([&] { return cl.got.size(); }) << " of "
                              << kGreeting.size() + down.size();
    const std::string out = peer.out(), got = locked([&] { return cl.got; });
    EXPECT_TRUE(out == up) << first_difference(out, up);
    EXPECT_TRUE(got == kGreeting + down) << first_difference(got, kGreeting + down);
    EXPECT_FALSE(locked([&] { return cl.ended(); }));
}

// One client object connects, exchanges bytes over TLS and closes, 100 times: descriptors
// come back to the baseline (and the sanitizers see no leak at exit).
TEST(TlsReconnect, TheSameClientHundredTimesWithoutALeak) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    const int kRounds = 100;
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    o.naccept = kRounds;
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    const int fds = count_fds();
    std::string expected;
    {
        TlsClient cl;
        ASSERT_EQ(net_tcp_client_set_remote(cl.c, "127.0.0.1", peer.port()), 1);
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 1) << "round " << i;
            const std::string msg = "round " + std::to_string(i) + "\n";
            expected += msg;
            locked([&] {
                cl.send_all(msg);
                return 0;
            });
            ASSERT_TRUE(peer.wait_out(expected.size()))
                << "round " << i << ": " << peer.out_size() << " of " << expected.size()
                << "; peer: " << peer.error();
            ASSERT_FALSE(locked([&] { return cl.read_failed || cl.send_failed; })) << "round " << i;
            ASSERT_EQ(locked([&] { return cl.disconnects; }), i) << "round " << i;
            net_tcp_client_close(cl.c);
            ASSERT_EQ(locked([&] { return cl.disconnects; }), i + 1);
        }
    }
    EXPECT_EQ(peer.out(), expected);
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }))
        << "back to the baseline; open: " << open_fds();
    expect_secret_not_logged(setup.log, setup.certs.passphrase());
}

// ---- The setters -----------------------------------------------------------------------

// Without bit 0 the switch stays off: the next active open talks plain TCP.
TEST(TlsSwitch, FlagsWithoutBit0LeaveTlsOff) {
    TlsSetup setup;
    NBX_TLS_SETUP(setup);
    EXPECT_EQ(sdk_os_set_usr_flag(4), -1);
    EXPECT_EQ(sdk_os_set_usr_flag(0), -1);
    ASSERT_EQ(sdk_os_set_cur_path(setup.certs.client_folder().c_str()), 0);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback4(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    {
        TlsClient cl;
        ASSERT_TRUE(opens_to(cl, local_port(listener)));
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        int raw = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(raw, 0);
        ASSERT_TRUE(wait_locked([&] { return cl.connects == 1; }));
        locked([&] {
            cl.send_all(kMessage);
            return 0;
        });
        std::string seen;
        timeval limit{10, 0};
        ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[256];
        while (seen.size() < kMessage.size()) {
            ssize_t n = ::recv(raw, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(seen, kMessage) << "plain text, no TLS record";
        ASSERT_EQ(::send(raw, kGreeting.data(), kGreeting.size(), 0),
                  static_cast<ssize_t>(kGreeting.size()));
        ASSERT_TRUE(wait_locked([&] { return cl.got.size() >= kGreeting.size(); }));
        EXPECT_EQ(locked([&] { return cl.got; }), kGreeting);
        ::close(raw);
    }
    ::close(listener);
}

TEST(TlsSwitch, Flag5ActsAs1) {
    TlsSetup setup;
    NBX_TLS_SETUP(setup);
    ASSERT_EQ(sdk_os_set_usr_flag(5), 0);
    ASSERT_EQ(sdk_os_set_cur_path(setup.certs.client_folder().c_str()), 0);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    TlsClient cl;
    ASSERT_TRUE(opens_to(cl, peer.port()));
    expect_exchange(cl, peer, kMessage);
}

// A refused text changes nothing: the folder set before stays in force.
TEST(TlsSetters, FolderTextsOver244CharactersAreRefused) {
    TlsSetup setup;
    NBX_TLS_CLIENT_SETUP(setup);
    EXPECT_EQ(sdk_os_set_cur_path(std::string(245, 'd').c_str()), -1);
    EXPECT_EQ(sdk_os_set_cur_path(nullptr), -1);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    {
        TlsClient cl;
        ASSERT_TRUE(opens_to(cl, peer.port()));
        expect_exchange(cl, peer, kMessage);
    }
    EXPECT_EQ(sdk_os_set_cur_path(std::string(244, 'd').c_str()), 0);
}

TEST(TlsSetters, PassPhrasesOver1023CharactersAreRefusedAndNoneIsLogged) {
    const std::string phrase = "Vexa-2291-pass";
    TlsSetup setup(phrase);
    NBX_TLS_CLIENT_SETUP(setup);
    ASSERT_EQ(sdk_os_set_ssl_passphrase(phrase.c_str()), 0);
    const std::string too_long(1024, 'p');
    EXPECT_EQ(sdk_os_set_ssl_passphrase(too_long.c_str()), -1);
    EXPECT_EQ(sdk_os_set_ssl_passphrase(nullptr), -1);
    TlsPeerOptions o;
    o.identity = setup.certs.server();
    TlsPeer peer(o);
    ASSERT_TRUE(peer.ok()) << peer.error();
    {
        TlsClient cl;
        ASSERT_TRUE(opens_to(cl, peer.port()));
        expect_exchange(cl, peer, kMessage);
    }
    // The longest accepted phrase is the wrong one for the key: the open fails, and the
    // report of that failure does not carry it either.
    const std::string longest(1023, 'q');
    ASSERT_EQ(sdk_os_set_ssl_passphrase(longest.c_str()), 0);
    {
        TlsClient cl;
        ASSERT_EQ(net_tcp_client_set_remote(cl.c, "127.0.0.1", peer.port()), 1);
        EXPECT_EQ(net_tcp_client_open(cl.c, NBX_INVALID_SOCKET), 0);
        EXPECT_TRUE(setup.log.has("ssl_init fail!"));
    }
    expect_secret_not_logged(setup.log, phrase);
    expect_secret_not_logged(setup.log, longest.substr(0, 32));
}

}  // namespace

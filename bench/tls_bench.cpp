// One TLS connection to an echo peer on loopback (a thread running a blocking OpenSSL
// server), driven by the library's TCP client over TLS and, in the same run, by a plain
// OpenSSL client on a blocking socket: 64-byte ping-pong (round trips/s) and bulk echo with
// at most kWindow bytes in flight (MB/s echoed). The peer offers AES-GCM suites only, so
// both clients run AES-GCM. Prints the ratio library / plain of each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tls.h"
#include "support/tls_fixture.h"

namespace {

constexpr int kMessage = 64;
constexpr int kPingPongs = 20000;
// Round trips made before the measured ones, so that connection set-up stays out of the figures.
constexpr int kWarmUps = 100;
// 268,435,456 bytes, which is 16384 full chunks.
constexpr std::size_t kBulkBytes = 256u << 20;
constexpr std::size_t kChunk = 16384;  // one TLS record
// The plain client writes and reads on one blocking socket: what is in flight must fit
// what the path back holds before any buffer grows, or both ends would wait on each other.
constexpr std::size_t kWindow = 65536;
// Two minutes, the longest LibClient::run waits for one whole task.
constexpr int kWaitMs = 120000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Port 0 leaves the choice of a free port to the system when the address is bound.
sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void set_timeouts(int fd) {
    // A side that stalls ends the measurement with an error instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Set by main before the benchmarks run and cleared after them; EchoPeer and PlainClient take
// their certificate files from it.
nbx::test::TlsFixture* g_certs = nullptr;
// Written on the peer's thread; main reads it after that thread has been joined by ~EchoPeer.
std::string g_negotiated;  // what the peer last agreed on, for the summary

// ---- the echo peer -----------------------------------------------------------------------

class EchoPeer {
public:
    EchoPeer() {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // OpenSSL keeps the TLS 1.3 suites apart from the TLS 1.2 cipher list, so both calls are
        // needed to hold the peer to AES-GCM in either version.
        SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
        auto id = g_certs->server();
        ok_ = SSL_CTX_use_certificate_file(ctx_, id.cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx_, id.key.c_str(), SSL_FILETYPE_PEM) == 1;
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        // bind was given port 0, so getsockname is what tells the port the clients must connect
        // to.
        ok_ = ok_ && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(listen_, 4) == 0 &&
              ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        // Started last, because run() reads ok_, ctx_ and listen_. It is started even when set-up
        // failed, so the destructor always has a thread to join; run() then returns at once.
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        // Waits for run() to end, which happens when the client closes its connection, so the
        // client has to be destroyed before the peer.
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return port_; }

private:
    // Serves a single connection and returns, so each benchmark call needs a peer of its own.
    void run() {
        // If no client connects within 20 seconds the thread gives up, which keeps the join in the
        // destructor from blocking for good.
        pollfd p{listen_, POLLIN, 0};
        if (!ok_ || ::poll(&p, 1, 20000) != 1) return;
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        set_timeouts(fd);
        // Without TCP_NODELAY a small echo could be held back until earlier data is acknowledged,
        // which would distort the ping-pong.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            g_negotiated = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
            std::vector<char> buf(65536);
            for (;;) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                // On a blocking socket SSL_write takes the whole buffer or fails, so any other
                // result ends the echo, as does a closed connection or a timed-out read.
                if (n <= 0 || SSL_write(ssl, buf.data(), n) != n) break;
            }
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
    }

    SSL_CTX* ctx_ = nullptr;
    bool ok_ = false;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// ---- the library's client ----------------------------------------------------------------

// The client's callbacks run on the dispatcher under the main lock; a task is set up under
// it too and the caller waits for the task's end. A send that took nothing is retried with
// the same length on the next write or read event.
class LibClient {
public:
    explicit LibClient(unsigned short port) {
        // The callbacks are bound before the client is opened, so no event can arrive without a
        // handler. Each gets this back as its pointer p.
        net_tcp_client_bind_read(c_, &LibClient::on_read, this);
        net_tcp_client_bind_write(c_, &LibClient::on_write, this);
        net_tcp_client_bind_disconnect(c_, &LibClient::on_disconnect, this);
        net_tcp_client_set_remote(c_, "127.0.0.1", port);
        // Opening may succeed before the connection is usable; the warm-up round trips in the
        // benchmarks are what show that it carries data.
        ok_ = net_tcp_client_open(c_, NBX_INVALID_SOCKET) == 1;
        std::memset(chunk_, 'b', sizeof chunk_);
    }
    ~LibClient() { net_tcp_client_destroy(c_); }
    bool ok() const { return ok_; }

    // Seconds for count round trips of kMessage bytes, or -1.
    double ping_pong(int count) {
        return run([&] {
            target_ = static_cast<std::size_t>(count) * kMessage;
            // A window of one message means the next one leaves only as the echo of the last comes
            // back. 20000 trips make a target of 1,280,000 bytes.
            window_ = kMessage;
        });
    }
    // Seconds to have bytes echoed with at most kWindow in flight, or -1.
    double bulk(std::size_t bytes) {
        return run([&] {
            target_ = bytes;
            window_ = kWindow;
        });
    }

private:
    template <class Setup>
    double run(Setup setup) {
        // The counters and the first flush share one hold of the main lock, so no callback sees a
        // half-prepared task.
        sdk_main_lock();
        sent_ = received_ = 0;
        retry_len_ = 0;
        done_ = failed_ = false;
        setup();
        // Taken after the lock is held, so time spent waiting for the lock is not measured.
        auto t0 = Clock::now();
        flush();
        // Must be released before the wait below: the callbacks that move the task forward need
        // this lock.
        sdk_main_unlock();
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping too, so a task that flush() has already failed
        // returns without waiting.
        bool ended = cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                  [&] { return done_ || failed_; });
        double secs = seconds_since(t0);
        // A timeout and a failure both come back as -1, which the callers test with s < 0.
        return ended && done_ ? secs : -1;
    }
    // Sets the flag under mu_, the mutex the waiter checks it with, so the wake-up cannot fall
    // between its check and its sleep.
    void finish(bool ok) {
        std::lock_guard lock(mu_);
        (ok ? done_ : failed_) = true;
        cv_.notify_all();
    }
    // Sends until the target or the window is reached; the main lock must be held. In bulk, four
    // chunks of 16384 fill the 65536 window; if 10000 bytes then come back, the next send is 10000
    // bytes long. received_ never passes sent_ on an exact echo, so the unsigned difference does
    // not wrap.
    void flush() {
        while (sent_ < target_ && sent_ - received_ < window_) {
            // A kept length still fits: it was within target and window when it was computed, and
            // echoes arriving since then only add room.
            std::size_t len = retry_len_ ? retry_len_
                                         : std::min({kChunk, target_ - sent_,
                                                     window_ - (sent_ - received_)});
            int n = net_tcp_client_send(c_, chunk_, static_cast<int>(len));
            if (n > 0) {
                // Counts what was really taken, which may be less than len; the loop works out the
                // rest afresh.
                sent_ += static_cast<std::size_t>(n);
                retry_len_ = 0;
            } else if (n == 0) {
                retry_len_ = len;
                return;
            } else {
                finish(false);
                return;
            }
        }
    }
    static int on_read(net_tcp_client* c, void* p) {
        auto* self = static_cast<LibClient*>(p);
        // Static, so 64 KiB stay off the dispatcher's stack, and one per thread.
        static thread_local char buf[65536];
        for (;;) {
            int n = net_tcp_client_read(c, buf, sizeof buf);
            if (n < 0) {
                self->finish(false);
                return -1;
            }
            // Zero means there is nothing more to read for now, so all waiting data is drained
            // before the window is looked at again.
            if (n == 0) break;
            self->received_ += static_cast<std::size_t>(n);
        }
        if (self->target_ && self->received_ >= self->target_) {
            // With a target of 0 the test above fails and flush() sends nothing, so later events
            // cannot finish the same task twice.
            self->target_ = 0;
            self->finish(true);
            return 0;
        }
        // The bytes just received have made room in the window; this is also where a refused send
        // gets another try.
        self->flush();
        return 0;
    }
    static int on_write(net_tcp_client*, void* p) {
        static_cast<LibClient*>(p)->flush();
        return 0;
    }
    static int on_disconnect(net_tcp_client*, void* p) {
        // Wakes the waiting caller at once when the connection is lost, instead of leaving it to
        // the two-minute limit.
        static_cast<LibClient*>(p)->finish(false);
        return 0;
    }

    net_tcp_client* c_ = net_tcp_client_create();
    bool ok_ = false;
    char chunk_[kChunk];
    // All of these are guarded by the main lock; retry_len_ is 0 when no refused send is pending.
    std::size_t target_ = 0, window_ = 0, sent_ = 0, received_ = 0, retry_len_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, failed_ = false;
};

// ---- the plain OpenSSL client -------------------------------------------------------------

class PlainClient {
public:
    explicit PlainClient(unsigned short port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // The peer's certificate must chain to the CA file loaded below, or the handshake fails
        // and ok_ stays false.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        const std::string folder = g_certs->client_folder();
        // The file name is appended directly, so the folder has to end in a slash.
        SSL_CTX_load_verify_locations(ctx_, (folder + "ca-cert.pem").c_str(), nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        set_timeouts(fd_);
        sockaddr_in a = loopback(port);
        // Leaves ssl_ null and ok_ false; the destructor allows for that, but ping_pong and bulk
        // must not be called then.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // Has to be set before SSL_connect, since the certificate's address is checked during the
        // handshake.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        ok_ = SSL_connect(ssl_) == 1;
        std::memset(chunk_, 'b', sizeof chunk_);
    }
    ~PlainClient() {
        // SSL_set_fd does not give the socket to the SSL object, so the socket is closed
        // separately afterwards.
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }

    double ping_pong(int count) {
        auto t0 = Clock::now();
        char back[kMessage];
        for (int i = 0; i < count; ++i) {
            if (SSL_write(ssl_, chunk_, kMessage) != kMessage) return -1;
            // TLS may return fewer bytes than asked for, so reading goes on until all 64 are back.
            for (int got = 0; got < kMessage;) {
                int n = SSL_read(ssl_, back + got, kMessage - got);
                if (n <= 0) return -1;
                got += n;
            }
        }
        return seconds_since(t0);
    }
    double bulk(std::size_t bytes) {
        auto t0 = Clock::now();
        std::vector<char> sink(65536);
        std::size_t sent = 0, received = 0;
        while (received < bytes) {
            // Fills the window, then the read below blocks for one piece of the echo. After the
            // first four chunks, a read of 16384 bytes makes room for exactly one more.
            while (sent < bytes && sent - received < kWindow) {
                int len = static_cast<int>(
                    std::min({kChunk, bytes - sent, kWindow - (sent - received)}));
                // The socket is blocking, so a short count can only mean failure or a timeout.
                if (SSL_write(ssl_, chunk_, len) != len) return -1;
                sent += static_cast<std::size_t>(len);
            }
            int n = SSL_read(ssl_, sink.data(), static_cast<int>(sink.size()));
            if (n <= 0) return -1;
            received += static_cast<std::size_t>(n);
        }
        return seconds_since(t0);
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    char chunk_[kChunk];
};

// ---- the workloads -------------------------------------------------------------------------

template <class Client>
void BM_PingPong(benchmark::State& state) {
    EchoPeer peer;
    // Declared after the peer so that it is destroyed first; closing the connection ends the
    // peer's loop and lets its destructor join.
    Client client(peer.port());
    // The order matters: ping_pong runs only once client.ok() has shown that there is a connection
    // to use.
    if (!peer.ok() || !client.ok() || client.ping_pong(kWarmUps) < 0) {
        state.SkipWithError("no TLS connection");
        return;
    }
    double secs = 0;
    long trips = 0;
    for (auto _ : state) {
        double s = client.ping_pong(kPingPongs);
        if (s < 0) {
            state.SkipWithError("echo failed");
            break;
        }
        // Adds up the time the client measured itself, so the rate leaves out whatever the
        // benchmark loop does around it.
        secs += s;
        trips += kPingPongs;
    }
    if (secs > 0) state.counters["rate"] = trips / secs;
}

template <class Client>
void BM_Bulk(benchmark::State& state) {
    EchoPeer peer;
    Client client(peer.port());
    if (!peer.ok() || !client.ok() || client.ping_pong(kWarmUps) < 0) {
        state.SkipWithError("no TLS connection");
        return;
    }
    double secs = 0, bytes = 0;
    for (auto _ : state) {
        double s = client.bulk(kBulkBytes);
        if (s < 0) {
            state.SkipWithError("echo failed");
            break;
        }
        secs += s;
        // Bytes are counted once although each travels both ways, so the rate is that of echoed
        // data.
        bytes += static_cast<double>(kBulkBytes);
    }
    // In units of 10^6 bytes: two iterations, 536,870,912 bytes, in one second would give about
    // 537.
    if (secs > 0) state.counters["rate"] = bytes / secs / 1e6;
}

// Registers a workload once per client. The names it builds, such as "BM_PingPong/library", are
// the keys main looks up at the end.
#define NBX_TLS(name, iterations)                                                             \
    BENCHMARK_TEMPLATE(name, LibClient)->Name(#name "/library")->Iterations(iterations)      \
        ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(name, PlainClient)->Name(#name "/plain")->Iterations(iterations)      \
        ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond)

NBX_TLS(BM_PingPong, 2);
NBX_TLS(BM_Bulk, 2);

// Keeps the median rate of every benchmark for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.aggregate_name != "median") continue;
            auto it = r.counters.find("rate");
            // function_name is the name without the suffixes for iterations, repetitions and real
            // time, so it matches the plain names main searches for.
            if (it != r.counters.end()) medians[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The log's files go to a working directory of the run's own, removed at the end.
    char dir[] = "/tmp/nbx-tls-bench-XXXXXX";
    char old_cwd[4096];
    // mkdtemp fills in the X's in place, so dir holds the real path from here on; the old
    // directory is kept so it can be returned to before the removal.
    if (!::mkdtemp(dir) || !::getcwd(old_cwd, sizeof old_cwd) || ::chdir(dir) != 0) {
        std::fprintf(stderr, "no working directory\n");
        return 1;
    }
    int rc = 0;
    {
        // This block ends the fixture's life before the working directory is removed.
        nbx::test::TlsFixture certs;
        g_certs = &certs;
        if (!certs.ok()) {
            std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
            rc = 1;
        } else if (sdk_os_startup(0, 0) != 1 || sdk_os_set_usr_flag(1) != 0 ||
                   sdk_os_set_cur_path(certs.client_folder().c_str()) != 0) {
            std::fprintf(stderr, "start-up or TLS set-up failed\n");
            rc = 1;
        } else {
            // Library and plain runs alternate in random order, so that a change in the
            // machine's load during the run weighs on both alike; a flag given on the
            // command line comes later and wins.
            std::string interleave = "--benchmark_enable_random_interleaving=true";
            std::vector<char*> args{argv[0], interleave.data()};
            // The user's arguments follow the built-in flag; argv[0] is already in place, hence
            // argv + 1.
            args.insert(args.end(), argv + 1, argv + argc);
            int n = static_cast<int>(args.size());
            benchmark::Initialize(&n, args.data());
            RateReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            // Runs after the benchmarks have returned, when every LibClient they created has been
            // destroyed.
            sdk_os_cleanup();

            struct {
                const char* name;
                const char* unit;
            } rows[] = {{"BM_PingPong", "round trips/s"}, {"BM_Bulk", "MB/s echoed"}};
            std::printf("\nTLS: %s\n", g_negotiated.c_str());
            std::printf("%-12s %16s %16s %8s\n", "workload", "library", "plain", "ratio");
            for (auto& row : rows) {
                auto lib = reporter.medians.find(std::string(row.name) + "/library");
                auto plain = reporter.medians.find(std::string(row.name) + "/plain");
                // A workload that was filtered out or failed on either side has no median and gets
                // no row; the last test prevents a division by zero.
                if (lib == reporter.medians.end() || plain == reporter.medians.end() ||
                    plain->second <= 0)
                    continue;
                // row.name + 3 skips the "BM_" prefix. A ratio above 1 means the library had the
                // higher rate.
                std::printf("%-12s %16.0f %16.0f %8.2f  (%s)\n", row.name + 3, lib->second,
                            plain->second, lib->second / plain->second, row.unit);
            }
            benchmark::Shutdown();
        }
        // Cleared while certs is still alive, so the global never points at a destroyed fixture.
        g_certs = nullptr;
    }
    // The process has to leave the directory before it is removed.
    if (::chdir(old_cwd) != 0) rc = 1;
    std::error_code ec;
    // With the error_code overload a failed removal neither throws nor changes the exit code.
    std::filesystem::remove_all(dir, ec);
    return rc;
}

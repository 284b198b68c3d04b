// An echo server built on the library against one built on libevent 2.1 (bufferevents),
// with the same client and workloads in one run: 64-byte ping-pong on one connection
// (round trips/s), bulk transfer on one connection (MB/s), and 1,000 connections
// ping-ponging at once (messages/s). Prints the ratio library / libevent of each.
//
// Then, where libuv is found (Debian: libuv1-dev), interleaved rounds of the many-connection
// ping-pong at 100 and at 1,000 connections against a tuned libuv server (one static read
// buffer, uv_try_write first, a queued write only for what the socket did not take): the
// median of each server's rounds and the ratio library / libuv. --uv-rounds N sets the
// rounds (default 7).
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/echo_conn.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/timer.h"

#ifdef NEBRIX_BENCH_LIBUV
#include <uv.h>

#include <algorithm>
#include <atomic>
#endif

namespace {

// The client counts echoes by this size: read_exact waits for this many bytes, and Many::run
// splits what comes back into units of it.
constexpr int kMessage = 64;
constexpr int kPingPongs = 20000;
// 256 MiB, or 268,435,456 bytes, per iteration. The type is std::size_t so that std::min in
// BM_Bulk can compare it with chunk.size().
constexpr std::size_t kBulkBytes = 256u << 20;
constexpr int kManyConnections = 1000;
constexpr int kManyMessages = 400000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname then reads back. The
// socket is closed before returning, so the caller gets just a number and has to bind it itself.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The benchmarks create a server as a local variable and connect straight away, so a constructor
// has to leave it listening and a destructor has to stop it.
struct EchoServer {
    virtual ~EchoServer() = default;
    virtual unsigned short port() const = 0;
};

// ---- the library's echo server -------------------------------------------------------

using LibConn = nbx::test::EchoConn;

struct LibServer : EchoServer {
    net_tcp_server* s = net_tcp_server_create();
    // Holds pointers, not the connections themselves, because each connection's address is
    // registered as its callback argument and must stay the same when the vector grows.
    std::vector<std::unique_ptr<LibConn>> conns;
    unsigned short port_ = free_port();

    LibServer() {
        net_tcp_server_set_local(s, "127.0.0.1", port_);
        net_tcp_server_bind_accept(s, &LibServer::on_accept, this);
        net_tcp_server_open(s);
    }
    // The caller has to close its client sockets first, or the wait below runs through all its
    // 2000 rounds. The bound keeps a connection that never reports closed from hanging the
    // benchmark.
    ~LibServer() override {
        // The clients have closed by now; let each connection see its close event before
        // it goes, so that no event is left for a socket nobody owns.
        for (int i = 0; i < 2000 && !all_closed(); ++i) sdk_os_sleep(1);
        sdk_main_lock();
        conns.clear();
        net_tcp_server_destroy(s);
        sdk_main_unlock();
    }
    unsigned short port() const override { return port_; }

    // True when every connection has status 0, and also when there are none. The main lock is
    // released between polls, so other threads that need it can get on.
    bool all_closed() {
        sdk_main_lock();
        bool closed = true;
        for (auto& e : conns) closed = closed && net_tcp_client_get_status(e->c) == 0;
        sdk_main_unlock();
        return closed;
    }

    static int on_accept(net_tcp_server*, int fd, void* p) {
        auto* self = static_cast<LibServer*>(p);
        auto e = std::make_unique<LibConn>();
        // The callbacks are bound before the open, so they are in place for the first data. If the
        // open fails, the unique_ptr frees the connection on return and conns stays unchanged.
        net_tcp_client_bind_read(e->c, &LibConn::on_read, e.get());
        net_tcp_client_bind_write(e->c, &LibConn::on_write, e.get());
        if (!net_tcp_client_open(e->c, fd)) return 0;
        self->conns.push_back(std::move(e));
        return 1;
    }
};

// ---- the libevent echo server ----------------------------------------------------------

struct EventServer : EchoServer {
    event_base* base = event_base_new();
    evconnlistener* listener = nullptr;
    unsigned short port_ = free_port();
    std::thread loop;

    // The listener is bound before the loop thread starts, so a client that connects right after
    // construction waits in the kernel's backlog instead of being refused.
    EventServer() {
        sockaddr_in a = loopback(port_);
        listener = evconnlistener_new_bind(base, &EventServer::on_accept, nullptr,
                                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                           reinterpret_cast<sockaddr*>(&a), sizeof a);
        loop = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    // The loop thread is joined before anything is freed, because until then it may still be using
    // the listener and the base.
    ~EventServer() override {
        event_base_loopbreak(base);
        loop.join();
        evconnlistener_free(listener);
        event_base_free(base);
    }
    unsigned short port() const override { return port_; }

    // Moves whatever has arrived to the output buffer, leaving the input empty. Message boundaries
    // play no part, so half a message is echoed as it comes.
    static void on_read(bufferevent* bev, void*) {
        evbuffer_add_buffer(bufferevent_get_output(bev), bufferevent_get_input(bev));
    }
    // No list of bufferevents is kept, so each one is freed here when its peer closes or fails.
    // BEV_OPT_CLOSE_ON_FREE closes the socket with it.
    static void on_event(bufferevent* bev, short what, void*) {
        if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
    }
    static void on_accept(evconnlistener* l, evutil_socket_t fd, sockaddr*, int, void*) {
        bufferevent* bev =
            bufferevent_socket_new(evconnlistener_get_base(l), fd, BEV_OPT_CLOSE_ON_FREE);
        // Reads and writes of up to 64 KiB, as the library's echo server makes them.
        bufferevent_set_max_single_read(bev, 65536);
        bufferevent_set_max_single_write(bev, 65536);
        bufferevent_setcb(bev, &EventServer::on_read, nullptr, &EventServer::on_event, nullptr);
        bufferevent_enable(bev, EV_READ | EV_WRITE);
    }
};

// ---- the client, the same for both ----------------------------------------------------

int connect_to(unsigned short port, bool blocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Turns off Nagle's algorithm, so that a 64-byte message leaves at once rather than waiting
    // for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that stalls ends the measurement with an error instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Set only after connect, which on a non-blocking socket could return before the connection is
    // up and be taken for a failure.
    if (!blocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// TCP may split a message: if 40 of 64 bytes arrive first, the next recv asks for the other 24.
// Returns false on a close, an error or the 10 s receive timeout.
bool read_exact(int fd, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

template <class Server>
void BM_PingPong(benchmark::State& state) {
    Server server;
    int fd = connect_to(server.port(), true);
    char msg[kMessage], back[kMessage];
    std::memset(msg, 'p', sizeof msg);
    double secs = 0;
    long trips = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPingPongs; ++i) {
            if (::send(fd, msg, sizeof msg, 0) != kMessage || !read_exact(fd, back, sizeof back)) {
                state.SkipWithError("echo failed");
                break;
            }
        }
        secs += seconds_since(t0);
        trips += kPingPongs;
    }
    // The rate is worked out from the time summed here, so server start-up and connecting stay out
    // of it. RateReporter finds the counter by the name "rate", so both have to change together.
    state.counters["rate"] = trips / secs;
    ::close(fd);
}

template <class Server>
void BM_Bulk(benchmark::State& state) {
    Server server;
    int fd = connect_to(server.port(), true);
    double secs = 0;
    double bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // Sending needs its own thread. If one thread sent all 256 MiB before reading, the unread
        // echoes would fill the socket buffers, the server could not write on, and both sides
        // would stall.
        std::thread writer([fd] {
            std::vector<char> chunk(65536, 'b');
            for (std::size_t sent = 0; sent < kBulkBytes;) {
                ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBulkBytes - sent), 0);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> sink(1 << 20);
        std::size_t got = 0;
        while (got < kBulkBytes) {
            ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // After a failed read the writer may still be sending. Its send then fails or hits the 10
        // s limit, which ends the thread, so this join returns.
        writer.join();
        secs += seconds_since(t0);
        bytes += static_cast<double>(got);
        if (got != kBulkBytes) state.SkipWithError("short echo");
    }
    // In units of 1,000,000 bytes, counting the echoed bytes once although they cross the
    // connection both ways: 268,435,456 bytes in 0.1 s give about 2684.
    state.counters["rate"] = bytes / secs / 1e6;
    ::close(fd);
}

// Many connections with one 64-byte message in flight on each; a full echo sends the next.
struct Many {
    // A connection is known by its index here, which is also its index in have and the value epoll
    // hands back, so the order must not change after open.
    std::vector<int> fds;
    int ep = -1;
    std::vector<int> have;

    // On failure the sockets opened so far stay in fds for the destructor to close, and ep stays
    // -1.
    bool open(unsigned short port, int connections) {
        for (int i = 0; i < connections; ++i) {
            int fd = connect_to(port, false);
            if (fd < 0) return false;
            fds.push_back(fd);
        }
        ep = ::epoll_create1(0);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
        }
        have.assign(fds.size(), 0);
        return true;
    }
    ~Many() {
        if (ep >= 0) ::close(ep);
        for (int fd : fds) ::close(fd);
    }

    // Echoes target messages; -1 when the server stalled.
    long run(long target) {
        char msg[kMessage];
        std::memset(msg, 'm', sizeof msg);
        long done = 0;
        // Puts the first message in flight on every connection. From here on, each complete echo
        // triggers the next send.
        for (int fd : fds) ::send(fd, msg, sizeof msg, 0);
        epoll_event events[256];
        char buf[4096];
        while (done < target) {
            int n = ::epoll_wait(ep, events, 256, 5000);
            if (n <= 0) return -1L;
            for (int k = 0; k < n; ++k) {
                std::uint32_t i = events[k].data.u32;
                ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
                if (r <= 0) continue;
                have[i] += static_cast<int>(r);
                // have keeps the bytes of an unfinished message between reads: after 50 bytes
                // nothing is counted, and 14 more make 64, which counts one message and sends the
                // next.
                while (have[i] >= kMessage) {
                    have[i] -= kMessage;
                    ++done;
                    ::send(fds[i], msg, sizeof msg, 0);
                }
            }
        }
        // Let the messages still in flight come back, so each run starts clean.
        for (int quiet = 0; quiet < 3;) {
            // Three waits of 20 ms without data end the draining. They fall within the time
            // callers measure around run, for each server alike.
            int n = ::epoll_wait(ep, events, 256, 20);
            if (n <= 0) {
                ++quiet;
                continue;
            }
            for (int k = 0; k < n; ++k)
                while (::recv(fds[events[k].data.u32], buf, sizeof buf, 0) > 0) {
                }
        }
        // The drained bytes were not counted, so a partial count left from before would shift the
        // message boundaries of the next run.
        std::fill(have.begin(), have.end(), 0);
        return done;
    }
};

template <class Server>
void BM_Many(benchmark::State& state) {
    // Declared before many, so destroyed after it: the client sockets are closed by the time the
    // server's destructor waits for its connections to end.
    Server server;
    Many many;
    if (!many.open(server.port(), kManyConnections)) {
        state.SkipWithError("connect failed");
        return;
    }
    // Exchanges about one message per connection before the clock starts, so that accepting the
    // connections weighs less on the timed part.
    if (many.run(kManyConnections) < 0) state.SkipWithError("warm-up failed");
    double secs = 0;
    double messages = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        long done = many.run(kManyMessages);
        secs += seconds_since(t0);
        if (done < 0) {
            state.SkipWithError("echo stalled");
            break;
        }
        messages += static_cast<double>(done);
    }
    state.counters["rate"] = messages / secs;
}

#ifdef NEBRIX_BENCH_LIBUV
// ---- the libuv echo server, tuned -----------------------------------------------------

struct UvServer : EchoServer {
    uv_loop_t loop{};
    uv_tcp_t listener{};
    uv_async_t stop{};
    unsigned short port_ = free_port();
    std::thread thread;
    static inline char buffer[65536];  // one read buffer: the loop reads one socket at a time

    // req has to stay the first member, since on_written casts the request pointer back to Write.
    // rest keeps the bytes alive until then, because uv_write does not copy them.
    struct Write {
        uv_write_t req;
        std::vector<char> rest;
    };

    UvServer() {
        uv_loop_init(&loop);
        uv_tcp_init(&loop, &listener);
        sockaddr_in a = loopback(port_);
        uv_tcp_bind(&listener, reinterpret_cast<const sockaddr*>(&a), 0);
        uv_listen(reinterpret_cast<uv_stream_t*>(&listener), SOMAXCONN, &UvServer::on_connection);
        // uv_async_send may be called from another thread, while closing handles has to happen on
        // the loop's own. The callback closes every handle, this one included, and with none left
        // uv_run returns.
        uv_async_init(&loop, &stop, [](uv_async_t* h) {
            uv_walk(h->loop, [](uv_handle_t* handle, void*) {
                if (!uv_is_closing(handle)) uv_close(handle, &UvServer::on_closed);
            }, nullptr);
        });
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "uv-loop");  // named for profiles
            uv_run(&loop, UV_RUN_DEFAULT);
        });
    }
    ~UvServer() override {
        uv_async_send(&stop);
        thread.join();
        uv_loop_close(&loop);
    }
    unsigned short port() const override { return port_; }

    // Accepted connections are allocated with new and carry their own address in data. The
    // listener, whose data is null, and the async handle are members of the server and must not be
    // deleted.
    static void on_closed(uv_handle_t* h) {
        if (h->type == UV_TCP && h->data) delete static_cast<uv_tcp_t*>(h->data);
    }
    static void on_alloc(uv_handle_t*, size_t, uv_buf_t* buf) {
        *buf = uv_buf_init(buffer, sizeof buffer);
    }
    static void on_written(uv_write_t* req, int) { delete reinterpret_cast<Write*>(req); }
    static void on_read(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
        if (n < 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(s), &UvServer::on_closed);
            return;
        }
        if (n == 0) return;
        uv_buf_t out = uv_buf_init(buf->base, static_cast<unsigned>(n));
        // Takes what the socket accepts now and fails while earlier writes are queued, so the
        // order of bytes holds. If 50,000 of 65,536 bytes go out, the other 15,536 are copied and
        // queued, as the next read reuses the buffer.
        int m = uv_try_write(s, &out, 1);
        if (m == n) return;
        if (m < 0) m = 0;
        auto* w = new Write;
        w->rest.assign(buf->base + m, buf->base + n);
        uv_buf_t rest = uv_buf_init(w->rest.data(), static_cast<unsigned>(w->rest.size()));
        uv_write(&w->req, s, &rest, 1, &UvServer::on_written);
    }
    static void on_connection(uv_stream_t* server, int status) {
        if (status < 0) return;
        auto* c = new uv_tcp_t;
        uv_tcp_init(server->loop, c);
        // Set before uv_accept, because the failure path below relies on it for on_closed to free
        // the handle.
        c->data = c;
        if (uv_accept(server, reinterpret_cast<uv_stream_t*>(c)) != 0) {
            uv_close(reinterpret_cast<uv_handle_t*>(c), &UvServer::on_closed);
            return;
        }
        uv_read_start(reinterpret_cast<uv_stream_t*>(c), &UvServer::on_alloc, &UvServer::on_read);
    }
};

// The client of the comparison runs on several threads, each with its share of the
// connections, so that the server's one thread and not the client sets the pace.
constexpr int kClientThreads = 4;

// One round of one server: messages/s at that many connections, or 0 when it failed.
template <class Server>
double many_round(int connections, long messages) {
    Server server;
    std::vector<std::unique_ptr<Many>> parts;
    for (int t = 0; t < kClientThreads; ++t) {
        parts.push_back(std::make_unique<Many>());
        // The comparison adds one for the first few threads when the division leaves a remainder:
        // 100 connections give 25 each, 10 would give 3, 3, 2 and 2.
        const int share = connections / kClientThreads + (t < connections % kClientThreads);
        if (!parts.back()->open(server.port(), share) || parts.back()->run(share) < 0) return 0;
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (auto& m : parts)
        threads.emplace_back([&, m = m.get()] {
            if (m->run(messages / kClientThreads) < 0) failed = true;
        });
    for (auto& t : threads) t.join();
    double secs = seconds_since(t0);
    // Counts the messages asked for, rounded down to a multiple of the thread count. The few that
    // a thread echoes beyond its target are left out.
    return failed ? 0 : static_cast<double>(messages / kClientThreads * kClientThreads) / secs;
}

// Takes a copy, so sorting leaves the caller's rounds in order for the per-round ratios. An even
// count averages the middle two: 1, 2, 3, 4 give 2.5.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Library and libuv take turns, so that both see the same state of the machine.
void compare_with_libuv(int rounds) {
    std::printf("\n%-12s %16s %16s %8s  (messages/s, median of %d interleaved rounds, %d client "
                "threads)\n",
                "connections", "library", "libuv", "ratio", rounds, kClientThreads);
    for (int connections : {100, 1000}) {
        // 2000 messages per connection at 100 connections and 400 at 1000.
        const long messages = connections == 100 ? 200000 : kManyMessages;
        std::vector<double> lib, uv;
        for (int r = 0; r < rounds; ++r) {
            lib.push_back(many_round<LibServer>(connections, messages));
            uv.push_back(many_round<UvServer>(connections, messages));
        }
        const double l = median_of(lib), u = median_of(uv);
        std::printf("%-12d %16.0f %16.0f %8.2f  rounds:", connections, l, u, u > 0 ? l / u : 0);
        for (int r = 0; r < rounds; ++r) std::printf(" %.2f", uv[r] > 0 ? lib[r] / uv[r] : 0);
        std::printf("\n");
    }
}
#endif

// The names built here, such as "BM_Bulk/library", are the keys main looks up for the ratios. Real
// time is used because the servers work on threads of their own.
#define NBX_ECHO(name, iterations)                                                          \
    BENCHMARK_TEMPLATE(name, LibServer)->Name(#name "/library")->Iterations(iterations)    \
        ->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(name, EventServer)->Name(#name "/libevent")->Iterations(iterations) \
        ->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond)

NBX_ECHO(BM_PingPong, 2);
NBX_ECHO(BM_Bulk, 2);
NBX_ECHO(BM_Many, 2);

// Keeps the median rate of every benchmark for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Leaves colour codes out when the output goes to a file or a pipe.
    RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Single runs have an empty aggregate name, and mean and deviation have others, so one
            // value per benchmark is kept.
            if (r.aggregate_name != "median") continue;
            auto it = r.counters.find("rate");
            if (it != r.counters.end()) medians[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Both ends of every connection live in this process, so 1,000 connections alone take 2,000
    // descriptors.
    if (lim.rlim_cur < 8192) {
        lim.rlim_cur = std::max<rlim_t>(8192, lim.rlim_cur);
        if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Has to come before the first event_base_new, so that event_base_loopbreak can wake a loop
    // running on another thread.
    evthread_use_pthreads();
    // Event-driven accepting ("select_config.json" present at start-up, in a directory of
    // its own), so that connections are taken at once and the tick keeps its default.
    char dir[] = "/tmp/nbx-echo-XXXXXX";
    char old_cwd[4096];
    if (!::mkdtemp(dir) || !::getcwd(old_cwd, sizeof old_cwd) || ::chdir(dir) != 0) {
        std::fprintf(stderr, "no working directory for start-up\n");
        return 1;
    }
    if (FILE* f = std::fopen("select_config.json", "w")) std::fclose(f);
    int started = sdk_os_startup(0, 0);
    ::unlink("select_config.json");
    // The directory is left and removed before the start-up result is tested, so it is gone even
    // when start-up failed.
    if (::chdir(old_cwd) != 0 || ::rmdir(dir) != 0 || started != 1) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }
    int uv_rounds = 7;
    bool uv_only = false;
    for (int i = 1; i < argc; ++i) {
        // Text that is not a number becomes 0, which the call to compare_with_libuv raises to one
        // round.
        if (std::strcmp(argv[i], "--uv-rounds") == 0 && i + 1 < argc) uv_rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--uv-only") == 0) uv_only = true;
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    if (!uv_only) benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef NEBRIX_BENCH_LIBUV
    compare_with_libuv(std::max(1, uv_rounds));
#endif
    sdk_os_cleanup();

    struct {
        const char* name;
        const char* unit;
    } rows[] = {{"BM_PingPong", "round trips/s"}, {"BM_Bulk", "MB/s"}, {"BM_Many", "messages/s"}};
    std::printf("\n%-12s %16s %16s %8s\n", "workload", "library", "libevent", "ratio");
    for (auto& row : rows) {
        auto lib = reporter.medians.find(std::string(row.name) + "/library");
        auto ev = reporter.medians.find(std::string(row.name) + "/libevent");
        // A benchmark that was filtered out or skipped has no median, and with --uv-only none has,
        // so its row is dropped. The last test keeps the division below from dividing by zero.
        if (lib == reporter.medians.end() || ev == reporter.medians.end() || ev->second <= 0) continue;
        std::printf("%-12s %16.0f %16.0f %8.2f  (%s)\n", row.name + 3, lib->second, ev->second,
                    lib->second / ev->second, row.unit);
    }
    benchmark::Shutdown();
    return 0;
}

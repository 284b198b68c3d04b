// The net link's receive path against the same framing written on libevent 2.1 bufferevents,
// with the same writers in one run: 64-byte command packets over one link and over 100 links
// (packets/s delivered to the parse callback), and 1460-byte data packets (1440 payload bytes)
// over one link (payload MB/s). The send direction: 64-byte command packets submitted from an
// application thread (net_link_send_command against bufferevent_write on a thread-safe
// bufferevent whose loop runs on its own thread) to the same plain reader (packets/s), and
// the time one lone packet takes from the send call to the reader, against a plain send().
// Prints the ratios library / libevent. Before that, 10,000 idle links on one dispatcher:
// the process memory per link and the CPU time spent while they sit idle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#ifdef NEBRIX_BENCH_LIBEVENT
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "net/tcp_impl.h"
#include "nebrix/link.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCmdPacket = 64;  // header and 44 payload bytes
constexpr int kDataPacket = LINK_MAX_PACKET;
constexpr long kCmdPackets = 20'000'000;
constexpr int kManyLinks = 100;
constexpr long kDataPackets = 2'000'000;
constexpr auto kRunLimit = std::chrono::seconds(60);

constexpr int kIdleLinks = 10'000;
constexpr int kIdleSeconds = 3;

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

unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// count packets of len bytes each (command or data), back to back.
std::vector<uint8_t> packets(int count, int len, bool data) {
    std::vector<uint8_t> b(static_cast<std::size_t>(count) * len);
    for (int i = 0; i < count; ++i) {
        uint8_t* p = b.data() + static_cast<std::size_t>(i) * len;
        std::memset(p + 20, 'a' + i % 26, static_cast<std::size_t>(len - 20));
        if (data) {
            put32(p, LINK_DATA_MAGIC);
            put32(p + 4, static_cast<uint32_t>(i));
            put32(p + 8, htonl(INADDR_LOOPBACK));
            put16(p + 12, 0);
            put16(p + 14, static_cast<uint16_t>(len));
            put32(p + 16, 1);
        } else {
            put32(p, LINK_CMD_MAGIC);
            put16(p + 4, static_cast<uint16_t>(i));
            put16(p + 6, static_cast<uint16_t>(len));
            put32(p + 8, INADDR_LOOPBACK);
            put32(p + 12, INADDR_LOOPBACK);
            put16(p + 16, 0);
            put16(p + 18, static_cast<uint16_t>(len - 20));
        }
    }
    return b;
}

bool wait_for(const std::function<bool()>& done) {
    const auto end = Clock::now() + kRunLimit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// What both receivers hand every whole packet to. Only the receiving thread counts, so a
// plain load and store publish the count without a locked instruction per packet.
struct Sink {
    std::atomic<long> packets{0};
    std::atomic<long>* ends = nullptr;  // counts the connections that ended, when set
    void take(int32_t) {
        packets.store(packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};

struct Receiver {
    virtual ~Receiver() = default;
    virtual unsigned short port() const = 0;
    virtual long connections() const = 0;
    Sink sink;
};

// ---- the library: accepted sockets adopted into links -----------------------------------

struct LibReceiver : Receiver {
    net_tcp_server* server = net_tcp_server_create();
    std::vector<net_link*> links;  // under the main lock
    std::atomic<long> ends{0};     // links whose peer went away
    unsigned short port_ = free_port();

    LibReceiver() {
        sink.ends = &ends;
        net_tcp_server_set_local(server, "127.0.0.1", port_);
        net_tcp_server_bind_accept(server, &LibReceiver::on_accept, this);
        net_tcp_server_open(server);
    }
    ~LibReceiver() override {
        // The writers have closed by now; each link sees its close event before it goes, so
        // that no event is left for a socket nobody owns.
        wait_for([&] { return ends.load() >= connections(); });
        net_tcp_server_destroy(server);
        sdk_main_lock();
        for (net_link* l : links) net_link_destroy(l);
        sdk_main_unlock();
    }
    unsigned short port() const override { return port_; }
    long connections() const override {
        sdk_main_lock();
        long n = static_cast<long>(links.size());
        sdk_main_unlock();
        return n;
    }

    static int32_t on_packet(net_link*, void* udata, int32_t, char*, int32_t len) {
        static_cast<Sink*>(udata)->take(len);
        return 0;
    }
    static int32_t on_end(net_link*, void* udata) {
        static_cast<Sink*>(udata)->ends->fetch_add(1);
        return 0;
    }
    static int on_accept(net_tcp_server*, int fd, void* arg) {
        auto* self = static_cast<LibReceiver*>(arg);
        net_tcp_client* c = net_tcp_client_create();
        net_link* l = net_link_create();
        net_link_set_core(l, c);
        net_link_set_udata(l, &self->sink);
        net_link_bind_parase_protocol(l, &LibReceiver::on_packet);
        net_link_bind_disconnect(l, &LibReceiver::on_end);
        if (!net_tcp_client_open(c, fd)) {
            net_link_destroy(l);
            return 0;
        }
        self->links.push_back(l);
        return 1;
    }
};

#ifdef NEBRIX_BENCH_LIBEVENT
// ---- libevent: the same framing over bufferevents ------------------------------------------

uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The scanner's rules for command and data headers: a magic word, a total length of 20 to
// 1460, a command's payload length within it; anything else moves on by one byte.
void frame(evbuffer* in, Sink* sink) {
    for (;;) {
        const std::size_t avail = evbuffer_get_length(in);
        if (avail < 20) return;
        const uint8_t* h = evbuffer_pullup(in, 20);
        const uint32_t w = get32(h);
        if (w != LINK_CMD_MAGIC && w != LINK_DATA_MAGIC) {
            evbuffer_drain(in, 1);
            continue;
        }
        const bool cmd = w == LINK_CMD_MAGIC;
        const int total = get16(h + (cmd ? 6 : 14));
        if (total > LINK_MAX_PACKET || total < 20 || (cmd && get16(h + 18) > total - 20)) {
            evbuffer_drain(in, 1);
            continue;
        }
        if (avail < static_cast<std::size_t>(total)) return;
        evbuffer_pullup(in, total);
        sink->take(total);
        evbuffer_drain(in, static_cast<std::size_t>(total));
    }
}

struct EventReceiver : Receiver {
    event_base* base = event_base_new();
    evconnlistener* listener = nullptr;
    unsigned short port_ = free_port();
    std::atomic<long> conns{0};
    std::atomic<long> ends{0};
    std::thread loop;

    EventReceiver() {
        sockaddr_in a = loopback(port_);
        listener = evconnlistener_new_bind(base, &EventReceiver::on_accept, this,
                                           LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                           reinterpret_cast<sockaddr*>(&a), sizeof a);
        loop = std::thread([this] {
            // Named like the library's dispatcher, for profiles.
            pthread_setname_np(pthread_self(), "ev-dispatch");
            event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
        });
    }
    ~EventReceiver() override {
        // As for the library: every connection has seen its end before the loop stops.
        wait_for([&] { return ends.load() >= conns.load(); });
        event_base_loopbreak(base);
        loop.join();
        evconnlistener_free(listener);
        event_base_free(base);
    }
    unsigned short port() const override { return port_; }
    long connections() const override { return conns.load(); }

    static void on_read(bufferevent* bev, void* arg) {
        frame(bufferevent_get_input(bev), &static_cast<EventReceiver*>(arg)->sink);
    }
    static void on_event(bufferevent* bev, short what, void* arg) {
        if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
            bufferevent_free(bev);
            static_cast<EventReceiver*>(arg)->ends.fetch_add(1);
        }
    }
    static void on_accept(evconnlistener* l, evutil_socket_t fd, sockaddr*, int, void* arg) {
        auto* self = static_cast<EventReceiver*>(arg);
        bufferevent* bev =
            bufferevent_socket_new(evconnlistener_get_base(l), fd, BEV_OPT_CLOSE_ON_FREE);
        // At most 64 KiB per read event, as the library's links take them.
        bufferevent_set_max_single_read(bev, 65536);
        bufferevent_setcb(bev, &EventReceiver::on_read, nullptr, &EventReceiver::on_event, self);
        bufferevent_enable(bev, EV_READ);
        self->conns.fetch_add(1);
    }
};
#endif

// ---- the writers, the same for both --------------------------------------------------------

int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A receiver that stalls ends the measurement with an error instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Every connection gets per_conn packets, written in chunks of chunk packets, round robin.
template <class R>
void run_packets(benchmark::State& state, int conns, long per_conn, int len, bool data,
                 int chunk, double unit) {
    R receiver;
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
        int fd = connect_to(receiver.port());
        if (fd < 0) {
            state.SkipWithError("connect failed");
            for (int f : fds) ::close(f);
            return;
        }
        fds.push_back(fd);
    }
    if (!wait_for([&] { return receiver.connections() == conns; })) {
        state.SkipWithError("not every connection was taken");
        for (int f : fds) ::close(f);
        return;
    }
    const std::vector<uint8_t> block = packets(chunk, len, data);
    double secs = 0;
    double delivered = 0;
    for (auto _ : state) {
        const long before = receiver.sink.packets.load();
        const long want = before + per_conn * conns;
        const auto t0 = Clock::now();
        std::atomic<bool> wrote{true};
        std::thread writer([&] {
            pthread_setname_np(pthread_self(), "writer");
            for (long sent = 0; sent < per_conn; sent += chunk) {
                const int n = static_cast<int>(std::min<long>(chunk, per_conn - sent));
                for (int fd : fds)
                    if (!write_all(fd, block.data(), static_cast<std::size_t>(n) * len)) {
                        wrote = false;
                        return;
                    }
            }
        });
        const bool done = wait_for([&] { return receiver.sink.packets.load() >= want || !wrote; });
        writer.join();
        secs += seconds_since(t0);
        if (!done || !wrote || receiver.sink.packets.load() != want) {
            state.SkipWithError("not every packet reached the parse callback");
            break;
        }
        delivered += static_cast<double>(per_conn * conns);
    }
    state.counters["rate"] = delivered * unit / secs;
    for (int f : fds) ::close(f);
}

template <class R>
void BM_Cmd1(benchmark::State& state) {
    run_packets<R>(state, 1, kCmdPackets, kCmdPacket, false, 1024, 1.0);
}
template <class R>
void BM_Cmd100(benchmark::State& state) {
    run_packets<R>(state, kManyLinks, kCmdPackets / kManyLinks, kCmdPacket, false, 32, 1.0);
}
template <class R>
void BM_Data1(benchmark::State& state) {
    run_packets<R>(state, 1, kDataPackets, kDataPacket, true, 44, LINK_MAX_PAYLOAD / 1e6);
}

// ---- the send direction: an application thread submits, a plain reader counts -------------

constexpr long kSendPackets = 2'000'000;
constexpr int kSendPayload = kCmdPacket - 20;
constexpr long kSendBacklog = 1 << 20;

// A plain blocking reader on its own thread: counts the bytes of one connection.
struct PlainReader {
    int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    unsigned short port = 0;
    int fd = -1;
    std::atomic<long> bytes{0};
    std::atomic<bool> stop{false};
    std::atomic<Clock::time_point::rep> last_arrival{0};
    std::thread thread;

    PlainReader() {
        sockaddr_in a = loopback(0);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(listen_fd, 1);
    }
    // After the sender connected.
    void start() {
        fd = ::accept(listen_fd, nullptr, nullptr);
        timeval t{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "reader");
            std::vector<char> buf(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n > 0) {
                    last_arrival.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
                    bytes.fetch_add(n, std::memory_order_release);
                } else if (n == 0) {
                    break;
                }
            }
        });
    }
    ~PlainReader() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) ::close(fd);
        ::close(listen_fd);
    }
};

// The library's sender: a link over a client connected to the reader.
struct LibSender {
    net_link* link = net_link_create();
    net_tcp_client* client = net_tcp_client_create();
    bool up = false;
    explicit LibSender(PlainReader& r) {
        net_tcp_client_set_remote(client, "127.0.0.1", r.port);
        net_link_set_core(link, client);
        if (net_tcp_client_open(client, NBX_INVALID_SOCKET) != 1) return;
        r.start();
        up = wait_for([&] { return net_tcp_client_get_status(client) == NET_TCP_CLIENT_CONNECTED; });
    }
    ~LibSender() { net_link_destroy(link); }
    bool send(const uint8_t* payload, long) {
        return net_link_send_command(link, payload, kSendPayload) >= 0;
    }
    long backlog() { return static_cast<long>(net_link_get_queued(link)); }
};

#ifdef NEBRIX_BENCH_LIBEVENT
// libevent's sender: bufferevent_write on a thread-safe bufferevent; its loop writes.
struct EventSender {
    event_base* base = event_base_new();
    bufferevent* bev = nullptr;
    std::thread loop;
    bool up = false;
    explicit EventSender(PlainReader& r) {
        int fd = connect_to(r.port);
        if (fd < 0) return;
        r.start();
        evutil_make_socket_nonblocking(fd);
        bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE);
        bufferevent_enable(bev, EV_WRITE);
        loop = std::thread([this] {
            pthread_setname_np(pthread_self(), "ev-dispatch");
            event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
        });
        up = true;
    }
    ~EventSender() {
        event_base_loopbreak(base);
        if (loop.joinable()) loop.join();
        if (bev) bufferevent_free(bev);
        event_base_free(base);
    }
    // The same packet the library builds: header with a sequence number, then the payload.
    bool send(const uint8_t* payload, long seq) {
        uint8_t p[kCmdPacket] = {};
        put32(p, LINK_CMD_MAGIC);
        put16(p + 4, static_cast<uint16_t>(seq));
        put16(p + 6, kCmdPacket);
        put32(p + 8, INADDR_LOOPBACK);
        put32(p + 12, INADDR_LOOPBACK);
        put16(p + 18, kSendPayload);
        std::memcpy(p + 20, payload, kSendPayload);
        return bufferevent_write(bev, p, sizeof p) == 0;
    }
    long backlog() { return static_cast<long>(evbuffer_get_length(bufferevent_get_output(bev))); }
};
#endif

template <class S>
void BM_Send1(benchmark::State& state) {
    PlainReader reader;
    S sender(reader);
    if (!sender.up) {
        state.SkipWithError("no connection");
        return;
    }
    uint8_t payload[kSendPayload];
    std::memset(payload, 'p', sizeof payload);
    double secs = 0, sent = 0;
    long seq = 0;
    for (auto _ : state) {
        const long want = reader.bytes.load() + kSendPackets * kCmdPacket;
        const auto t0 = Clock::now();
        for (long i = 0; i < kSendPackets; ++i) {
            if (!sender.send(payload, seq++)) {
                state.SkipWithError("a send failed");
                return;
            }
            // Both senders keep at most about 1 MiB waiting, as an application that must not
            // lose packets would (the link's queue would overflow at 20000 packets).
            if (i % 256 == 0)
                while (sender.backlog() > kSendBacklog) std::this_thread::yield();
        }
        if (!wait_for([&] { return reader.bytes.load(std::memory_order_acquire) >= want; })) {
            state.SkipWithError("not every byte reached the reader");
            return;
        }
        secs += seconds_since(t0);
        sent += kSendPackets;
    }
    state.counters["rate"] = sent / secs;
}

// The median time from the send call to the reader's receipt of one lone packet, after a
// pause: the library's net_link_send_command against a plain send() of the same 64 bytes.
void lone_packet_latency() {
    constexpr int kRounds = 2000;
    auto measure = [&](auto&& send_one, PlainReader& reader) {
        std::vector<double> us;
        us.reserve(kRounds);
        for (int i = 0; i < kRounds; ++i) {
            const long before = reader.bytes.load();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            const auto t0 = Clock::now();
            if (!send_one()) return -1.0;
            const auto end = t0 + std::chrono::seconds(5);
            while (reader.bytes.load(std::memory_order_acquire) < before + kCmdPacket)
                if (Clock::now() > end) return -1.0;
            const auto arrived = Clock::time_point(Clock::duration(reader.last_arrival.load()));
            us.push_back(std::chrono::duration<double, std::micro>(arrived - t0).count());
        }
        std::nth_element(us.begin(), us.begin() + kRounds / 2, us.end());
        return us[kRounds / 2];
    };
    uint8_t payload[kSendPayload];
    std::memset(payload, 'p', sizeof payload);
    double lib, raw;
    {
        PlainReader reader;
        LibSender sender(reader);
        lib = sender.up ? measure([&] { return sender.send(payload, 0); }, reader) : -1;
    }
    {
        PlainReader reader;
        int fd = connect_to(reader.port);
        reader.start();
        const std::vector<uint8_t> one = packets(1, kCmdPacket, false);
        raw = fd < 0 ? -1 : measure([&] { return write_all(fd, one.data(), one.size()); }, reader);
        if (fd >= 0) ::close(fd);
    }
    std::printf("\nlone packet, send call to the reader (median of %d, 0.5 ms apart): library %.1f us, "
                "plain send() %.1f us\n",
                kRounds, lib, raw);
}

#define NBX_LINK_ONE(name, receiver, label)                                                   \
    BENCHMARK_TEMPLATE(name, receiver)->Name(#name "/" label)->Iterations(1)->Repetitions(5) \
        ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond)
#ifdef NEBRIX_BENCH_LIBEVENT
#define NBX_LINK(name)                             \
    NBX_LINK_ONE(name, LibReceiver, "library");    \
    NBX_LINK_ONE(name, EventReceiver, "libevent")
#else
#define NBX_LINK(name) NBX_LINK_ONE(name, LibReceiver, "library")
#endif

NBX_LINK(BM_Cmd1);
NBX_LINK(BM_Cmd100);
NBX_LINK(BM_Data1);
BENCHMARK_TEMPLATE(BM_Send1, LibSender)->Name("BM_Send1/library")->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef NEBRIX_BENCH_LIBEVENT
BENCHMARK_TEMPLATE(BM_Send1, EventSender)->Name("BM_Send1/libevent")->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// Keeps the median rate of every benchmark for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.aggregate_name != "median") continue;
            auto it = r.counters.find("rate");
            if (it != r.counters.end()) medians[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// ---- idle links -----------------------------------------------------------------------------

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

// The pages the kernel holds for TCP socket buffers, system-wide ("mem" of /proc/net/sockstat).
long tcp_buffer_pages() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "TCP:") != 0) continue;
        auto at = line.find(" mem ");
        return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 5, nullptr, 10);
    }
    return -1;
}

double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct IdleLinks {
    Sink sink;
    std::atomic<long> ends{0};
    IdleLinks() { sink.ends = &ends; }
    std::vector<net_link*> links;  // under the main lock
    long count() {
        sdk_main_lock();
        long n = static_cast<long>(links.size());
        sdk_main_unlock();
        return n;
    }
    static int on_accept(net_tcp_server*, int fd, void* arg) {
        auto* self = static_cast<IdleLinks*>(arg);
        net_tcp_client* c = net_tcp_client_create();
        net_link* l = net_link_create();
        net_link_set_core(l, c);
        net_link_set_udata(l, &self->sink);
        net_link_bind_parase_protocol(l, &LibReceiver::on_packet);
        net_link_bind_disconnect(l, &LibReceiver::on_end);
        if (!net_tcp_client_open(c, fd)) {
            net_link_destroy(l);
            return 0;
        }
        self->links.push_back(l);
        return 1;
    }
};

// The peers live in a child, so that this process holds only the links' ends. Each peer
// sends one command packet (the link's buffer has been used, as on a live link) and then
// stays silent until the child is told to go.
pid_t start_peers(unsigned short port, int count, int ready_pipe) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Gone with the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    const std::vector<uint8_t> one = packets(1, kCmdPacket, false);
    for (int i = 0; i < count; ++i) {
        int fd = connect_to(port);
        if (fd < 0 || !write_all(fd, one.data(), one.size())) ::_exit(1);
        fds.push_back(fd);
    }
    char c = 1;
    if (::write(ready_pipe, &c, 1) != 1) ::_exit(1);
    ::pause();  // until SIGTERM
    ::_exit(0);
}

void idle_links() {
    IdleLinks idle;
    idle.links.reserve(kIdleLinks);
    net_tcp_server* server = net_tcp_server_create();
    const unsigned short port = free_port();
    net_tcp_server_set_local(server, "127.0.0.1", port);
    net_tcp_server_bind_accept(server, &IdleLinks::on_accept, &idle);
    if (!net_tcp_server_open(server)) {
        std::printf("idle links: no server\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rss_before = status_kib("VmRSS");
    const long tcp_before = tcp_buffer_pages();

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const auto t0 = Clock::now();
    pid_t peers = start_peers(port, kIdleLinks, pipe_fds[1]);
    // Only the child writes: a child that fails ends the read with nothing.
    ::close(pipe_fds[1]);
    char c = 0;
    const bool ready = ::read(pipe_fds[0], &c, 1) == 1;
    const bool all = ready && wait_for([&] { return idle.sink.packets.load() >= kIdleLinks; });
    const double setup = seconds_since(t0);
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const long rss_after = status_kib("VmRSS");
    const long tcp_after = tcp_buffer_pages();
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    ::getrusage(RUSAGE_SELF, &r1);
    const long links = idle.count();

    std::printf("\nidle links: %ld links up (%ld packets delivered) in %.2f s%s\n", links,
                idle.sink.packets.load(), setup, all ? "" : "  ** NOT ALL LINKS CAME UP **");
    std::printf("  VmRSS %ld KiB before, %ld KiB after: %.0f bytes per link (target 4096)\n",
                rss_before, rss_after,
                links ? (rss_after - rss_before) * 1024.0 / static_cast<double>(links) : 0.0);
    std::printf("  of which the link record %zu bytes, the TCP client %zu bytes (allocated)\n",
                sizeof(net_link), sizeof(net_tcp_client));
    std::printf("  kernel TCP buffers (sockstat, system-wide, not in VmRSS): %ld -> %ld pages\n",
                tcp_before, tcp_after);
    std::printf("  CPU while idle for %d s: %.3f ms user+system, %ld voluntary context "
                "switches (target 0 ms)\n",
                kIdleSeconds, (cpu_seconds(r1) - cpu_seconds(r0)) * 1e3,
                r1.ru_nvcsw - r0.ru_nvcsw);

    ::kill(peers, SIGTERM);
    ::waitpid(peers, nullptr, 0);
    wait_for([&] { return idle.ends.load() >= links; });
    net_tcp_server_destroy(server);
    sdk_main_lock();
    for (net_link* l : idle.links) net_link_destroy(l);
    sdk_main_unlock();
}

}  // namespace

int main(int argc, char** argv) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
#ifdef NEBRIX_BENCH_LIBEVENT
    evthread_use_pthreads();
#endif
    // Event-driven accepting ("select_config.json" present at start-up, in a directory of
    // its own), so that connections are taken at once and the tick keeps its default.
    char dir[] = "/tmp/nbx-link-bench-XXXXXX";
    char old_cwd[4096];
    if (!::mkdtemp(dir) || !::getcwd(old_cwd, sizeof old_cwd) || ::chdir(dir) != 0) {
        std::fprintf(stderr, "no working directory for start-up\n");
        return 1;
    }
    if (FILE* f = std::fopen("select_config.json", "w")) std::fclose(f);
    int started = sdk_os_startup(0, 0);
    ::unlink("select_config.json");
    if (::chdir(old_cwd) != 0 || ::rmdir(dir) != 0 || started != 1) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }
    // Library and libevent runs alternate in random order, so that a change in the machine's
    // load during the run weighs on both alike; a flag given on the command line comes later
    // and wins.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args{argv[0], interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int nargs = static_cast<int>(args.size());
    benchmark::Initialize(&nargs, args.data());
    if (lim.rlim_cur < static_cast<rlim_t>(kIdleLinks) + 64)
        std::printf("idle links: RLIMIT_NOFILE is %llu, too few for %d links\n",
                    static_cast<unsigned long long>(lim.rlim_cur), kIdleLinks);
    else
        idle_links();

    lone_packet_latency();

    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    sdk_os_cleanup();

    struct {
        const char* name;
        const char* unit;
        double target;
    } rows[] = {{"BM_Cmd1", "packets/s, 64-byte commands, 1 link", 1e6},
                {"BM_Cmd100", "packets/s, 64-byte commands, 100 links", 0},
                {"BM_Data1", "payload MB/s, 1460-byte data packets, 1 link", 0},
                {"BM_Send1", "packets/s, 64-byte commands sent from an application thread, 1 link", 0}};
    std::printf("\n%-10s %14s %14s %7s\n", "workload", "library", "libevent", "ratio");
    for (auto& row : rows) {
        auto lib = reporter.medians.find(std::string(row.name) + "/library");
        auto ev = reporter.medians.find(std::string(row.name) + "/libevent");
        if (lib == reporter.medians.end()) continue;
        const bool ref = ev != reporter.medians.end() && ev->second > 0;
        std::string target = row.target > 0 && lib->second < row.target
                                 ? "  ** below " + std::to_string(static_cast<long>(row.target)) + " **"
                                 : "";
        if (ref && lib->second < ev->second) target += "  ** ratio below 1 **";
        if (ref)
            std::printf("%-10s %14.0f %14.0f %7.2f  (%s)%s\n", row.name + 3, lib->second,
                        ev->second, lib->second / ev->second, row.unit, target.c_str());
        else
            std::printf("%-10s %14.0f %14s %7s  (%s)%s\n", row.name + 3, lib->second, "-", "-",
                        row.unit, target.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

// The main lock's fairness while a peer floods a link: an application thread takes
// sdk_main_lock every 10 ms (as a user interface or a control loop would) while a plain
// socket sends 64-byte command packets to a link flat out. Prints the waiter's wait for the
// lock (p50, p99, max) and the calls it made, and the flood's packets/s delivered to the
// parse callback with and without the waiter, in interleaved rounds of one run (medians),
// with the ratio. Targets: p99 at most 2 ms, max at most 10 ms, rate ratio at least 0.9.
//
//   build/bench/main_lock_bench [--rounds N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPacket = 64;  // header and 44 payload bytes
constexpr auto kPeriod = std::chrono::milliseconds(10);

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::vector<uint8_t> command_packets(int count) {
    std::vector<uint8_t> b(static_cast<std::size_t>(count) * kPacket);
    for (int i = 0; i < count; ++i) {
        uint8_t* p = b.data() + static_cast<std::size_t>(i) * kPacket;
        std::memset(p + 20, 'a' + i % 26, kPacket - 20);
        put32(p, LINK_CMD_MAGIC);
        put16(p + 4, static_cast<uint16_t>(i));
        put16(p + 6, kPacket);
        put32(p + 8, INADDR_LOOPBACK);
        put32(p + 12, INADDR_LOOPBACK);
        put16(p + 16, 0);
        put16(p + 18, kPacket - 20);
    }
    return b;
}

// A server whose accepted sockets become links that count their packets.
struct Receiver {
    net_tcp_server* server = net_tcp_server_create();
    std::vector<net_link*> links;  // under the main lock
    std::atomic<long> packets{0};
    std::atomic<long> ends{0};
    unsigned short port = 0;

    Receiver() {
        net_tcp_server_set_local(server, "127.0.0.1", 0);
        net_tcp_server_bind_accept(server, &Receiver::on_accept, this);
        char ip[64];
        if (net_tcp_server_open(server)) net_tcp_server_get_local(server, ip, &port);
    }
    ~Receiver() {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (ends.load() < accepted() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        net_tcp_server_destroy(server);
        sdk_main_lock();
        for (net_link* l : links) net_link_destroy(l);
        sdk_main_unlock();
    }
    long accepted() {
        sdk_main_lock();
        long n = static_cast<long>(links.size());
        sdk_main_unlock();
        return n;
    }
    static int32_t on_packet(net_link*, void* udata, int32_t, char*, int32_t) {
        auto* self = static_cast<Receiver*>(udata);
        self->packets.store(self->packets.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        return 0;
    }
    static int32_t on_end(net_link*, void* udata) {
        static_cast<Receiver*>(udata)->ends.fetch_add(1);
        return 0;
    }
    static int on_accept(net_tcp_server*, int fd, void* arg) {
        auto* self = static_cast<Receiver*>(arg);
        net_tcp_client* c = net_tcp_client_create();
        net_link* l = net_link_create();
        net_link_set_core(l, c);
        net_link_set_udata(l, self);
        net_link_bind_parase_protocol(l, &Receiver::on_packet);
        net_link_bind_disconnect(l, &Receiver::on_end);
        if (!net_tcp_client_open(c, fd)) {
            net_link_destroy(l);
            return 0;
        }
        self->links.push_back(l);
        return 1;
    }
};

// A peer that sends command packets as fast as the link takes them, until told to stop.
struct Flood {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread writer;

    explicit Flood(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{1, 0};  // a stalled receiver cannot hang the writer
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        writer = std::thread([this] {
            const std::vector<uint8_t> batch = command_packets(1024);
            while (!stop.load(std::memory_order_relaxed)) {
                std::size_t off = 0;
                while (off < batch.size() && !stop.load(std::memory_order_relaxed)) {
                    ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
                    if (n > 0)
                        off += static_cast<std::size_t>(n);
                    else if (errno != EAGAIN && errno != EINTR)
                        return;
                }
            }
        });
    }
    ~Flood() {
        stop = true;
        if (writer.joinable()) writer.join();
        if (fd >= 0) ::close(fd);
    }
};

// Takes the main lock every period until the deadline; the waits in microseconds.
std::vector<double> wait_for_the_lock(Clock::time_point until) {
    std::vector<double> waits;
    for (auto next = Clock::now(); next < until; next += kPeriod) {
        std::this_thread::sleep_until(next);
        const auto t0 = Clock::now();
        sdk_main_lock();
        const auto t1 = Clock::now();
        sdk_main_unlock();
        waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // A wait longer than the period costs calls, as it would cost an application.
        if (Clock::now() > next + kPeriod) next = Clock::now() - kPeriod;
    }
    return waits;
}

struct Round {
    double rate = 0;  // packets/s
    std::vector<double> waits;
};

Round flood_round(Receiver& rx, double seconds, bool waiter) {
    Round r;
    const long before = rx.packets.load();
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
    if (waiter)
        r.waits = wait_for_the_lock(until);
    else
        std::this_thread::sleep_until(until);
    r.rate = static_cast<double>(rx.packets.load() - before) / seconds_since(t0);
    return r;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.5, std::atof(argv[i + 1]));
    }
    // Event-driven accepting ("select_config.json" present at start-up, in a directory of
    // its own), so that the flood's connection is taken at once.
    char dir[] = "/tmp/nbx-lock-XXXXXX";
    char old_cwd[4096];
    if (!::mkdtemp(dir) || !::getcwd(old_cwd, sizeof old_cwd) || ::chdir(dir) != 0) return 1;
    if (FILE* f = std::fopen("select_config.json", "w")) std::fclose(f);
    const int started = sdk_os_startup(0, 0);
    ::unlink("select_config.json");
    if (::chdir(old_cwd) != 0 || ::rmdir(dir) != 0 || started != 1) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }

    int rc = 0;
    {
        Receiver rx;
        Flood flood(rx.port);
        const auto ready = Clock::now() + std::chrono::seconds(10);
        while ((flood.fd < 0 || rx.packets.load() == 0) && Clock::now() < ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (flood.fd < 0 || rx.packets.load() == 0) {
            std::fprintf(stderr, "the flood did not reach the link\n");
            rc = 1;
        } else {
            flood_round(rx, 0.5, false);  // warm-up
            std::vector<double> alone, beside, waits;
            std::vector<std::size_t> calls;
            for (int i = 0; i < rounds; ++i) {
                alone.push_back(flood_round(rx, seconds, false).rate);
                Round r = flood_round(rx, seconds, true);
                beside.push_back(r.rate);
                calls.push_back(r.waits.size());
                waits.insert(waits.end(), r.waits.begin(), r.waits.end());
                std::printf("round %d: %.0f packets/s alone, %.0f beside the waiter, %zu calls\n",
                            i + 1, alone.back(), beside.back(), r.waits.size());
            }
            const double p50 = percentile(waits, 0.5) / 1000, p99 = percentile(waits, 0.99) / 1000,
                         max = percentile(waits, 1.0) / 1000;
            const double ratio = median(beside) / median(alone);
            const auto expected = static_cast<std::size_t>(seconds * 1000 / 10);
            std::printf("\nwaiter: every 10 ms for %.1f s, %d rounds: wait p50 %.3f ms, p99 %.3f ms, "
                        "max %.3f ms; calls per round %zu to %zu of about %zu\n",
                        seconds, rounds, p50, p99, max, *std::min_element(calls.begin(), calls.end()),
                        *std::max_element(calls.begin(), calls.end()), expected);
            std::printf("flood: %.0f packets/s alone, %.0f beside the waiter (medians): ratio %.3f\n",
                        median(alone), median(beside), ratio);
            std::printf("targets: p99 <= 2 ms %s, max <= 10 ms %s, ratio >= 0.9 %s\n",
                        p99 <= 2 ? "met" : "MISSED", max <= 10 ? "met" : "MISSED",
                        ratio >= 0.9 ? "met" : "MISSED");
        }
    }
    sdk_os_cleanup();
    return rc;
}

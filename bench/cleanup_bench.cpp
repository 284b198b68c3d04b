// How long the last cleanup takes, at the default 1000 ms tick, with a TCP server open, a
// TCP client connected to it (and its accepted end) and a timer, over 20 start-up and
// cleanup cycles. The owners close their clients and destroy the timer first; the server is
// left for the cleanup to close. Prints the median and the slowest cleanup, and the
// process's dispatcher threads and descriptors before the first cycle and after the last.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/timer.h"
#include "net/runtime.h"
#include "net/tcp_impl.h"
#include "support/net_support.h"

namespace {

constexpr int kCycles = 20;

using Clock = std::chrono::steady_clock;

struct Accepted {
    net_tcp_client* client = nullptr;
};

int take(net_tcp_server*, int fd, void* p) {
    auto* a = static_cast<Accepted*>(p);
    if (a->client) return 0;
    a->client = net_tcp_client_create();
    return net_tcp_client_open(a->client, fd);
}

bool connected(net_tcp_client* c) {
    sdk_main_lock();
    bool up = net_tcp_client_get_status(c) == nbx::net::kStatusConnected;
    sdk_main_unlock();
    return up;
}

bool accepted(const Accepted& a) {
    sdk_main_lock();
    bool got = a.client != nullptr;
    sdk_main_unlock();
    return got;
}

// One cycle up to the cleanup; false when the connection did not come up.
bool open_everything(net_tcp_server** server, net_tcp_client** client, Accepted* peer,
                     sdk_timer** timer) {
    using nbx::test::wait_until;
    *server = net_tcp_server_create();
    net_tcp_server_set_local(*server, "127.0.0.1", nbx::test::free_port(SOCK_STREAM));
    net_tcp_server_bind_accept(*server, take, peer);
    if (!net_tcp_server_open(*server)) return false;
    char ip[16] = "";
    unsigned short port = 0;
    net_tcp_server_get_local(*server, ip, &port);
    *timer = sdk_timer_create([](void*) {}, 3000, nullptr);
    *client = net_tcp_client_create();
    net_tcp_client_set_remote(*client, "127.0.0.1", port);
    if (!net_tcp_client_open(*client, NBX_INVALID_SOCKET)) return false;
    if (!wait_until([&] { return connected(*client); }, 5000)) return false;
    // Accepting waits for the next tick's polling; one posted now saves up to a second.
    nbx::net::os_post({nbx::net::MsgKind::tick, 0, 0});
    return wait_until([&] { return accepted(*peer); }, 5000);
}

void BM_CleanupWithOpenSockets(benchmark::State& state) {
    sdk_os_set_timer_interval(1000);
    const int threads_before = nbx::test::count_threads();
    const int all_threads_before = nbx::test::count_entries("/proc/self/task");
    const int fds_before = nbx::test::count_fds();
    std::vector<double> cleanup_ms;
    for (auto _ : state) {
        if (sdk_os_startup(0, 0) != 1) {
            state.SkipWithError("start-up failed");
            return;
        }
        net_tcp_server* server = nullptr;
        net_tcp_client* client = nullptr;
        sdk_timer* timer = nullptr;
        Accepted peer;
        bool up = open_everything(&server, &client, &peer, &timer);
        if (client) net_tcp_client_destroy(client);
        if (peer.client) net_tcp_client_destroy(peer.client);
        if (timer) sdk_timer_destroy(timer);
        auto t0 = Clock::now();
        sdk_os_cleanup();
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (server) net_tcp_server_destroy(server);
        if (!up) {
            state.SkipWithError("the connection did not come up");
            return;
        }
        state.SetIterationTime(secs);
        cleanup_ms.push_back(secs * 1e3);
    }
    // A joined thread can stay listed by the kernel for a moment.
    nbx::test::wait_until([&] { return nbx::test::count_threads() == threads_before; }, 1000);
    std::sort(cleanup_ms.begin(), cleanup_ms.end());
    const std::size_t n = cleanup_ms.size();
    state.counters["median_ms"] = (cleanup_ms[(n - 1) / 2] + cleanup_ms[n / 2]) / 2;
    state.counters["max_ms"] = cleanup_ms.back();
    state.counters["threads_before"] = threads_before;
    state.counters["threads_after"] = nbx::test::count_threads();
    state.counters["all_threads_before"] = all_threads_before;
    state.counters["all_threads_after"] = nbx::test::count_entries("/proc/self/task");
    state.counters["fds_before"] = fds_before;
    state.counters["fds_after"] = nbx::test::count_fds();
}
BENCHMARK(BM_CleanupWithOpenSockets)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kCycles);

}  // namespace

BENCHMARK_MAIN();

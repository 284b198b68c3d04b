// Start-up and cleanup in every order, from callbacks and from other threads: one
// dispatcher thread while the runtime is started, none after the last cleanup, and no
// callback running after a cleanup returns.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/timer.h"
#include "net/runtime.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "support/child_process.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The fork test's child starts a runtime, threads included, which ThreadSanitizer allows in
// the child of a threaded parent only when told so.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
#endif

using namespace nbx::test;
namespace net = nbx::net;

namespace {

// Runs a start-up or cleanup on a thread of its own, so that one that never returns fails
// the test instead of hanging it.
int returns_within_bound(int (*call)(), bool* returned) {
    auto rc = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([rc, done, call] {
        *rc = call();
        *done = true;
    });
    *returned = wait_until([&] { return done->load(); });
    if (*returned)
        t.join();
    else
        t.detach();  // it holds only the shared flags
    return rc->load();
}

int final_cleanup() { return sdk_os_cleanup(); }

// A runtime that dispatches: a period-0 timer is called on ticks that come after it.
bool dispatches() {
    std::atomic<int> calls{0};
    sdk_timer* t = sdk_timer_create([](void* p) { ++*static_cast<std::atomic<int>*>(p); }, 0, &calls);
    if (!t) return false;
    bool ok = wait_until([&] { return calls.load() >= 3; });
    sdk_timer_destroy(t);
    return ok;
}

enum class Trigger { timer_callback, socket_callback };
enum class Restart { same_callback, other_thread_at_once, later };

struct Order {
    Trigger trigger;
    Restart restart;
    const char* name;
};

// What the callback does and what it saw; shared with the test thread.
struct InCallback {
    Restart restart;
    std::atomic<bool> entered{false};
    std::atomic<int> cleanup_rc{0};
    std::atomic<int> startup_rc{0};
    std::atomic<bool> cleaned{false};  // the cleanup (and a start-up of its own) returned
    std::atomic<bool> done{false};     // the callback returned to the dispatcher
    sdk_timer* timer = nullptr;
    net_tcp_client* client = nullptr;

    void run() {
        cleanup_rc = sdk_os_cleanup();
        if (restart == Restart::same_callback) startup_rc = sdk_os_startup(0, 0);
        cleaned = true;
        // Work left after the cleanup, so that a start-up "at once" on another thread
        // meets a dispatcher that has not finished yet.
        if (restart == Restart::other_thread_at_once) sdk_os_sleep(20);
        done = true;
    }
};

void on_timer(void* p) {
    auto* c = static_cast<InCallback*>(p);
    if (c->entered.exchange(true)) return;
    sdk_timer_destroy(c->timer);
    c->run();
}

int on_read(net_tcp_client* client, void* p) {
    auto* c = static_cast<InCallback*>(p);
    char buf[64];
    while (net_tcp_client_read(client, buf, sizeof buf) > 0) {
    }
    if (c->entered.exchange(true)) return 0;
    net_tcp_client_close(client);  // the owner closes its clients before cleanup
    c->run();
    return 0;
}

// A loopback listener the client connects to; the test accepts and writes the byte that
// raises the client's read callback.
struct Peer {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int conn = -1;
    unsigned short port = 0;
    Peer() {
        sockaddr_in a = loopback4(0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        port = local_port(listener);
    }
    ~Peer() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }
    bool accept_and_send() {
        if (!wait_until([&] { return (conn = ::accept(listener, nullptr, nullptr)) >= 0; }))
            return false;
        return ::send(conn, "x", 1, MSG_NOSIGNAL) == 1;
    }
};

void PrintTo(const Order& order, std::ostream* os) { *os << order.name; }

class StartupCleanupOrders : public ::testing::TestWithParam<Order> {};

TEST_P(StartupCleanupOrders, OneDispatcherWhileStartedNoneAfterTheLastCleanup) {
    const Order order = GetParam();
    LogCapture log;  // keeps the runtime's reports of stale events off stderr
    const int threads = count_threads();
    const int fds = count_fds();
    sdk_os_set_timer_interval(2);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);

    InCallback ctx;
    ctx.restart = order.restart;
    std::unique_ptr<Peer> peer;
    if (order.trigger == Trigger::timer_callback) {
        sdk_main_lock();  // the callback reads ctx.timer: no tick before it is stored
        ctx.timer = sdk_timer_create(on_timer, 0, &ctx);
        sdk_main_unlock();
        ASSERT_NE(ctx.timer, nullptr);
    } else {
        peer = std::make_unique<Peer>();
        ctx.client = net_tcp_client_create();
        net_tcp_client_set_remote(ctx.client, "127.0.0.1", peer->port);
        net_tcp_client_bind_read(ctx.client, on_read, &ctx);
        ASSERT_EQ(net_tcp_client_open(ctx.client, NBX_INVALID_SOCKET), 1);
        ASSERT_TRUE(peer->accept_and_send());
    }

    ASSERT_TRUE(wait_until([&] { return ctx.cleaned.load(); })) << "the callback ran its cleanup";
    EXPECT_EQ(ctx.cleanup_rc.load(), -1);
    EXPECT_FALSE(net::os_running() && order.restart != Restart::same_callback);
    switch (order.restart) {
    case Restart::same_callback:
        EXPECT_EQ(ctx.startup_rc.load(), 1);
        break;
    case Restart::other_thread_at_once:
        EXPECT_EQ(sdk_os_startup(0, 0), 1);
        break;
    case Restart::later:
        ASSERT_TRUE(wait_until([&] { return ctx.done.load() && count_threads() == threads; }))
            << "the old dispatcher ends once its callback returns";
        EXPECT_EQ(sdk_os_startup(0, 0), 1);
        break;
    }
    EXPECT_TRUE(net::os_running());
    EXPECT_TRUE(wait_until([&] { return ctx.done.load(); }));
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads + 1; }))
        << "one dispatcher while started, not " << count_threads() - threads;
    EXPECT_TRUE(dispatches()) << "the new runtime handles its messages";
    EXPECT_EQ(count_threads(), threads + 1);

    bool returned = false;
    int rc = returns_within_bound(final_cleanup, &returned);
    ASSERT_TRUE(returned) << "the final cleanup returns";
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(net::os_running());
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }))
        << "no dispatcher after the last cleanup, not " << count_threads() - threads;

    if (ctx.client) net_tcp_client_destroy(ctx.client);
    peer.reset();
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds; }))
        << "every poller released: " << count_fds() - fds << " descriptors left";
}

const Order kOrders[] = {
    {Trigger::timer_callback, Restart::same_callback, "TimerThenStartupInTheSameCallback"},
    {Trigger::timer_callback, Restart::other_thread_at_once, "TimerThenStartupAtOnceElsewhere"},
    {Trigger::timer_callback, Restart::later, "TimerThenStartupLater"},
    {Trigger::socket_callback, Restart::same_callback, "SocketThenStartupInTheSameCallback"},
    {Trigger::socket_callback, Restart::other_thread_at_once, "SocketThenStartupAtOnceElsewhere"},
    {Trigger::socket_callback, Restart::later, "SocketThenStartupLater"},
};
INSTANTIATE_TEST_SUITE_P(Orders, StartupCleanupOrders, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

// Cleanup and start-up from a callback of a runtime that was itself started from a
// callback, round after round: each new dispatcher waits for the one before it to end, and
// every round leaves exactly one.
TEST(StartupCleanupChain, RestartsFromCallbacksOfSuccessiveRuntimes) {
    LogCapture log;
    const int threads = count_threads();
    sdk_os_set_timer_interval(2);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    struct Round {
        std::atomic<int> failures{0};
        std::atomic<bool> finished{false};
        sdk_timer* timer = nullptr;
    } round;
    for (int i = 0; i < 5; ++i) {
        round.finished = false;
        sdk_main_lock();  // the callback reads round.timer: no tick before it is stored
        round.timer = sdk_timer_create(
            [](void* p) {
                auto* r = static_cast<Round*>(p);
                if (r->finished.load()) return;
                sdk_timer_destroy(r->timer);
                if (sdk_os_cleanup() != -1) ++r->failures;
                if (sdk_os_startup(0, 0) != 1) ++r->failures;
                r->finished = true;
            },
            0, &round);
        sdk_main_unlock();
        ASSERT_NE(round.timer, nullptr);
        ASSERT_TRUE(wait_until([&] { return round.finished.load(); })) << "round " << i;
        EXPECT_TRUE(wait_until([&] { return count_threads() == threads + 1; }))
            << "round " << i << ": " << count_threads() - threads << " dispatchers";
    }
    EXPECT_EQ(round.failures.load(), 0);
    EXPECT_TRUE(dispatches());
    bool returned = false;
    EXPECT_EQ(returns_within_bound(final_cleanup, &returned), -1);
    ASSERT_TRUE(returned);
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }));
}

// A cleanup made while the application holds the main lock still returns: a dispatcher
// that waits for the lock gives up once its runtime is retired.
TEST(CleanupUnderTheMainLock, ReturnsAndLeavesNoDispatcher) {
    const int threads = count_threads();
    sdk_os_set_timer_interval(1);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    ASSERT_TRUE(dispatches());
    bool returned = false;
    int rc = returns_within_bound(
        [] {
            sdk_main_lock();
            // Ticks keep coming meanwhile; the dispatcher is soon waiting for the lock.
            sdk_os_sleep(5);
            int r = sdk_os_cleanup();
            sdk_main_unlock();
            return r;
        },
        &returned);
    ASSERT_TRUE(returned);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }));
}

// Cleanup from another thread: a timer callback that is running is waited for, and none
// runs once cleanup has returned, although the tick was still running when it was called.
TEST(CleanupAndTimers, ARunningCallbackCompletesAndNoneRunsAfterwards) {
    sdk_os_set_timer_interval(1);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> in_callback{false};
        std::atomic<bool> cleanup_called{false};
        std::atomic<bool> slow_done{false};
    } seen;
    // Left in place over the cleanup on purpose: its ticks keep coming until the end.
    sdk_timer* counter = sdk_timer_create([](void* p) { ++static_cast<Seen*>(p)->calls; }, 0, &seen);
    sdk_timer* slow = sdk_timer_create(
        [](void* p) {
            auto* s = static_cast<Seen*>(p);
            if (s->in_callback.exchange(true)) return;
            wait_until([&] { return s->cleanup_called.load(); });
            sdk_os_sleep(50);  // a long callback: cleanup must not return before it ends
            s->slow_done = true;
        },
        0, &seen);
    ASSERT_NE(counter, nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_TRUE(wait_until([&] { return seen.in_callback.load(); }));
    seen.cleanup_called = true;
    EXPECT_EQ(sdk_os_cleanup(), -1);
    EXPECT_TRUE(seen.slow_done.load()) << "cleanup waited for the running callback";
    const int calls = seen.calls.load();
    sdk_os_sleep(30);  // thirty ticks' worth
    EXPECT_EQ(seen.calls.load(), calls) << "no timer callback after cleanup returned";
    EXPECT_EQ(sdk_timer_destroy(counter), 1) << "no longer listed, only freed";
    EXPECT_EQ(sdk_timer_destroy(slow), 1);
}

// fork() while the parent's dispatcher is busy (every tick posts the next): the child has
// no runtime of the parent's, its first start-up starts its own dispatcher and its timers
// fire; its cleanup is the full one. The parent's runtime goes on.
struct ParentFlood {
    std::atomic<long> ticks{0};
    std::atomic<bool> stop{false};
    static void tick(void* p) {
        auto* f = static_cast<ParentFlood*>(p);
        f->ticks.fetch_add(1);
        if (!f->stop.load()) nbx::net::os_post({nbx::net::MsgKind::tick, 0, 0});
    }
};

// The child's side; its exit code says which step failed.
int child_starts_its_own_runtime() {
    if (count_threads() != 0) return 10;  // the parent's dispatcher is not copied
    sdk_os_set_timer_interval(5);
    if (sdk_os_startup(0, 0) != 1) return 11;
    if (count_threads() != 1) return 12;
    std::atomic<int> fired{0};
    sdk_timer* t = sdk_timer_create([](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); },
                                    0, &fired);
    if (!t) return 13;
    if (!wait_until([&] { return fired.load() >= 3; }, 10000)) return 14;
    sdk_main_lock();
    int destroyed = sdk_timer_destroy(t);
    sdk_main_unlock();
    if (destroyed != 1) return 15;
    if (sdk_os_cleanup() != -1) return 16;  // the child's count starts at 0
    if (count_threads() != 0) return 17;
    return 0;
}

TEST(Fork, TheChildStartsARuntimeOfItsOwnAndItsTimersFire) {
    sdk_os_set_timer_interval(1000);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    nbx::net::poller_tick_stop();
    ParentFlood flood;
    sdk_timer* t = sdk_timer_create(&ParentFlood::tick, 0, &flood);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; ++i) nbx::net::os_post({nbx::net::MsgKind::tick, 0, 0});
    ASSERT_TRUE(wait_until([&] { return flood.ticks.load() > 100; }));
    for (int round = 0; round < 3; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(child_starts_its_own_runtime());
        ASSERT_GT(pid, 0);
        ChildResult r = wait_child(pid, 30000);
        EXPECT_FALSE(r.hung) << "round " << round;
        EXPECT_TRUE(r.exited_ok()) << "round " << round << ": child exit "
                                   << (WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1);
    }
    const long before = flood.ticks.load();
    EXPECT_TRUE(wait_until([&] { return flood.ticks.load() > before + 100; })) << "the parent goes on";
    flood.stop = true;
    sdk_main_lock();
    EXPECT_EQ(sdk_timer_destroy(t), 1);
    sdk_main_unlock();
    EXPECT_EQ(sdk_os_cleanup(), -1);
}

}  // namespace

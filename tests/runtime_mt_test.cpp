// Start-up and cleanup, the dispatcher's message handling and the log housekeeping timer.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_state.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/thread.h"
#include "nebrix/timer.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "support/net_support.h"
#include "support/test_support.h"

using namespace nbx::test;
namespace net = nbx::net;

namespace {

// Both baselines are taken before the first start-up, so a thread or descriptor left behind shows
// in the cycle that left it.
TEST(Startup, CyclesLeaveNoThreadOrDescriptorBehind) {
    const int fds = count_fds();
    const int threads = count_threads();
    sdk_os_set_timer_interval(2);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(sdk_os_startup(0, 0), 1) << "cycle " << i;
        EXPECT_TRUE(net::os_running());
        // Read without waiting: count_threads matches the thread name nbx-dispatch, so the
        // dispatcher must already exist and carry that name when start-up returns.
        EXPECT_EQ(count_threads(), threads + 1) << "one dispatcher thread";
        ASSERT_EQ(sdk_os_cleanup(), -1) << "cycle " << i;
        EXPECT_FALSE(net::os_running());
        // Joined; the kernel may list the ended thread for a moment longer.
        EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }, 1000))
            << "cleanup ends the dispatcher";
        // Compared without waiting as well: the runtime's descriptors have to be closed by the
        // time cleanup returns.
        EXPECT_EQ(count_fds(), fds) << "cycle " << i;
    }
}

TEST(Startup, UseCountAndItsLogLine) {
    LogCapture log;
    sdk_os_set_timer_interval(2);
    // An unmatched cleanup must not use up a later start-up: the two start-ups below still take
    // two cleanups, the first returning 1 and the last -1.
    EXPECT_EQ(sdk_os_cleanup(), 1) << "cleanup without start-up only counts";
    EXPECT_EQ(log.count("[Cleanup]RARUR Cleanup!"), 1);
    EXPECT_FALSE(net::os_running());

    const int threads = count_threads();
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    ASSERT_EQ(sdk_os_startup(7, 9), 1);
    EXPECT_EQ(count_threads(), threads + 1) << "the second start-up starts nothing";
    EXPECT_EQ(sdk_os_cleanup(), 1);
    EXPECT_EQ(log.count("[Cleanup]RARUR Cleanup!"), 2);
    EXPECT_TRUE(net::os_running()) << "one user is left";
    EXPECT_EQ(sdk_os_cleanup(), -1);
    EXPECT_FALSE(net::os_running());
    EXPECT_EQ(log.count("[Cleanup]RARUR Cleanup!"), 2) << "the last cleanup writes no line";

    ASSERT_EQ(sdk_os_startup(0, 0), 1) << "a stopped runtime starts afresh";
    EXPECT_TRUE(net::os_running());
    // The inner start-up adds no user: the single cleanup after it already returns -1.
    EXPECT_EQ(inner_sdk_os_startup(0, 0), 1) << "the runtime is running already";
    EXPECT_EQ(count_threads(), threads + 1);
    EXPECT_EQ(sdk_os_cleanup(), -1);
    EXPECT_TRUE(log.reports().empty());
}

TEST(Startup, DispatcherThatCannotStartFailsFastAndCleanly) {
    LogCapture log;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int fds = count_fds();
    const int threads = count_threads();
    // No descriptor left for the dispatcher's event set.
    rlimit tight = old;
    // The limit bounds descriptor numbers, so it is set a little above those in use. With 5 open
    // as 0 to 4 it becomes 21, and the loop below gets 16 duplicates before dup fails. The 64
    // stops the loop if the limit has no effect.
    tight.rlim_cur = static_cast<rlim_t>(fds + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0 && filler.size() < 64;) filler.push_back(fd);
    auto start = std::chrono::steady_clock::now();
    // The result is only stored here and checked after the limit is restored, since a failed
    // assertion at this point would leave the whole process short of descriptors.
    int rc = sdk_os_startup(0, 0);
    auto took = std::chrono::steady_clock::now() - start;
    // The table is emptied before the checks because count_fds and count_threads open directories
    // under /proc and could not count with no descriptor free.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_LT(filler.size(), 64u) << "the table was filled";

    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(log.count("OsMakeWorkerWindow"), 1);
    EXPECT_FALSE(net::os_running());
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads; }, 1000));
    EXPECT_EQ(count_fds(), fds);

    sdk_os_set_timer_interval(2);
    // The failed attempt must not have left a user behind, or the one cleanup that follows would
    // return 1 instead of -1.
    EXPECT_EQ(sdk_os_startup(0, 0), 1) << "a failed start-up can be tried again";
    EXPECT_EQ(sdk_os_cleanup(), -1);
}

TEST(Dispatcher, CallbacksRunOnTheDispatcherUnderTheMainLock) {
    Runtime rt(2);
    ASSERT_TRUE(rt.ok());
    // Each flag starts at its good value and is only ever changed to the bad one, so a single
    // wrong call among many is still seen at the end.
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> off_thread{true};
        std::atomic<bool> lock_free_elsewhere{false};
        std::thread::id test_thread;
    } seen;
    seen.test_thread = std::this_thread::get_id();
    sdk_timer* t = sdk_timer_create(
        [](void* p) {
            auto* s = static_cast<Seen*>(p);
            if (std::this_thread::get_id() == s->test_thread) s->off_thread = false;
            char name[32] = "";
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::strcmp(name, "nbx-dispatch") != 0) s->off_thread = false;
            // The attempt needs a thread of its own: the main lock is re-entrant, so on the
            // dispatcher it would succeed even while held. The join keeps the attempt inside the
            // callback, while the lock should be taken.
            std::thread([s] {
                if (sdk_mutex_try_lock(net::main_lock())) {
                    s->lock_free_elsewhere = true;
                    sdk_mutex_unlock(net::main_lock());
                }
            }).join();
            ++s->calls;
        },
        0, &seen);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] { return seen.calls >= 3; }));

    // While the application holds the main lock no callback runs.
    EXPECT_EQ(sdk_main_lock(), 1);
    EXPECT_EQ(sdk_main_lock(), 1) << "re-entrant";
    // Read only once the lock is held. Callbacks run under that lock, so none is half-way through
    // and about to raise the count.
    int before = seen.calls;
    // At a 2 ms interval this is about fifteen ticks, enough for a callback that ignored the lock
    // to show.
    sdk_os_sleep(30);
    EXPECT_EQ(seen.calls, before);
    EXPECT_EQ(sdk_main_unlock(), 1);
    EXPECT_EQ(sdk_main_unlock(), 1);
    EXPECT_TRUE(wait_until([&] { return seen.calls > before; }));

    EXPECT_TRUE(seen.off_thread);
    EXPECT_FALSE(seen.lock_free_elsewhere);
    // The timer points at seen, which is destroyed before rt stops the dispatcher, so the timer
    // has to go first.
    EXPECT_EQ(sdk_timer_destroy(t), 1);
}

// A peer that floods keeps the dispatcher busy with one message after another; a thread
// that waits for the main lock meanwhile gets it once the message being handled is done.
// Here every tick posts the next one, and the count moves at the start of each message.
struct Flood {
    std::atomic<long> messages{0};
    std::atomic<bool> stop{false};
    static void tick(void* p) {
        auto* f = static_cast<Flood*>(p);
        f->messages.fetch_add(1);
        if (!f->stop.load()) net::os_post({net::MsgKind::tick, 0, 0});
    }
};

TEST(MainLock, AWaitingThreadGetsItAfterTheMessageBeingHandled) {
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    net::poller_tick_stop();
    Flood flood;
    sdk_timer* t = sdk_timer_create(&Flood::tick, 0, &flood);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 4; ++i) net::os_post({net::MsgKind::tick, 0, 0});
    ASSERT_TRUE(wait_until([&] { return flood.messages.load() > 1000; }));
    // Messages begun from just before the call to the lock until it was taken: the one being
    // handled, and one that may have begun before the call counted itself as waiting.
    std::vector<long> passed;
    for (int round = 0; round < 50; ++round) {
        std::thread waiter([&] {
            const long before = flood.messages.load();
            sdk_main_lock();
            passed.push_back(flood.messages.load() - before);
            sdk_main_unlock();
        });
        waiter.join();
    }
    flood.stop = true;
    // A waiter preempted between its count and its call sees more; a few such rounds are
    // allowed. Without the hand-off most rounds see tens to thousands.
    std::string seen;
    int over = 0;
    for (long n : passed) {
        seen += " " + std::to_string(n);
        if (n > 2) ++over;
    }
    EXPECT_LE(over, 5) << "messages handled before the waiting thread:" << seen;
    sdk_main_lock();
    EXPECT_EQ(sdk_timer_destroy(t), 1);
    sdk_main_unlock();
}

TEST(Dispatcher, TicksQueuedWhileBusyAreAllHandled) {
    // Only the ticks posted below may count. The long interval leaves time to stop the tick source
    // before its first tick.
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    net::poller_tick_stop();
    TickCounter ticks;
    // Ticks posted while the dispatcher cannot run are handled one by one afterwards.
    sdk_main_lock();
    // If ticks waiting in the queue were merged into one, the counter would stay below 50 and the
    // wait further down would time out.
    for (int i = 0; i < 50; ++i) net::os_post({net::MsgKind::tick, 0, 0});
    sdk_os_sleep(10);
    EXPECT_EQ(ticks.value(), 0);
    sdk_main_unlock();
    EXPECT_TRUE(wait_until([&] { return ticks.value() == 50; }));
    // The wait can also end while the count is passing through 50, so it is read again after a
    // pause to rule out a 51st tick.
    sdk_os_sleep(10);
    EXPECT_EQ(ticks.value(), 50);
}

TEST(Dispatcher, TheTickSourceTicksAtTheInterval) {
    Runtime rt(2);
    ASSERT_TRUE(rt.ok());
    // Timed from before the counter exists, so that a test thread scheduled late does not
    // shorten the span. Periods that ended before the counter came but were still waiting
    // to be handled are counted too: 200 ticks of 2 ms take 400 ms, and a dispatcher held
    // up for as long as 200 ms before the counter came still leaves 200 ms; a source that
    // floods does not.
    auto start = std::chrono::steady_clock::now();
    TickCounter ticks;
    ASSERT_TRUE(wait_until([&] { return ticks.value() >= 200; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// A close posted for a socket whose events are still queued releases it only after them;
// the stale events find no owner and are reported.
TEST(Dispatcher, DeferredCloseComesAfterTheQueuedEvents) {
    LogCapture log;
    // Declared before rt and so destroyed after it: the recorder outlives the dispatcher that
    // writes to it.
    EventLog events;
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);

    // Holding the main lock keeps the dispatcher from handling anything until both events and the
    // close are queued behind each other.
    sdk_main_lock();
    net::os_post_socket_event(fd, net::FD_READ, 0);
    net::os_post_socket_event(fd, net::FD_WRITE, 0);
    net::os_post_close(fd);
    sdk_os_sleep(10);
    EXPECT_TRUE(fd_open(fd)) << "the dispatcher has not reached the close";
    sdk_main_unlock();

    ASSERT_TRUE(wait_until([&] { return !fd_open(fd); }));
    // The close is handled after both events, so once the descriptor is gone the record is
    // complete and needs no wait of its own.
    auto seen = events.of(fd);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, net::FD_READ);
    EXPECT_EQ(seen[1].event, net::FD_WRITE);
    auto reports = log.reports();
    ASSERT_EQ(reports.size(), 2u) << "one report per stale event";
    for (auto& r : reports) EXPECT_NE(r.find("func:OsWindowProc"), std::string::npos) << r;

    // The number is free again and a new socket may get it.
    int again = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The system gives a new socket the lowest free number. That was fd before and it has been
    // released since, so the same number comes back.
    EXPECT_EQ(again, fd);
    ::close(again);
}

TEST(Dispatcher, EventsWithAnErrorForNoOwnerAreReportedAsImpossible) {
    LogCapture log;
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    // A posted event carries just a number, so no socket has to be open under it. Unlike the stale
    // events of the test above, this one has a non-zero error, which selects the other report.
    net::os_post_socket_event(12345, net::FD_CLOSE, 104);
    ASSERT_TRUE(wait_until([&] { return log.has("do not happen"); }));
    EXPECT_EQ(log.reports().size(), 1u);
}

TEST(Dispatcher, CloseWithoutARuntimeReleasesAtOnce) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // There is no dispatcher to hand the close to, so it is done within the call and the check
    // needs no wait.
    net::os_post_close(fd);
    EXPECT_FALSE(fd_open(fd));
}

TEST(Dispatcher, CleanupFromACallbackDoesNotHang) {
    sdk_os_set_timer_interval(2);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    // Counted after start-up, so it includes the dispatcher; that is why the test ends by
    // expecting one thread fewer.
    const int threads = count_threads();
    // Serves as flag and result: 0 means the callback has not finished, and the wait ends on
    // whatever non-zero value cleanup returns.
    std::atomic<int> done{0};
    struct Ctx {
        std::atomic<int>* done;
        sdk_timer* self;
    } ctx{&done, nullptr};
    ctx.self = sdk_timer_create(
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (c->done->load()) return;
            sdk_timer_destroy(c->self);
            *c->done = sdk_os_cleanup();
        },
        0, &ctx);
    ASSERT_TRUE(wait_until([&] { return done.load() != 0; }));
    EXPECT_EQ(done.load(), -1);
    // The dispatcher cannot join itself from its own callback, so it ends some time after cleanup
    // has returned there and has to be waited for.
    EXPECT_TRUE(wait_until([&] { return count_threads() == threads - 1; }));
    EXPECT_FALSE(net::os_running());
}

// The housekeeping timer (3000 ms) reloads "sdk_log_config.ini": with the default 1000 ms
// tick a changed Level is in force after the third tick.
TEST(Startup, HousekeepingTimerPicksUpAChangedLevel) {
    TempCwd cwd;
    sdk_os_set_timer_interval(1000);  // earlier tests leave a short interval behind
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    net::poller_tick_stop();
    // Held by pointer so that its timer can be destroyed before the cleanup at the end of the
    // test.
    auto ticks = std::make_unique<TickCounter>();
    int terminal = 0, file = 0;
    sdk_log_get_level(&terminal, &file);
    EXPECT_EQ(terminal, 100);

    write_file("sdk_log_config.ini", "[Terminal]\nLevel=300\n[File]\nLevel=200\n");
    ASSERT_TRUE(ticks->post_ticks(2));
    sdk_log_get_level(&terminal, &file);
    EXPECT_EQ(terminal, 100) << "two ticks are 2000 ms";
    // The tick counter's timer may run before the housekeeping timer in the same pass, so
    // the reload is awaited rather than assumed done when the counter moves.
    auto levels_become = [&](int t, int f) {
        // Reads into the outer variables, so after a timeout the failure message shows the last
        // levels seen.
        return wait_until([&] {
            sdk_log_get_level(&terminal, &file);
            return terminal == t && file == f;
        });
    };
    ASSERT_TRUE(ticks->post_ticks(1));
    EXPECT_TRUE(levels_become(300, 200)) << terminal << " " << file;

    write_file("sdk_log_config.ini", "[Terminal]\nLevel=200\n");
    ASSERT_TRUE(ticks->post_ticks(3));
    // The new file has no [File] section: that level goes from 200 back to 100 instead of keeping
    // the value read before.
    EXPECT_TRUE(levels_become(200, 100)) << terminal << " " << file;
    // Puts the levels back for tests that run later in the same process.
    sdk_log_set_level(100, 100, 0);
    ticks.reset();
    EXPECT_EQ(sdk_os_cleanup(), -1);
}

TEST(Startup, SelectModeFollowsTheMarkerFile) {
    TempCwd cwd;
    sdk_os_set_timer_interval(2);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    EXPECT_EQ(net::s_select_mode.load(), 0);
    EXPECT_EQ(sdk_os_cleanup(), -1);
    // Written while no runtime is up, so it is the next start-up that has to notice the file.
    write_file("select_config.json", "");
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    EXPECT_EQ(net::s_select_mode.load(), 1);
    EXPECT_EQ(sdk_os_cleanup(), -1);
}

TEST(Os, SleepWaitsAboutTheTimeGiven) {
    auto start = std::chrono::steady_clock::now();
    sdk_os_sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    // These calls only have to return; a negative time taken as a huge unsigned one would hang
    // here.
    sdk_os_sleep(0);
    sdk_os_sleep(-5);
}

}  // namespace

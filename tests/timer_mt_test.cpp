// Timers counted in ticks. The tick source is stopped and ticks are posted by the test,
// so the default 1000 ms interval can be used without waiting for it.
#include <atomic>
#include <cstdlib>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/timer.h"
#include "net/poller.h"
#include "net/runtime.h"
#include "net/timer_impl.h"
#include "support/net_support.h"
#include "support/test_support.h"

using namespace nbx::test;
namespace net = nbx::net;

namespace {

struct Fires {
    TickCounter* ticks;
    std::vector<int> at;  // tick numbers of the calls (dispatcher only; read after waiting)
};

void record(void* p) {
    auto* f = static_cast<Fires*>(p);
    f->at.push_back(f->ticks->value() + 1);
}

// A count the callbacks write on the dispatcher.
int calls_under_lock(const int& calls) {
    sdk_main_lock();
    int n = calls;
    sdk_main_unlock();
    return n;
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt.ok());
        net::poller_tick_stop();
        ticks = std::make_unique<TickCounter>();
    }
    void TearDown() override { ticks.reset(); }
    Runtime rt{1000};
    std::unique_ptr<TickCounter> ticks;
};

TEST_F(Timers, FireOnEveryKthTickAtTheDefaultInterval) {
    struct Case {
        int period;
        std::vector<int> expected;  // ticks on which it fires, out of 7
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7}},
        {1, {1, 2, 3, 4, 5, 6, 7}},
        {1000, {1, 2, 3, 4, 5, 6, 7}},
        {1001, {2, 4, 6}},
        {2500, {3, 6}},
        {3000, {3, 6}},
        {-1, {}},  // an unsigned period of 4294967295 ms
    };
    std::vector<Fires> fires(std::size(cases), Fires{ticks.get(), {}});
    std::vector<sdk_timer*> timers;
    // The counter was created first, so it is called last in each pass.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        timers.push_back(sdk_timer_create(record, cases[i].period, &fires[i]));
    ASSERT_TRUE(ticks->post_ticks(7));
    sdk_main_lock();  // the dispatcher's writes are seen under the lock it wrote them under
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(fires[i].at, cases[i].expected) << "period " << cases[i].period;
    sdk_main_unlock();
    for (sdk_timer* t : timers) EXPECT_EQ(sdk_timer_destroy(t), 1);
}

TEST_F(Timers, TheNewestTimerIsCalledFirst) {
    std::vector<int> order;
    struct Tag {
        std::vector<int>* order;
        int id;
    } a{&order, 1}, b{&order, 2};
    auto push = [](void* p) {
        auto* t = static_cast<Tag*>(p);
        t->order->push_back(t->id);
    };
    sdk_timer* ta = sdk_timer_create(push, 0, &a);
    sdk_timer* tb = sdk_timer_create(push, 0, &b);
    ASSERT_TRUE(ticks->post_ticks(1));
    sdk_main_lock();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    sdk_main_unlock();
    sdk_timer_destroy(ta);
    sdk_timer_destroy(tb);
}

// A callback may destroy its own timer and any other; the pass goes on with what is left.
TEST_F(Timers, CallbacksMayDestroyTimersDuringThePass) {
    struct World {
        sdk_timer* self_destroyer = nullptr;
        sdk_timer* killer = nullptr;
        sdk_timer* victim_next = nullptr;  // visited right after the killer
        sdk_timer* victim_later = nullptr;
        sdk_timer* survivor = nullptr;
        int self_calls = 0, killer_calls = 0, victim_calls = 0, survivor_calls = 0;
    } w;
    // Creation order is the reverse of the visiting order.
    w.survivor = sdk_timer_create([](void* p) { ++static_cast<World*>(p)->survivor_calls; }, 0, &w);
    w.victim_later = sdk_timer_create([](void* p) { ++static_cast<World*>(p)->victim_calls; }, 0, &w);
    w.self_destroyer = sdk_timer_create(
        [](void* p) {
            auto* w = static_cast<World*>(p);
            ++w->self_calls;
            EXPECT_EQ(sdk_timer_destroy(w->self_destroyer), 1);
        },
        0, &w);
    w.victim_next = sdk_timer_create([](void* p) { ++static_cast<World*>(p)->victim_calls; }, 0, &w);
    w.killer = sdk_timer_create(
        [](void* p) {
            auto* w = static_cast<World*>(p);
            if (w->killer_calls++ > 0) return;
            EXPECT_EQ(sdk_timer_destroy(w->victim_next), 1);
            EXPECT_EQ(sdk_timer_destroy(w->victim_later), 1);
        },
        0, &w);
    ASSERT_TRUE(ticks->post_ticks(3));
    sdk_main_lock();
    EXPECT_EQ(w.self_calls, 1);
    EXPECT_EQ(w.killer_calls, 3);
    EXPECT_EQ(w.victim_calls, 0);
    EXPECT_EQ(w.survivor_calls, 3);
    sdk_main_unlock();
    EXPECT_EQ(sdk_timer_destroy(w.killer), 1);
    EXPECT_EQ(sdk_timer_destroy(w.survivor), 1);
}

TEST_F(Timers, ATimerCreatedInACallbackWaitsForTheNextPass) {
    struct Ctx {
        sdk_timer* child = nullptr;
        int child_calls = 0;
    } c;
    sdk_timer* parent = sdk_timer_create(
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (!c->child)
                c->child = sdk_timer_create([](void* q) { ++static_cast<Ctx*>(q)->child_calls; }, 0, c);
        },
        0, &c);
    ASSERT_TRUE(ticks->post_ticks(1));
    sdk_main_lock();
    EXPECT_NE(c.child, nullptr);
    EXPECT_EQ(c.child_calls, 0);
    sdk_main_unlock();
    ASSERT_TRUE(ticks->post_ticks(1));
    sdk_main_lock();
    EXPECT_EQ(c.child_calls, 1);
    sdk_main_unlock();
    sdk_timer_destroy(c.child);
    sdk_timer_destroy(parent);
}

// A timer made while stopped, or by an earlier runtime, is in no list of the running one:
// it never fires there, and destroying it frees it (LeakSanitizer judges in the sanitizer
// build) without touching the running runtime's timers.
TEST(TimersStopped, ATimerCreatedWhileStoppedNeverFiresAndIsFreed) {
    LogCapture log;
    int calls = 0;
    sdk_timer* t = sdk_timer_create([](void* p) { ++*static_cast<int*>(p); }, 0, &calls);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(log.reports().empty()) << "the missing list is reported";
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    net::poller_tick_stop();
    TickCounter ticks;
    ASSERT_TRUE(ticks.post_ticks(3));
    EXPECT_EQ(calls_under_lock(calls), 0) << "a later runtime does not know it";
    EXPECT_EQ(sdk_timer_destroy(t), 1);
}

TEST(TimersStopped, AnOldTimerIsFreedWithoutTouchingTheNewRuntime) {
    sdk_timer* t;
    {
        Runtime rt(1000);
        ASSERT_TRUE(rt.ok());
        t = sdk_timer_create([](void*) {}, 0, nullptr);
    }
    Runtime rt(1000);
    ASSERT_TRUE(rt.ok());
    net::poller_tick_stop();
    int calls = 0;
    sdk_timer* current = sdk_timer_create([](void* p) { ++*static_cast<int*>(p); }, 0, &calls);
    int listed = net::s_timer_list ? adt_dlist_size(net::s_timer_list) : -1;
    EXPECT_EQ(sdk_timer_destroy(t), 1);
    EXPECT_EQ(adt_dlist_size(net::s_timer_list), listed) << "the new runtime's list is untouched";
    net::os_post({net::MsgKind::tick, 0, 0});
    EXPECT_TRUE(wait_until([&] { return calls_under_lock(calls) == 1; }));
    EXPECT_EQ(sdk_timer_destroy(current), 1);
}

TEST(TimersStopped, NullAndIntervalSettings) {
    LogCapture log;
    EXPECT_EQ(sdk_timer_destroy(nullptr), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[MSG] \n"), std::string::npos) << log.lines()[0];

    struct Case {
        int value;
        int expect;
    } cases[] = {{0, 1000}, {1001, 1000}, {-5, 1000}, {1, 1}, {1000, 1000}, {250, 250}};
    for (auto& c : cases) {
        net::s_timer_interval = 1000;
        EXPECT_EQ(sdk_os_set_timer_interval(c.value), 1);
        EXPECT_EQ(net::s_timer_interval.load(), c.expect) << c.value;
    }
    {
        Runtime rt(20);
        ASSERT_TRUE(rt.ok());
        EXPECT_EQ(sdk_os_set_timer_interval(7), 1);
        EXPECT_EQ(net::s_timer_interval.load(), 20) << "ignored while running";
    }
    EXPECT_EQ(sdk_os_set_timer_interval(7), 1);
    EXPECT_EQ(net::s_timer_interval.load(), 7);
}

}  // namespace

// A timer callback that cleans the runtime up ends the pass: a timer its owner left in the
// list is not called after the cleanup returned.
namespace {
struct CleanupPass {
    std::atomic<bool> cleaned{false};
    std::atomic<int> after{0};
};
void cleanup_cb(void* arg) {
    auto* p = static_cast<CleanupPass*>(arg);
    if (p->cleaned.exchange(true)) return;
    sdk_os_cleanup();
}
void count_after_cb(void* arg) {
    auto* p = static_cast<CleanupPass*>(arg);
    if (p->cleaned.load()) p->after.fetch_add(1);
}
}  // namespace

TEST(TimersStopped, ACleanupFromATimerEndsThePass) {
    sdk_os_set_timer_interval(5);
    ASSERT_EQ(sdk_os_startup(0, 0), 1);
    CleanupPass p;
    sdk_main_lock();
    // Newest first: the cleanup timer runs before the one left in place.
    sdk_timer* left = sdk_timer_create(count_after_cb, 0, &p);
    sdk_timer* cleaner = sdk_timer_create(cleanup_cb, 0, &p);
    sdk_main_unlock();
    ASSERT_TRUE(nbx::test::wait_until([&] { return nbx::test::count_threads() == 0; }));
    EXPECT_TRUE(p.cleaned.load());
    EXPECT_EQ(p.after.load(), 0);
    // Both outlived their runtime and are in no list: destroy only frees them. The main
    // lock orders this thread after the cleanup the dispatcher made under it.
    sdk_main_lock();
    EXPECT_EQ(sdk_timer_destroy(left), 1);
    EXPECT_EQ(sdk_timer_destroy(cleaner), 1);
    sdk_main_unlock();
}

/*
 * Checks the recursive mutex and the thread wrappers through their return codes and through what a
 * second thread observes. Since the owner can take the mutex again, the first test probes
 * ownership with try_lock from a short-lived std::thread. The thread tests hand a Probe to
 * probe_routine, which fills it in and sets ran last; results are read after a join, or after
 * polling ran when the thread is detached.
 */
#include <atomic>
#include <thread>

#include <unistd.h>

#include "nebrix/mutex.h"
#include "nebrix/thread.h"
#include "support/test_support.h"

namespace {

// Two locks and one try_lock make a depth of three, so two unlocks leave the mutex held and the
// third lets another thread in.
TEST(Mutex, IsRecursiveWhateverTheFlagSays) {
    for (int recursive : {0, 1}) {
        sdk_mutex m;
        ASSERT_EQ(sdk_mutex_init(&m, recursive), 1);
        EXPECT_EQ(sdk_mutex_lock(&m), 1);
        EXPECT_EQ(sdk_mutex_lock(&m), 1);
        EXPECT_NE(sdk_mutex_try_lock(&m), 0);  // the owner may take it again
        int other = -1;
        std::thread([&] { other = sdk_mutex_try_lock(&m); }).join();
        EXPECT_EQ(other, 0);
        EXPECT_EQ(sdk_mutex_unlock(&m), 1);
        EXPECT_EQ(sdk_mutex_unlock(&m), 1);
        std::thread([&] { other = sdk_mutex_try_lock(&m); }).join();
        EXPECT_EQ(other, 0) << "still held once";
        EXPECT_EQ(sdk_mutex_unlock(&m), 1);
        // This attempt should succeed, so the same thread has to unlock again; otherwise the mutex
        // would still be held when it is destroyed.
        std::thread([&] {
            other = sdk_mutex_try_lock(&m);
            if (other) sdk_mutex_unlock(&m);
        }).join();
        EXPECT_NE(other, 0);
        EXPECT_EQ(sdk_mutex_destroy(&m), 1);
    }
}

TEST(Mutex, NullHandlesAreReported) {
    nbx::test::LogCapture log;
    EXPECT_EQ(sdk_mutex_lock(nullptr), 0);
    EXPECT_EQ(sdk_mutex_try_lock(nullptr), 0);
    EXPECT_EQ(sdk_mutex_unlock(nullptr), 0);
    EXPECT_EQ(sdk_mutex_destroy(nullptr), 0);
    EXPECT_EQ(sdk_mutex_free(nullptr), 0);
    auto reports = log.reports();
    ASSERT_EQ(reports.size(), 5u);
    // Kept in the order of the calls above, because reports[i] is matched against funcs[i].
    const char* funcs[] = {"sdk_mutex_lock", "sdk_mutex_try_lock", "sdk_mutex_unlock",
                           "sdk_mutex_destroy", "sdk_mutex_free"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NE(reports[i].find(std::string("func:") + funcs[i] + ", line: "), std::string::npos)
            << reports[i];
        EXPECT_NE(reports[i].find(" mutex is null\n"), std::string::npos) << reports[i];
    }
}

// counter is a plain long that relies on the mutex alone: 4 threads times 10000 rounds must give
// 40000. Each round locks twice, so it takes the second unlock to let another thread in.
TEST(Mutex, CreatedMutexSerialisesThreads) {
    sdk_mutex* m = sdk_mutex_create(0);
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                sdk_mutex_lock(m);
                sdk_mutex_lock(m);
                ++counter;
                sdk_mutex_unlock(m);
                sdk_mutex_unlock(m);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(sdk_mutex_free(m), 1);
}

struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<uint32_t> tid{0};
    size_t stack = 0;
};

unsigned probe_routine(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &p->stack);
    pthread_attr_destroy(&attr);
    // The delay makes a join that returns too early find ran still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p->tid = sdk_thread_self();
    // Stored last, so a reader that sees true also sees the plain stack field written before it.
    p->ran = true;
    return 7;
}

TEST(Thread, JoinWaitsForTheRoutineAndStackDefaultsToOneMiB) {
    Probe probe;
    pthread_t handle;
    ASSERT_EQ(sdk_thread_create(&handle, 0, probe_routine, &probe), 1);
    EXPECT_EQ(sdk_thread_join(&handle), 1);
    EXPECT_TRUE(probe.ran);
    EXPECT_GE(probe.stack, 1024u * 1024u);
    EXPECT_LT(probe.stack, 2u * 1024u * 1024u);
    EXPECT_NE(probe.tid.load(), sdk_thread_self());
    EXPECT_NE(probe.tid.load(), 0u);
}

TEST(Thread, ExplicitStackSizeAndDetach) {
    // The detached routine writes through this raw pointer, so the Probe has to outlive it;
    // setting ran is its last access.
    auto probe = std::make_unique<Probe>();
    pthread_t handle;
    ASSERT_EQ(sdk_thread_create(&handle, 4u * 1024u * 1024u, probe_routine, probe.get()), 1);
    EXPECT_EQ(sdk_thread_detach(&handle), 1);
    // A detached thread cannot be joined, so this polls for up to 500 times 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && !probe->ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(probe->ran);
    EXPECT_GE(probe->stack, 4u * 1024u * 1024u);
}

TEST(Thread, StackBelowTheSystemMinimumIsRaisedToIt) {
    const std::size_t min = static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN));
    // Keeps min - 1 above zero, because a request of 0 selects the 1 MiB default instead.
    ASSERT_GT(min, 1u);
    struct {
        const char* name;
        uint32_t request;
    } cases[] = {
        {"one byte", 1},
        {"one page", 4096},
        {"one byte short of the minimum", static_cast<uint32_t>(min - 1)},
        {"the minimum", static_cast<uint32_t>(min)},
    };
    for (const auto& c : cases) {
        Probe probe;
        pthread_t handle;
        ASSERT_EQ(sdk_thread_create(&handle, c.request, probe_routine, &probe), 1) << c.name;
        EXPECT_EQ(sdk_thread_join(&handle), 1) << c.name;
        EXPECT_TRUE(probe.ran) << c.name;
        // Not the 8 MiB default that a refused size would leave in place (ThreadSanitizer
        // raises small stacks to about 128 KiB of its own accord).
        EXPECT_GE(probe.stack, min) << c.name;
        EXPECT_LT(probe.stack, 512u * 1024u) << c.name;
    }
}

TEST(Thread, NullHandleAddressesAreRefused) {
    nbx::test::LogCapture log;
    Probe probe;
    EXPECT_EQ(sdk_thread_create(nullptr, 0, probe_routine, &probe), 0);
    EXPECT_EQ(sdk_thread_join(nullptr), 0);
    EXPECT_EQ(sdk_thread_detach(nullptr), 0);
    // Twice the routine's own 20 ms delay, so a thread started despite the refusal would have set
    // ran by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(log.reports().size(), 3u);
}

}  // namespace

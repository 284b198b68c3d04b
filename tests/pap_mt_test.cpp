/*
 * Runs commands from four threads on one shared context and checks that the callback runs one at a
 * time with its own caller's words. The callback cannot report to a particular thread, so it
 * counts overlaps and mismatches in global atomics, which the test reads after joining the
 * threads.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nebrix/pap.h"
#include "support/test_support.h"

namespace {

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_mismatches{0};

// Each thread sends its own number as user_arg and as the parameter; a run that saw another
// thread's words, or ran beside another run, is counted.
int32_t check(pap_cmd_arg* arg) {
    // fetch_add returns the value before the increment, so anything but 0 means another run is
    // still inside.
    if (g_inside.fetch_add(1) != 0) g_overlaps++;
    std::string expected = std::to_string(arg->user_arg);
    // Gives other threads a chance to disturb the words between reading user_arg and comparing.
    std::this_thread::yield();
    if (arg->param_num != 2 || expected != arg->words[arg->word_num] ||
        expected != arg->words[arg->word_num + 1])
        g_mismatches++;
    g_inside.fetch_sub(1);
    return 0;
}

TEST(PapThreads, RunsOnOneContextAreSerialised) {
    pap_ctx* ctx = pap_init();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(pap_regist_cbk_cmd_analyze(ctx, "USER\tSET", check), 0);
    constexpr int kThreads = 4, kRuns = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string n = std::to_string(t);
            std::string cmd = "USER\tSET\t" + n + "\t" + n;
            std::string pkg = "USER\tSET\t" + n + "\t" + n + "\n\n\n";
            for (int i = 0; i < kRuns; ++i) {
                // Odd rounds use the single-command entry and even rounds the package entry, so
                // both contend for the same context.
                int rc = (i % 2) ? pap_run_cmd(ctx, cmd.c_str(), 0, t)
                                 : pap_run_cmd_package(ctx, pkg.data(),
                                                       static_cast<int>(pkg.size()), t);
                if (rc != 0) failures++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_overlaps.load(), 0);
    EXPECT_EQ(g_mismatches.load(), 0);
    pap_uninit(ctx);
}

}  // namespace

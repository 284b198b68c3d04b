#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log_state.h"
#include "base/report.h"
#include "nebrix/log.h"
#include "support/child_process.h"
#include "support/net_support.h"
#include "support/test_support.h"

namespace {

// Every line, in the file and on standard error, must be whole: no interleaving of two
// writers' text, whatever mix of plain lines and error reports runs at once.
TEST(LogThreads, ConcurrentWritersProduceOnlyWholeLines) {
    nbx::test::TempCwd cwd;
    sdk_log_set_level(300, 300, 1);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 300;
    std::string text;
    {
        nbx::test::StderrCapture err;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) {
                    switch (i % 3) {
                    case 0: sdk_log_msg("plain t%d i%d end", t, i); break;
                    case 1: NBX_REPORT("report t%d i%d end", t, i); break;
                    default:
                        sdk_log_buf_lock();
                        sdk_log_buf_date();
                        sdk_log_buf_msg("file: %s, func:%s, line: %d ", "f", "g", 1);
                        sdk_log_buf_msg("part ");
                        sdk_err_buf_msg_unlock("split t%d i%d end", t, i);
                    }
                }
            });
        for (auto& th : threads) th.join();
        text = err.text();
    }
    auto files = nbx::test::list_dir(".", "log_sdk_");
    ASSERT_EQ(files.size(), 1u);
    const std::regex line_re(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\[MSG\] plain|\[ERR\] file: \S+, func:[^,]+, line: \d+ (report|part split)) t\d i\d+ end)");
    for (const std::string& where : {text, nbx::test::read_file(files[0])}) {
        std::istringstream in(where);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            ASSERT_TRUE(std::regex_match(line, line_re)) << line;
            ++n;
        }
        EXPECT_EQ(n, kThreads * kPerThread);
        EXPECT_EQ(where.back(), '\n');
    }
}

// Computed once: the clock runs in children forked at any moment, where a time-zone
// conversion could wait for a lock held by one of the parent's threads.
std::time_t g_fixed_time = 0;
std::time_t fixed_clock() { return g_fixed_time; }

std::string file_for_pid(pid_t pid) { return "log_sdk_2024-05-20_" + std::to_string(pid); }

// Children forked while other threads log: each can log at once (no lock inherited from a
// thread that does not exist in it), its line goes to the file named for its own process
// id, and the parent's file holds only whole lines of its own.
TEST(LogThreads, ForkedChildrenLogIntoTheirOwnFiles) {
    nbx::test::TempCwd cwd;
    g_fixed_time = nbx::test::local_time(2024, 5, 20, 10, 0, 0);
    nbx::log::set_clock(fixed_clock);
    sdk_log_set_level(0, 300, 1);
    constexpr int kThreads = 4;
    constexpr int kChildren = 40;
    constexpr int kMaxPerThread = 200000;  // bound; the threads stop when the forks are done
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMaxPerThread && !stop.load(); ++i) {
                if (i % 2 == 0)
                    sdk_log_msg("parent t%d i%d end", t, i);
                else
                    NBX_REPORT("parent t%d i%d end", t, i);
                written.fetch_add(1);
            }
        });
    ASSERT_TRUE(nbx::test::wait_until([&] { return written.load() >= kThreads; }));

    std::vector<pid_t> children;
    int hung = 0;
    int failed = 0;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = nbx::test::fork_child([c] {
            sdk_log_msg("child c%d pid%d end", c, static_cast<int>(::getpid()));
            return 0;
        });
        ASSERT_GT(pid, 0);
        nbx::test::ChildResult r = nbx::test::wait_child(pid, 10000);
        if (r.hung) ++hung;
        else if (!r.exited_ok()) ++failed;
        children.push_back(pid);
    }
    stop.store(true);
    for (auto& th : threads) th.join();
    nbx::log::set_clock(nullptr);
    EXPECT_EQ(hung, 0) << "children that hung in their first log call";
    EXPECT_EQ(failed, 0);

    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = children[c];
        EXPECT_EQ(nbx::test::read_file(file_for_pid(pid)),
                  "2024-05-20 10:00:00 [MSG] child c" + std::to_string(c) + " pid" +
                      std::to_string(pid) + " end\n")
            << "child " << c;
    }

    const std::string parent = nbx::test::read_file(file_for_pid(::getpid()));
    const std::regex line_re(
        R"(2024-05-20 10:00:00 (\[MSG\] |\[ERR\] file: \S+, func:\S+, line: \d+ )parent t\d i\d+ end)");
    std::istringstream in(parent);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, line_re)) << "torn or foreign line: " << line;
        ++n;
    }
    EXPECT_EQ(n, written.load());
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent.back(), '\n');
    EXPECT_EQ(nbx::test::list_dir(".", "log_sdk_").size(),
              static_cast<std::size_t>(kChildren + 1));
}

}  // namespace

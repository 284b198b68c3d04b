#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/report.h"
#include "nebrix/log.h"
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

}  // namespace

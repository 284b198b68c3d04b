/*
 * Checks the log calls from the outside: which lines reach the terminal and the daily file, their
 * exact text, and when the file is opened, swept and reopened. The fixture replaces the clock with
 * g_now, so dates are fixed and a test moves time by assigning to it. A report is built in a fixed
 * order: sdk_log_buf_lock, sdk_log_buf_date, any number of sdk_log_buf_msg calls, then one of the
 * unlock calls, which writes it out. The broken-pipe cases run in forked children because they
 * change the signal state and standard error of the whole process.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "base/log_state.h"
#include "base/report.h"
#include "nebrix/log.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using nbx::test::list_dir;
using nbx::test::local_time;
using nbx::test::read_file;

// A global because set_clock takes a plain function, which can't carry a value of its own.
std::time_t g_now = 0;
std::time_t fake_clock() { return g_now; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = local_time(2024, 5, 20, 10, 0, 0);
        nbx::log::set_clock(fake_clock);
    }
    void TearDown() override { nbx::log::set_clock(nullptr); }

    // The process id is part of the name, so each process has its own file for a day: 2024, 5, 20
    // gives log_sdk_2024-05-20_ followed by the id.
    std::string file_for(int y, int m, int d) const {
        char name[64];
        std::snprintf(name, sizeof name, "log_sdk_%04d-%02d-%02d_%d", y, m, d,
                      static_cast<int>(::getpid()));
        return name;
    }
    std::string today_file() const { return file_for(2024, 5, 20); }
    bool exists(const std::string& name) const {
        struct stat st;
        return ::stat(name.c_str(), &st) == 0;
    }

    nbx::test::TempCwd cwd_;
};

TEST_F(LogTest, DefaultsSendOnlyErrorReportsToTheTerminal) {
    nbx::test::StderrCapture err;
    sdk_log_msg("hello %d", 1);
    sdk_log_debug("debug");
    NBX_REPORT("it failed %s", "badly");
    std::string text = err.text();
    EXPECT_EQ(text.find("hello"), std::string::npos);
    EXPECT_EQ(text.find("debug"), std::string::npos);
    // regex_match has to cover the whole captured text, so this also proves that the report is the
    // only thing printed. TestBody is the method GoogleTest generates around the body of a test.
    std::regex report(
        R"(^2024-05-20 10:00:00 \[ERR\] file: \S+log_test\.cpp, func:TestBody, line: \d+ it failed badly\n$)");
    EXPECT_TRUE(std::regex_match(text, report)) << text;
    EXPECT_TRUE(list_dir(".", "log_sdk_").empty());
}

TEST_F(LogTest, SdkEntrySwitchesFileOutputWithoutRestart) {
    NBX_REPORT("before");
    EXPECT_FALSE(exists(today_file()));
    // The presence of an entry named sdk in the working directory is what turns file output on. It
    // takes effect at the next report, and removing it turns output off the same way.
    ASSERT_EQ(::mkdir("sdk", 0755), 0);
    NBX_REPORT("during");
    ASSERT_TRUE(exists(today_file()));
    ASSERT_EQ(::rmdir("sdk"), 0);
    NBX_REPORT("after");
    std::string file = read_file(today_file());
    EXPECT_EQ(file.find("before"), std::string::npos);
    EXPECT_NE(file.find("during\n"), std::string::npos);
    EXPECT_EQ(file.find("after"), std::string::npos);
}

TEST_F(LogTest, SetLevelTakesOverThresholdsAndFileSwitch) {
    ASSERT_EQ(::mkdir("sdk", 0755), 0);
    {
        nbx::test::StderrCapture err;
        sdk_log_set_level(300, 300, 0);
        sdk_log_msg("m%d", 1);
        sdk_log_debug("d%d", 2);
        std::string text = err.text();
        EXPECT_NE(text.find("2024-05-20 10:00:00 [MSG] m1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("2024-05-20 10:00:00 [DBG] d2\n"), std::string::npos) << text;
        EXPECT_FALSE(exists(today_file())) << "file switch off despite the sdk entry";
    }
    {
        nbx::test::StderrCapture err;
        // The file switch is on this time, but thresholds of 0 stop even error reports, and no
        // file is created for lines that are dropped.
        sdk_log_set_level(0, 0, 1);
        sdk_log_msg("quiet");
        NBX_REPORT("quiet too");
        EXPECT_EQ(err.text(), "");
        EXPECT_FALSE(exists(today_file()));
    }
    int t = -1, f = -1;
    sdk_log_get_level(&t, &f);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(f, 0);
}

TEST_F(LogTest, GetLevelSkipsNullPointers) {
    // Two different values, so that swapped thresholds would show.
    sdk_log_set_level(150, 250, 0);
    int f = -1;
    sdk_log_get_level(nullptr, &f);
    EXPECT_EQ(f, 250);
    int t = -1;
    sdk_log_get_level(&t, nullptr);
    EXPECT_EQ(t, 150);
}

TEST_F(LogTest, LinesAcrossMidnightLandInTwoFilesAndTheSecondSweeps) {
    sdk_log_set_level(300, 300, 1);
    // A file from 31 days before the second date, and one from 29 days before.
    nbx::test::write_file("log_sdk_2024-04-20_1", "old\n");
    nbx::test::write_file("log_sdk_2024-04-22_1old", "recent\n");
    g_now = local_time(2024, 5, 19, 23, 59, 59);
    sdk_log_msg("late");
    // The first open already swept with 2024-05-19 as today: 29 and 27 days, both stay.
    EXPECT_TRUE(exists("log_sdk_2024-04-20_1"));
    // The changed date makes the next line open a new file, and opening one runs the sweep. The
    // first old file is now 31 days old, past the default limit of 30 days.
    g_now = local_time(2024, 5, 21, 0, 0, 1);
    sdk_log_msg("early");
    EXPECT_NE(read_file(file_for(2024, 5, 19)).find("23:59:59 [MSG] late\n"), std::string::npos);
    EXPECT_NE(read_file(file_for(2024, 5, 21)).find("00:00:01 [MSG] early\n"), std::string::npos);
    EXPECT_EQ(read_file(file_for(2024, 5, 19)).find("early"), std::string::npos);
    EXPECT_FALSE(exists("log_sdk_2024-04-20_1")) << "31 days old: swept";
    EXPECT_TRUE(exists("log_sdk_2024-04-22_1old")) << "29 days old: kept";
}

TEST_F(LogTest, SweepReportsNamesWithoutADateAndKeepsThem) {
    sdk_log_set_level(300, 300, 1);
    // Neither name holds a full date, so no age can be worked out for it; the second stops after
    // the month.
    nbx::test::write_file("log_sdk_x", "");
    nbx::test::write_file("log_sdk_2020-05", "");
    nbx::test::LogCapture log;
    // This first line opens the file, the opening starts the sweep, and the sweep reports both
    // names while the line itself is still waiting to be written.
    sdk_log_msg("first");
    EXPECT_TRUE(exists("log_sdk_x"));
    EXPECT_TRUE(exists("log_sdk_2020-05"));
    auto reports = log.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (auto& r : reports) {
        // Named for the sweep, the function integrators know, not for its helper.
        EXPECT_NE(r.find("func:check_delete_log_file"), std::string::npos) << r;
        // The reports carry no message, so the text ends with the blank after the line number.
        EXPECT_TRUE(std::regex_search(r, std::regex(R"(line: \d+ \n$)"))) << r;
    }
    // The nested reports went into the file that was just opened, before the line itself.
    std::string file = read_file(today_file());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;
    EXPECT_NE(file.find("[MSG] first\n"), std::string::npos);
}

TEST_F(LogTest, DeletedOpenFileIsReopenedUnderTheSameName) {
    sdk_log_set_level(100, 300, 1);
    sdk_log_msg("one");
    // The logger still holds the file open, and writing to that descriptor would succeed without a
    // trace in the directory. The next line has to notice that the name is gone and create the
    // file again, which is why it holds only "two".
    ASSERT_EQ(::unlink(today_file().c_str()), 0);
    sdk_log_msg("two");
    std::string file = read_file(today_file());
    EXPECT_EQ(file, "2024-05-20 10:00:00 [MSG] two\n");
}

TEST_F(LogTest, ErrorTextIsAddedOnlyWhereTheCallSaysSo) {
    nbx::test::LogCapture log;
    const std::string enoent = std::strerror(ENOENT);
    // Set again before each call, so all three see the same error and only the kind of call
    // decides whether its text appears.
    errno = ENOENT;
    log_err(0, "open %s", "x");
    EXPECT_EQ(errno, ENOENT) << "logging keeps errno";
    errno = ENOENT;
    NBX_REPORT("plain");
    errno = ENOENT;
    NBX_REPORT_ERRNO("with errno");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Output of log_err has neither a tag nor a source position, just the date, the message and
    // the error text.
    EXPECT_EQ(lines[0], "2024-05-20 10:00:00 open x: " + enoent + "\n");
    EXPECT_TRUE(lines[1].ends_with(" plain\n")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" with errno: " + enoent + "\n")) << lines[2];
}

TEST_F(LogTest, EmptyMessageEndsWithLineNumberBlankNewline) {
    nbx::test::LogCapture log;
    // The report must stay on the very next line; anything put in between makes the expected
    // number wrong.
    int line = __LINE__ + 1;
    NBX_REPORT("");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(", line: " + std::to_string(line) + " \n")) << lines[0];
}

TEST_F(LogTest, OverlongTextIsCutAndNeverOverflows) {
    nbx::test::LogCapture log;
    std::string big(10000, 'x');
    sdk_log_msg("%s", big.c_str());
    // The report buffer fills up over several appends; the rest is dropped.
    sdk_log_buf_lock();
    int len = sdk_log_buf_date();
    // 19 characters of date and time, a blank, the five of the tag and another blank.
    EXPECT_EQ(len, 26);
    // The first append already fills the buffer. The later ones add nothing, and the result stays
    // at the stored length instead of growing to the length asked for.
    for (int i = 0; i < 5; ++i) len = sdk_log_buf_msg("%s", big.c_str());
    EXPECT_EQ(len, 4095);
    sdk_err_buf_msg_unlock("%s", big.c_str());
    NBX_REPORT("next report starts empty");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        // 4095 includes the newline, so the message gives way to it: the plain line keeps 26
        // characters of prefix and 4068 of the 10000.
        EXPECT_EQ(lines[i].size(), 4095u);
        EXPECT_EQ(lines[i].back(), '\n');
    }
    EXPECT_TRUE(lines[2].starts_with("2024-05-20 10:00:00 [ERR] file: ")) << lines[2];
}

TEST_F(LogTest, ReportDateAndMessageReturnTheBufferLength) {
    nbx::test::LogCapture log;
    sdk_log_buf_lock();
    EXPECT_EQ(sdk_log_buf_date(), 26);
    // Each call returns the total so far, not what it added: 26 + 3 = 29, then 29 + 2 = 31.
    EXPECT_EQ(sdk_log_buf_msg("abc"), 29);
    EXPECT_EQ(sdk_log_buf_msg("%d", 42), 31);
    sdk_log_buf_quit_unlock("end");
    ASSERT_EQ(log.lines().size(), 1u);
    // The date stamp writes the [ERR] tag, so the tag is there whichever unlock call ends the
    // report. The quit variant returns to its caller like the others.
    EXPECT_EQ(log.lines()[0], "2024-05-20 10:00:00 [ERR] abc42end\n");
}

// A report reads the clock once, at its date stamp: all of it goes to the file of that date,
// however late the later calls come and whichever call ends it.
struct MidnightCase {
    const char* name;
    bool move_before_msg;  // the clock passes midnight before sdk_log_buf_msg, else after it
    // The unlock calls share this printf-like signature, so the table can hold any of them.
    void (*end)(const char*, ...);
};

const MidnightCase kMidnightCases[] = {
    {"err_msg_after_date", true, sdk_err_buf_msg_unlock},
    {"err_msg_after_msg", false, sdk_err_buf_msg_unlock},
    {"err_quit", false, sdk_err_buf_quit_unlock},
    {"log_msg", true, sdk_log_buf_msg_unlock},
    {"log_quit", false, sdk_log_buf_quit_unlock},
};

void PrintTo(const MidnightCase& c, std::ostream* os) { *os << c.name; }

class LogReportAcrossMidnight : public LogTest,
                                public ::testing::WithParamInterface<MidnightCase> {};

TEST_P(LogReportAcrossMidnight, StaysInTheFileOfItsDate) {
    const MidnightCase& c = GetParam();
    sdk_log_set_level(0, 300, 1);
    g_now = local_time(2024, 5, 19, 23, 59, 59);
    sdk_log_buf_lock();
    // From here on the report belongs to 2024-05-19, whatever the clock says later.
    sdk_log_buf_date();
    if (c.move_before_msg) g_now = local_time(2024, 5, 20, 0, 0, 1);
    sdk_log_buf_msg("file: %s, func:%s, line: %d ", "f.cpp", "g", 7);
    // In both variants midnight has passed by the time the report is ended and written.
    g_now = local_time(2024, 5, 20, 0, 0, 1);
    c.end("%s", "spanning");
    const std::string file = read_file(file_for(2024, 5, 19));
    EXPECT_TRUE(file.starts_with("2024-05-19 23:59:59 [ERR] file: f.cpp, func:g, line: 7 spanning"))
        << file;
    // One newline in the old file and no file for the new date: the report was neither split nor
    // written twice.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
    EXPECT_FALSE(exists(file_for(2024, 5, 20)));
    // The next report is dated afresh.
    NBX_REPORT("next");
    EXPECT_NE(read_file(file_for(2024, 5, 20)).find("00:00:01 [ERR] "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogReportAcrossMidnight, ::testing::ValuesIn(kMidnightCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error is a pipe whose reader has gone. Each case runs in a child with the given
// SIGPIPE state; the child checks the state after logging and exits 0 when it is as before
// (and not killed by the signal at all).
struct BrokenPipeCase {
    const char* name;
    bool plain;           // a plain line (thresholds raised) rather than an error report
    bool block;           // SIGPIPE blocked on the thread before the call
    bool raise_first;     // and already pending
    bool ignore;          // disposition SIG_IGN instead of the default
};

// raise_first is set only together with block, since raising the signal unblocked under the
// default disposition would kill the child before it logs.
const BrokenPipeCase kBrokenPipeCases[] = {
    {"report_default_disposition", false, false, false, false},
    {"plain_default_disposition", true, false, false, false},
    {"blocked_not_pending_stays_clear", false, true, false, false},
    {"blocked_and_pending_stays_pending", false, true, true, false},
    {"ignored_stays_ignored", false, false, false, true},
};

// Each check has its own exit code, which the parent prints on failure: 10 and 11 for the setup,
// 12 for errno, 13 for the mask, 14 and 16 for the pending signal after the first and second line,
// 15 for the disposition.
int broken_pipe_child(const BrokenPipeCase& c) {
    int fds[2];
    if (::pipe(fds) != 0) return 10;
    ::close(fds[0]);
    // Standard error becomes the write end of a pipe whose read end is already closed, so writing
    // to it fails with EPIPE and generates SIGPIPE.
    if (::dup2(fds[1], STDERR_FILENO) < 0) return 11;
    ::close(fds[1]);
    ::signal(SIGPIPE, c.ignore ? SIG_IGN : SIG_DFL);
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (c.block) ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    // Must follow the blocking above; the signal then stays pending instead of being delivered.
    if (c.raise_first) ::raise(SIGPIPE);
    // At the default thresholds a plain line doesn't reach the terminal, so the pipe would never
    // be written to.
    if (c.plain) sdk_log_set_level(300, 0, 0);
    // A value that a write to a broken pipe doesn't produce, so an errno that leaks out of the
    // logger is noticed.
    errno = ERANGE;
    if (c.plain)
        sdk_log_msg("into a broken pipe");
    else
        NBX_REPORT("into a broken pipe");
    if (errno != ERANGE) return 12;
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // The mask was read with a null set, which changes nothing. The logger may touch the mask
    // while it writes but has to put it back.
    if ((sigismember(&mask, SIGPIPE) == 1) != c.block) return 13;
    sigset_t pending;
    ::sigpending(&pending);
    // The logger's own write generates a SIGPIPE as well. It must not stay behind when none was
    // pending before, yet one that was already pending must survive.
    if ((sigismember(&pending, SIGPIPE) == 1) != c.raise_first) return 14;
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != (c.ignore ? SIG_IGN : SIG_DFL)) return 15;
    // A second line, for the path where the first one left something behind.
    NBX_REPORT("again");
    ::sigpending(&pending);
    if ((sigismember(&pending, SIGPIPE) == 1) != c.raise_first) return 16;
    return 0;
}

void PrintTo(const BrokenPipeCase& c, std::ostream* os) { *os << c.name; }

class LogBrokenPipe : public LogTest, public ::testing::WithParamInterface<BrokenPipeCase> {};

TEST_P(LogBrokenPipe, LineIsDroppedAndTheProcessLivesOn) {
    const BrokenPipeCase c = GetParam();
    pid_t pid = nbx::test::fork_child([&c] { return broken_pipe_child(c); });
    ASSERT_GT(pid, 0);
    nbx::test::ChildResult r = nbx::test::wait_child(pid);
    // The order matters: the status means something only once the child has ended, and the exit
    // code only if it ended by itself and not by a signal.
    ASSERT_FALSE(r.hung);
    ASSERT_FALSE(WIFSIGNALED(r.status)) << "killed by signal " << WTERMSIG(r.status);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << "signal state after logging differs (see code)";
}

INSTANTIATE_TEST_SUITE_P(Cases, LogBrokenPipe, ::testing::ValuesIn(kBrokenPipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

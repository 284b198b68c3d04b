/*
 * Exercises the ini reader, the loading of log settings from kConfigFile, and the housekeeping
 * that acts on those settings: rotation by size, the free-disk check and the sweep by age. The
 * tests write real files into a temporary working directory, call the loader or a check, and then
 * look at the shared settings object, the open file or the directory listing. sdk_log_set_level
 * takes precedence over the levels in the configuration file, so where a test calls it, the
 * thresholds come from there and only the other values come from the file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_config.h"
#include "base/log_state.h"
#include "nebrix/log.h"
#include "support/test_support.h"

namespace {

using namespace nbx::log;
using nbx::test::read_file;
using nbx::test::write_file;

// One file text and one lookup in it. An empty expected value stands for a lookup that finds
// nothing.
struct IniCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    const char* expected;
};

// The key is matched as a prefix and the value starts after the first equals sign that follows it,
// so LevelX=4 answers for Level with "4" and Level==2=3 gives "=2=3". Among matching lines the
// last one wins, but a matching line without an equals sign ends the search: "Level 3" hides the
// Level=4 below it.
const IniCase kIniCases[] = {
    {"plain", "[File]\nLevel=300\n", "File", "Level", "300"},
    {"blanks kept in the value", "[File]\nLevel = 300\n", "File", "Level", " 300"},
    {"crlf cut", "[File]\r\nLevel=300\r\n", "File", "Level", "300"},
    {"later line wins", "[File]\nLevel=300\nLevel=200\n", "File", "Level", "200"},
    {"first section only", "[File]\nSize=1\n[File]\nLevel=9\n", "File", "Level", ""},
    {"section ends at the next one", "[File]\n[Terminal]\nLevel=5\n", "File", "Level", ""},
    {"text after the bracket", "[File] ; logs\nLevel=7\n", "File", "Level", "7"},
    {"comments skipped while seeking", ";[File]\n\n[File]\nLevel=8\n", "File", "Level", "8"},
    {"prefix of a longer key matches", "[File]\nLevelX=4\n", "File", "Level", "4"},
    {"no equals sign ends the search", "[File]\nLevel 3\nLevel=4\n", "File", "Level", ""},
    {"equals only after the key", "[File]\nLevel\n", "File", "Level", ""},
    {"first equals after the key", "[File]\nLevel==2=3\n", "File", "Level", "=2=3"},
    {"other keys skipped", "[File]\nSize=1\nLevel=6\n", "File", "Level", "6"},
    {"missing section", "[Terminal]\nLevel=6\n", "File", "Level", ""},
};

class IniRead : public ::testing::TestWithParam<IniCase> {
protected:
    nbx::test::TempCwd cwd_;
};

TEST_P(IniRead, FindsTheValue) {
    const IniCase& c = GetParam();
    write_file("t.ini", c.text);
    // Zeroed so that a lookup without a result compares equal to "". The return value can't tell
    // the two apart, since it is 0 in both cases.
    char out[kIniValueSize] = {0};
    EXPECT_EQ(ini_read_string(c.section, c.key, out, "t.ini"), 0);
    EXPECT_STREQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, ::testing::ValuesIn(kIniCases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "crlf cut" becomes "crlf_cut". Case names must still
                             // differ after the replacement.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(IniReadArgs, NullArgumentsAndMissingFiles) {
    nbx::test::TempCwd cwd;
    // The preset text shows that a missing file leaves the buffer untouched even though the call
    // returns 0.
    char out[kIniValueSize] = "keep";
    EXPECT_EQ(ini_read_string(nullptr, "k", out, "x"), -1);
    EXPECT_EQ(ini_read_string("s", nullptr, out, "x"), -1);
    EXPECT_EQ(ini_read_string("s", "k", nullptr, "x"), -1);
    EXPECT_EQ(ini_read_string("s", "k", out, nullptr), -1);
    EXPECT_EQ(ini_read_string("s", "k", out, "missing.ini"), 0);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(ini_read_int("s", "k", 77, "missing.ini"), 77);
    // Number parsing skips leading blanks and stops at the first character that doesn't fit, so "
    // -12x" reads as -12. Only an absent or empty value yields the default; "abc" yields 0.
    write_file("t.ini", "[s]\nk=abc\nn=  -12x\ne=\n");
    EXPECT_EQ(ini_read_int("s", "k", 77, "t.ini"), 0) << "not a number reads as 0";
    EXPECT_EQ(ini_read_int("s", "n", 77, "t.ini"), -12);
    EXPECT_EQ(ini_read_int("s", "e", 77, "t.ini"), 77) << "empty value gives the default";
}

class LogConfig : public ::testing::Test {
protected:
    Settings& s = settings();
    nbx::test::TempCwd cwd_;
};

TEST_F(LogConfig, MissingFileGivesTheDefaults) {
    // Values that differ from the defaults go in first, so the checks prove that loading resets
    // them rather than leaving them alone.
    s.terminal_level = 300;
    s.file_size = 1;
    log_load_config();
    EXPECT_EQ(s.terminal_level, 100);
    EXPECT_EQ(s.file_level, 100);
    EXPECT_EQ(s.file_size, 2048);
    // 30 days of 86400 seconds.
    EXPECT_EQ(s.save_time, 2592000);
    EXPECT_EQ(s.free_percent, 0);
}

TEST_F(LogConfig, ValuesAreReadAsTheTableSays) {
    // The age is given in days and stored in seconds: 7 * 86400 = 604800. Level=abc loads as 0
    // instead of the default 100, and the later Level=200 beats " 300".
    write_file(kConfigFile,
               "[Terminal]\nLevel=abc\n[File]\nLevel = 300\nLevel=200\nSize=10\nSavaTime=7\n"
               "FreePercent=15\n");
    log_load_config();
    EXPECT_EQ(s.terminal_level, 0);
    EXPECT_EQ(s.file_level, 200);
    EXPECT_EQ(s.file_size, 10);
    EXPECT_EQ(s.save_time, 604800);
    EXPECT_EQ(s.free_percent, 15);
}

TEST_F(LogConfig, LevelWithoutEqualsKeepsTheDefaultAndHugeAgeIsCapped) {
    // 100000 days would be 8640000000 seconds, more than a 32-bit int can hold; the loaded age
    // stops at kMaxSaveDays.
    write_file(kConfigFile, "[Terminal]\nLevel 300\n[File]\nSavaTime=100000\n");
    log_load_config();
    EXPECT_EQ(s.terminal_level, 100);
    EXPECT_EQ(s.save_time, kMaxSaveDays * 86400);
}

TEST_F(LogConfig, SetLevelFreezesTheThresholdsOnly) {
    sdk_log_set_level(150, 250, 0);
    write_file(kConfigFile, "[Terminal]\nLevel=300\n[File]\nLevel=300\nSize=5\n");
    log_load_config();
    EXPECT_EQ(s.terminal_level, 150);
    EXPECT_EQ(s.file_level, 250);
    EXPECT_EQ(s.file_size, 5);
}

std::string open_name() { return open_file_info().name; }

// A line takes 26 bytes of date and tag, 1000 of text and a newline. The loop leaves out the
// newline, so the file grows slightly more than asked: 400 KiB gives 400 lines of 1027 bytes,
// 410800 in all.
void fill_log(std::size_t bytes) {
    std::string chunk(1000, 'r');
    for (std::size_t n = 0; n < bytes; n += 1000 + 26) sdk_log_msg("%s", chunk.c_str());
}

TEST_F(LogConfig, RotationRenamesPastHalfTheLimitAndKeepsOneOldFile) {
    sdk_log_set_level(0, 300, 1);
    write_file(kConfigFile, "[File]\nSize=1\n");
    log_load_config();
    fill_log(400 * 1024);
    const std::string name = open_name();
    ASSERT_FALSE(name.empty());
    log_check_size();
    EXPECT_EQ(open_name(), name) << "below 512 KiB: no rotation";

    // 200 more lines bring the file to 616200 bytes, past the 524288 that are half of the 1 MiB
    // limit.
    fill_log(200 * 1024);
    log_check_size();
    // Rotation closes the file and renames it; the live name is free until the next line opens it
    // again.
    EXPECT_FALSE(open_file_info().open);
    const std::string old = name + "old";
    struct stat st;
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 512 * 1024);
    EXPECT_NE(::stat(name.c_str(), &st), 0);

    sdk_log_msg("fresh");
    EXPECT_EQ(read_file(name).find("fresh") != std::string::npos, true);
    fill_log(600 * 1024);
    log_check_size();
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_NE(read_file(old).find("fresh"), std::string::npos) << "second rotation replaced the first";
    // Just the old file is left, because nothing has been logged since the second rotation.
    EXPECT_EQ(nbx::test::list_dir(".", "log_sdk_").size(), 1u);
}

TEST_F(LogConfig, RotationNeedsFileOutput) {
    sdk_log_set_level(0, 300, 1);
    write_file(kConfigFile, "[File]\nSize=1\n");
    log_load_config();
    fill_log(600 * 1024);  // past half the limit: would rotate with file output on
    // Switched off only now, so that the file is still open and large enough when the check runs.
    sdk_log_set_level(0, 300, 0);
    log_check_size();
    EXPECT_TRUE(open_file_info().open);
}

TEST_F(LogConfig, LowDiskSuspendsTheFileButNotTheTerminal) {
    sdk_log_set_level(300, 300, 1);
    write_file(kConfigFile, "[File]\nFreePercent=100\n");
    // log_check_proc loads the configuration itself, so the new FreePercent counts without a call
    // to log_load_config.
    log_check_proc(nullptr);
    ASSERT_TRUE(s.disk_low) << "practically no disk is 100% free";
    {
        nbx::test::StderrCapture err;
        sdk_log_msg("while low");
        EXPECT_NE(err.text().find("while low"), std::string::npos);
    }
    EXPECT_TRUE(nbx::test::list_dir(".", "log_sdk_").empty());

    write_file(kConfigFile, "[File]\nFreePercent=0\n");
    log_check_proc(nullptr);
    EXPECT_FALSE(s.disk_low);
    sdk_log_msg("after");
    EXPECT_EQ(nbx::test::list_dir(".", "log_sdk_").size(), 1u);
}

TEST_F(LogConfig, DiskCheckLeavesTheFlagAloneWhileFileOutputIsOff) {
    s.disk_low = true;
    // With file output on, a limit of 0 would clear the flag, so a flag that stays set shows that
    // the check did nothing.
    s.free_percent = 0;
    log_check_disk();  // no "sdk" entry, no set_level: file output off
    EXPECT_TRUE(s.disk_low);
}

// Size and SavaTime below 1 would rotate or sweep away the live file on every check; they
// count as missing. The housekeeping then leaves every line in place.
struct LimitCase {
    const char* name;
    const char* lines;  // of the File section
    int size;       // MiB, as loaded
    int save_time;  // seconds, as loaded
};

// Size=abc reads as 0 and therefore falls back to 2048, unlike Level, where 0 is a valid result
// and is kept.
const LimitCase kLimitCases[] = {
    {"size_zero", "Size=0\n", 2048, 2592000},
    {"size_negative", "Size=-3\n", 2048, 2592000},
    {"size_not_a_number", "Size=abc\n", 2048, 2592000},
    {"age_zero", "SavaTime=0\n", 2048, 2592000},
    {"age_negative", "SavaTime=-2\n", 2048, 2592000},
    {"age_hugely_negative", "SavaTime=-100000\n", 2048, 2592000},
    {"both_zero", "Size=0\nSavaTime=0\n", 2048, 2592000},
    {"smallest_valid", "Size=1\nSavaTime=1\n", 1, 86400},
};

// Makes GoogleTest print the case name in failures instead of the raw bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LogConfigLimitBelowOne : public LogConfig,
                               public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LogConfigLimitBelowOne, CountsAsMissingAndKeepsTheLog) {
    const LimitCase& c = GetParam();
    ASSERT_EQ(::mkdir("sdk", 0755), 0);  // file output on, thresholds from the file
    write_file(kConfigFile, std::string("[File]\nLevel=300\n") + c.lines);
    log_load_config();
    EXPECT_EQ(s.file_size, c.size);
    EXPECT_EQ(s.save_time, c.save_time);
    // The housekeeping runs after each line, so a file lost at any step would leave fewer than
    // five lines at the end.
    for (int i = 0; i < 5; ++i) {
        sdk_log_msg("line %d", i);
        log_check_proc(nullptr);
    }
    const std::string name = open_name();
    ASSERT_FALSE(name.empty()) << "the live file was rotated or swept away";
    const std::string text = read_file(name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    // Comparing the whole directory also catches a rotated copy with the "old" suffix.
    const std::vector<std::string> expected = {name, "sdk", kConfigFile};
    auto entries = nbx::test::list_dir(".");
    std::sort(entries.begin(), entries.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(entries, sorted);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogConfigLimitBelowOne, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::time_t ten_o_clock() { return nbx::test::local_time(2024, 5, 20, 10, 0, 0); }

// Whatever the age limit, the sweep spares the file it runs for; other files of the same
// day are still its business.
TEST_F(LogConfig, SweepNeverDeletesTheLiveFile) {
    set_clock(ten_o_clock);
    sdk_log_set_level(0, 300, 1);
    write_file("log_sdk_2024-05-20_1", "other process\n");
    // Set directly, because the configuration counts in whole days and can't go below 86400
    // seconds.
    s.save_time = 1;  // ten hours after midnight, every file of the day is older
    sdk_log_msg("first");
    sdk_log_msg("second");
    // Taken out before the assertions, so that a failing ASSERT can't leave the fixed clock in
    // place for later tests.
    set_clock(nullptr);
    const std::string name = open_name();
    ASSERT_EQ(name, "log_sdk_2024-05-20_" + std::to_string(::getpid()));
    EXPECT_EQ(read_file(name),
              "2024-05-20 10:00:00 [MSG] first\n2024-05-20 10:00:00 [MSG] second\n");
    EXPECT_EQ(nbx::test::list_dir(".", "log_sdk_"), std::vector<std::string>{name});
}

}  // namespace

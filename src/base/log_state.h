// Process-wide state of the log, shared by the line writers, the error report and the
// housekeeping (configuration reload, rotation, free-space check).
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>

#include "nebrix/mutex.h"

namespace nbx::log {

inline constexpr int kLevelErr = 100;
inline constexpr int kLevelMsg = 200;
inline constexpr int kLevelDbg = 300;

// A line holds at most this many characters, the final "\n" included.
inline constexpr std::size_t kLineMax = 4095;
inline constexpr std::size_t kReportBufSize = 4096;
inline constexpr std::size_t kFileNameMax = 259;

inline constexpr int kDefaultLevel = 100;
inline constexpr int kDefaultFileSizeMiB = 2048;
inline constexpr int kDefaultSaveDays = 30;
inline constexpr int kDefaultSaveTime = kDefaultSaveDays * 86400;
inline constexpr int kDefaultFreePercent = 0;

// Settings are read without a lock by every writer; relaxed atomics keep that cheap.
struct Settings {
    std::atomic<int> terminal_level{kDefaultLevel};
    std::atomic<int> file_level{kDefaultLevel};
    std::atomic<bool> level_set{false};
    std::atomic<bool> file_on{false};
    std::atomic<bool> disk_low{false};
    std::atomic<int> file_size{kDefaultFileSizeMiB};
    std::atomic<int> save_time{kDefaultSaveTime};
    std::atomic<int> free_percent{kDefaultFreePercent};
};
Settings& settings();

// True when lines go to the file: the caller's switch once sdk_log_set_level was called,
// otherwise the presence of an entry named "sdk" in the working directory.
bool file_output_on();

sdk_mutex* file_mutex();
sdk_mutex* buf_mutex();

// The clock the log reads for dates and for the age of old files. Tests replace it.
using ClockFn = std::time_t (*)();
void set_clock(ClockFn clock);  // null restores the system clock
std::time_t now();

// Tests can observe every line the log builds, whatever the thresholds say.
using LineTap = void (*)(void* ctx, int level, const char* line, std::size_t len);
void set_line_tap(LineTap tap, void* ctx);

// Called under the file mutex by the rotation: closes the open file and returns its name
// (empty when none was open).
struct OpenFileInfo {
    bool open;
    long long size;  // -1 when unknown
    char name[kFileNameMax + 1];
};
OpenFileInfo open_file_info();
void close_open_file();

// Start-up calls this. The mutexes are created once and live for the process (cleanup frees
// nothing), so a thread that logs during a cleanup never finds them gone.
void mutexes_startup();

}  // namespace nbx::log

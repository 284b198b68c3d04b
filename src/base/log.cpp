#include <dirent.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log_state.h"
#include "base/sigpipe_guard.h"
#include "base/report.h"
#include "nebrix/log.h"

namespace nbx::log {
namespace {

std::atomic<ClockFn> s_clock{nullptr};
std::atomic<LineTap> s_tap{nullptr};
std::atomic<void*> s_tap_ctx{nullptr};

sdk_mutex s_log_file_mutex;
sdk_mutex s_log_buf_mutex;
// The C library's time-zone conversions hold a lock of their own; taking it only under this
// one lets a fork wait until no logging thread is inside a conversion (else a child's first
// date would wait for a lock whose holder does not exist in the child). Taken last.
sdk_mutex s_log_time_mutex;
std::once_flag s_mutex_once;

// Guarded by s_log_file_mutex.
FILE* s_log_file = nullptr;
char s_log_file_name[kFileNameMax + 1] = "";
int s_log_file_day = -1;
bool s_sweeping = false;

// Guarded by s_log_buf_mutex. The report's date, read once by sdk_log_buf_date, also picks
// the file the report goes to.
char s_log_buf[kReportBufSize];
std::size_t s_log_buf_len = 0;
std::tm s_log_buf_tm{};
bool s_log_buf_dated = false;

// A fork copies only the forking thread. The prepare step waits until no other thread is
// inside the log (lock order: file, buffer, time), so the child inherits no half-written
// line and no held lock.
void fork_prepare() {
    int saved = errno;
    sdk_mutex_lock(&s_log_file_mutex);
    sdk_mutex_lock(&s_log_buf_mutex);
    sdk_mutex_lock(&s_log_time_mutex);
    errno = saved;
}

void fork_parent() {
    int saved = errno;
    sdk_mutex_unlock(&s_log_time_mutex);
    sdk_mutex_unlock(&s_log_buf_mutex);
    sdk_mutex_unlock(&s_log_file_mutex);
    errno = saved;
}

// The child's copies of the locks are owned by a thread it does not have: made afresh. The
// parent's file is dropped so that the child's next line opens the file named for its own
// process id. Its buffer is empty (every line is flushed); whatever a failed flush left
// there belongs to the parent and is discarded rather than written a second time.
void fork_child() {
    int saved = errno;
    sdk_mutex_init(&s_log_file_mutex, 1);
    sdk_mutex_init(&s_log_buf_mutex, 1);
    sdk_mutex_init(&s_log_time_mutex, 1);
    if (s_log_file) {
        __fpurge(s_log_file);
        std::fclose(s_log_file);
        s_log_file = nullptr;
    }
    s_log_file_name[0] = '\0';
    s_log_file_day = -1;
    s_sweeping = false;
    errno = saved;
}

void init_mutexes() {
    std::call_once(s_mutex_once, [] {
        sdk_mutex_init(&s_log_file_mutex, 1);
        sdk_mutex_init(&s_log_buf_mutex, 1);
        sdk_mutex_init(&s_log_time_mutex, 1);
        ::pthread_atfork(fork_prepare, fork_parent, fork_child);
    });
}

bool entry_exists(const char* name) {
    struct stat st;
    return ::stat(name, &st) == 0;
}

// A line under construction: text is cut so that the final "\n" always fits.
struct Line {
    char data[kLineMax + 1];
    std::size_t len = 0;

    static constexpr std::size_t kTextMax = kLineMax - 1;

    void vappend(const char* format, va_list ap) {
        if (len >= kTextMax) return;
        int n = std::vsnprintf(data + len, kTextMax - len + 1, format, ap);
        if (n < 0) return;
        len += static_cast<std::size_t>(n);
        if (len > kTextMax) len = kTextMax;
    }
    void append(const char* format, ...) NBX_PRINTF(2, 3) {
        va_list ap;
        va_start(ap, format);
        vappend(format, ap);
        va_end(ap);
    }
    void append_bytes(const char* bytes, std::size_t n) {
        if (n > kTextMax - len) n = kTextMax - len;
        std::memcpy(data + len, bytes, n);
        len += n;
    }
    void finish() {
        data[len++] = '\n';
        data[len] = '\0';
    }
};

std::tm local_now() {
    std::time_t t = now();
    std::tm tm{};
    init_mutexes();
    sdk_mutex_lock(&s_log_time_mutex);
    localtime_r(&t, &tm);
    sdk_mutex_unlock(&s_log_time_mutex);
    return tm;
}

std::time_t local_mktime(std::tm* tm) {
    init_mutexes();
    sdk_mutex_lock(&s_log_time_mutex);
    std::time_t t = std::mktime(tm);
    sdk_mutex_unlock(&s_log_time_mutex);
    return t;
}

void append_date(Line& line, const std::tm& tm) {
    line.append("%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* error_text(int err, char* buf, std::size_t size) {
    return strerror_r(err, buf, size);
}

// Standard error may be a pipe whose reader has gone: the line is dropped, and the write
// raises no SIGPIPE that could kill the process.
void write_terminal(const char* data, std::size_t len) {
    SigpipeGuard guard;
    while (len > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            guard.note(errno);
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Reads "YYYY-MM-DD" after the prefix of an old log file's name; false (with a report)
// when the text has no date separators.
bool old_file_time(const char* name, std::time_t* out) {
    char date[11] = {0};
    std::strncpy(date, name + 8, 10);
    char* dash1 = std::strchr(date, '-');
    if (!dash1) {
        NBX_REPORT_IN("check_delete_log_file", "");
        return false;
    }
    int year = std::atoi(date);
    int month = std::atoi(dash1 + 1);
    char* dash2 = std::strchr(dash1 + 1, '-');
    if (!dash2) {
        NBX_REPORT_IN("check_delete_log_file", "");
        return false;
    }
    int day = std::atoi(dash2 + 1);
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = 0;
    std::time_t t = local_mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    *out = t;
    return true;
}

// Deletes log files older than the age limit; runs with s_log_file_mutex held. The file
// just opened is never one of them, whatever the limit says.
void check_delete_log_file() {
    if (s_sweeping) return;
    s_sweeping = true;
    DIR* dir = ::opendir(".");
    if (dir) {
        while (dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (::fnmatch("log_sdk_*", name, 0) != 0) continue;
            if (std::strncmp(name, "log_sdk_", 8) != 0) continue;
            if (std::strcmp(name, s_log_file_name) == 0) continue;
            std::time_t when;
            if (!old_file_time(name, &when)) continue;
            if (std::difftime(now(), when) > settings().save_time.load(std::memory_order_relaxed))
                std::remove(name);
        }
        ::closedir(dir);
    }
    s_sweeping = false;
}

void open_log_file(const std::tm& tm) {
    if (s_log_file) {
        std::fclose(s_log_file);
        s_log_file = nullptr;
    }
    std::snprintf(s_log_file_name, sizeof s_log_file_name, "log_sdk_%04d-%02d-%02d_%d",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, static_cast<int>(::getpid()));
    s_log_file = std::fopen(s_log_file_name, "a");
    s_log_file_day = tm.tm_mday;
    if (s_log_file) check_delete_log_file();
}

void file_step(const Line& line, const std::tm& tm) {
    init_mutexes();
    sdk_mutex_lock(&s_log_file_mutex);
    if (!s_log_file || !entry_exists(s_log_file_name)) open_log_file(tm);
    if (tm.tm_mday != s_log_file_day) open_log_file(tm);
    if (s_log_file) {
        std::fwrite(line.data, 1, line.len, s_log_file);
        std::fflush(s_log_file);
    }
    sdk_mutex_unlock(&s_log_file_mutex);
}

bool passes(int level, int threshold) { return level <= threshold; }

// Hands a finished line to the file and the terminal as their thresholds allow.
void emit(int level, const Line& line, const std::tm& tm) {
    Settings& s = settings();
    if (LineTap tap = s_tap.load()) tap(s_tap_ctx.load(), level, line.data, line.len);
    if (file_output_on() && !s.disk_low.load(std::memory_order_relaxed) &&
        passes(level, s.file_level.load(std::memory_order_relaxed)))
        file_step(line, tm);
    if (passes(level, s.terminal_level.load(std::memory_order_relaxed)))
        write_terminal(line.data, line.len);
}

bool any_destination(int level) {
    const Settings& s = settings();
    return s_tap.load() || passes(level, s.terminal_level.load(std::memory_order_relaxed)) ||
           passes(level, s.file_level.load(std::memory_order_relaxed));
}

void plain_line(int level, const char* tag, const int* err, const char* format, va_list ap) {
    std::tm tm = local_now();
    Line line;
    append_date(line, tm);
    line.append("%s", tag);
    if (format) line.vappend(format, ap);
    if (err) {
        char buf[256];
        line.append(": %s", error_text(*err, buf, sizeof buf));
    }
    line.finish();
    emit(level, line, tm);
}

// The terminating call of an error report: takes the buffer, frees it for the next report,
// then adds the message (and the errno text) outside the buffer's lock. The report's date
// is the one its stamp shows, so a report that spans midnight stays in one file.
void end_report(const int* err, const char* format, va_list ap) {
    init_mutexes();
    Line line;
    line.append_bytes(s_log_buf, s_log_buf_len);
    s_log_buf_len = 0;
    const bool dated = s_log_buf_dated;
    const std::tm stamp_tm = s_log_buf_tm;
    s_log_buf_dated = false;
    sdk_mutex_unlock(&s_log_buf_mutex);
    if (format) line.vappend(format, ap);
    if (err) {
        char buf[256];
        line.append(": %s", error_text(*err, buf, sizeof buf));
    }
    line.finish();
    emit(kLevelErr, line, dated ? stamp_tm : local_now());
}

std::size_t buf_vappend(const char* format, va_list ap) {
    if (s_log_buf_len < kReportBufSize - 1 && format) {
        int n = std::vsnprintf(s_log_buf + s_log_buf_len, kReportBufSize - s_log_buf_len,
                               format, ap);
        if (n > 0) {
            s_log_buf_len += static_cast<std::size_t>(n);
            if (s_log_buf_len > kReportBufSize - 1) s_log_buf_len = kReportBufSize - 1;
        }
    }
    return s_log_buf_len;
}

// Keeps the caller's errno across a logging call.
struct ErrnoGuard {
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

}  // namespace

Settings& settings() {
    static Settings s;
    return s;
}

bool file_output_on() {
    const Settings& s = settings();
    if (s.level_set.load(std::memory_order_relaxed)) return s.file_on.load(std::memory_order_relaxed);
    return entry_exists("sdk");
}

sdk_mutex* file_mutex() {
    init_mutexes();
    return &s_log_file_mutex;
}

sdk_mutex* buf_mutex() {
    init_mutexes();
    return &s_log_buf_mutex;
}

void set_clock(ClockFn clock) { s_clock.store(clock); }

std::time_t now() {
    ClockFn clock = s_clock.load();
    return clock ? clock() : std::time(nullptr);
}

void set_line_tap(LineTap tap, void* ctx) {
    s_tap_ctx.store(ctx);
    s_tap.store(tap);
}

OpenFileInfo open_file_info() {
    OpenFileInfo info{};
    info.open = s_log_file != nullptr;
    info.size = -1;
    if (s_log_file) {
        std::snprintf(info.name, sizeof info.name, "%s", s_log_file_name);
        if (std::fseek(s_log_file, 0, SEEK_END) == 0) info.size = std::ftell(s_log_file);
    }
    return info;
}

void close_open_file() {
    if (s_log_file) {
        std::fclose(s_log_file);
        s_log_file = nullptr;
    }
}

void mutexes_startup() { init_mutexes(); }

}  // namespace nbx::log

using namespace nbx::log;

#define NBX_PLAIN(level, tag, err)        \
    va_list ap;                           \
    va_start(ap, format);                 \
    plain_line(level, tag, err, format, ap); \
    va_end(ap)

extern "C" {

NBX_API void sdk_log_msg(const char* format, ...) {
    ErrnoGuard guard;
    if (!any_destination(kLevelMsg)) return;
    NBX_PLAIN(kLevelMsg, "[MSG] ", nullptr);
}

NBX_API void sdk_log_debug(const char* format, ...) {
    ErrnoGuard guard;
    if (!any_destination(kLevelDbg)) return;
    NBX_PLAIN(kLevelDbg, "[DBG] ", nullptr);
}

NBX_API void log_msg(int, const char* format, ...) {
    ErrnoGuard guard;
    NBX_PLAIN(kLevelMsg, "[MSG] ", nullptr);
}

NBX_API void log_debug(int, const char* format, ...) {
    ErrnoGuard guard;
    NBX_PLAIN(kLevelDbg, "[DBG] ", nullptr);
}

NBX_API void log_err(int, const char* format, ...) {
    ErrnoGuard guard;
    int err = guard.saved;
    NBX_PLAIN(kLevelErr, "", &err);
}

NBX_API void sdk_log_buf_lock(void) {
    ErrnoGuard guard;
    init_mutexes();
    sdk_mutex_lock(&s_log_buf_mutex);
}

NBX_API int sdk_log_buf_date(void) {
    ErrnoGuard guard;
    std::tm tm = local_now();
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d [ERR] ",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    std::size_t room = kReportBufSize - 1 - s_log_buf_len;
    std::size_t take = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (take > room) take = room;
    std::memcpy(s_log_buf + s_log_buf_len, stamp, take);
    s_log_buf_len += take;
    s_log_buf[s_log_buf_len] = '\0';
    if (!s_log_buf_dated) {
        s_log_buf_tm = tm;
        s_log_buf_dated = true;
    }
    return static_cast<int>(s_log_buf_len);
}

NBX_API int sdk_log_buf_msg(const char* format, ...) {
    ErrnoGuard guard;
    va_list ap;
    va_start(ap, format);
    std::size_t len = buf_vappend(format, ap);
    va_end(ap);
    return static_cast<int>(len);
}

NBX_API void sdk_log_buf_msg_unlock(const char* format, ...) {
    ErrnoGuard guard;
    va_list ap;
    va_start(ap, format);
    end_report(nullptr, format, ap);
    va_end(ap);
}

NBX_API void sdk_log_buf_quit_unlock(const char* format, ...) {
    ErrnoGuard guard;
    va_list ap;
    va_start(ap, format);
    end_report(nullptr, format, ap);
    va_end(ap);
}

NBX_API void sdk_err_buf_msg_unlock(const char* format, ...) {
    ErrnoGuard guard;
    va_list ap;
    va_start(ap, format);
    end_report(nullptr, format, ap);
    va_end(ap);
}

NBX_API void sdk_err_buf_quit_unlock(const char* format, ...) {
    ErrnoGuard guard;
    int err = guard.saved;
    va_list ap;
    va_start(ap, format);
    end_report(&err, format, ap);
    va_end(ap);
}

NBX_API void sdk_log_get_level(int* terminal, int* file) {
    if (terminal) *terminal = settings().terminal_level.load(std::memory_order_relaxed);
    if (file) *file = settings().file_level.load(std::memory_order_relaxed);
}

NBX_API void sdk_log_set_level(int terminal, int file, int file_on) {
    Settings& s = settings();
    s.terminal_level.store(terminal, std::memory_order_relaxed);
    s.file_level.store(file, std::memory_order_relaxed);
    s.file_on.store(file_on != 0, std::memory_order_relaxed);
    s.level_set.store(true, std::memory_order_relaxed);
}

}  // extern "C"

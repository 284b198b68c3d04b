/*
 * Loads the log's settings from an ini file into the shared atomics, renames an oversized log file
 * away and flags low disk space. log_check_proc does these in that order, so both checks work with
 * the limits just loaded. Every integer setting opens the file again and scans it from the top; a
 * missing file therefore yields the defaults. Both checks return at once while file output is off,
 * and only the rotation takes the file mutex.
 */
#include "base/log_config.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_state.h"

namespace nbx::log {
namespace {

constexpr int kLineSize = 256;  // 255 characters and the terminator

// s_log_old_name: the last file rotated away, deleted before the next rotation.
char s_log_old_name[kFileNameMax + 1] = "";

bool starts_with(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool skipped_while_seeking(const char* line) {
    return line[0] == ';' || line[0] == '\0' || line[0] == '\r' || line[0] == '\n';
}

// A size or age limit below 1 would rotate or sweep the live file on every check: it counts
// as missing, as other out-of-range values do.
int positive_or_default(int value, int def) { return value < 1 ? def : value; }

// The cap keeps the product inside an int: 24855 * 86400 = 2147472000 fits, one day more would
// overflow.
int save_time_seconds(int days) {
    if (days > kMaxSaveDays) days = kMaxSaveDays;
    return days * 86400;
}

}  // namespace

int ini_read_string(const char* section, const char* key, char* out, const char* path) {
    if (!section || !key || !out || !path) return -1;
    char pattern[kLineSize + 2];
    std::snprintf(pattern, sizeof pattern, "[%s]", section);
    FILE* f = std::fopen(path, "r");
    // An absent file is not an error: out stays as the caller zeroed it, which ini_read_int takes
    // as "use the default".
    if (!f) return 0;

    char line[kLineSize];
    bool in_section = false;
    while (std::fgets(line, sizeof line, f)) {
        if (skipped_while_seeking(line)) continue;
        if (starts_with(line, pattern)) {
            in_section = true;
            break;
        }
    }
    const std::size_t key_len = std::strlen(key);
    // Goes on from the line after the header and stops at the next "[", so a key of a later
    // section is not picked up.
    while (in_section && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, key_len) == 0) {
            // Searching from behind the key allows blanks around the sign: "Level = 200" yields "
            // 200", and strtol skips the blank.
            const char* eq = std::strchr(line + key_len, '=');
            if (!eq) break;
            std::snprintf(out, kIniValueSize, "%s", eq + 1);
            out[std::strcspn(out, "\r\n")] = '\0';
        } else if (line[0] == '[') {
            break;
        }
    }
    std::fclose(f);
    return 0;
}

int ini_read_int(const char* section, const char* key, int def, const char* path) {
    char value[kIniValueSize] = {0};
    // Text without digits is not "missing": "abc" reads as 0, which log_load_config_from turns
    // into the default for size and age but stores as it is for the levels.
    if (ini_read_string(section, key, value, path) != 0 || value[0] == '\0') return def;
    long n = std::strtol(value, nullptr, 10);
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int>(n);
}

void log_load_config() { log_load_config_from(kConfigFile); }

void log_load_config_from(const char* path) {
    Settings& s = settings();
    // Levels set by the caller survive each reload; the settings below are refreshed regardless.
    if (!s.level_set.load(std::memory_order_relaxed)) {
        s.terminal_level.store(ini_read_int("Terminal", "Level", kDefaultLevel, path),
                               std::memory_order_relaxed);
        s.file_level.store(ini_read_int("File", "Level", kDefaultLevel, path),
                           std::memory_order_relaxed);
    }
    const int size = ini_read_int("File", "Size", kDefaultFileSizeMiB, path);
    s.file_size.store(positive_or_default(size, kDefaultFileSizeMiB), std::memory_order_relaxed);
    const int days = ini_read_int("File", "SavaTime", kDefaultSaveDays, path);
    s.save_time.store(save_time_seconds(positive_or_default(days, kDefaultSaveDays)),
                      std::memory_order_relaxed);
    s.free_percent.store(ini_read_int("File", "FreePercent", kDefaultFreePercent, path),
                         std::memory_order_relaxed);
}

void log_check_size() {
    if (!file_output_on()) return;
    sdk_mutex* mutex = file_mutex();
    sdk_mutex_lock(mutex);
    OpenFileInfo info = open_file_info();
    // Widened before multiplying, since 2048 * 1048576 already exceeds an int. Rotation starts at
    // half the setting: the default 2048 gives 1073741824 bytes.
    const int64_t limit =
        int64_t{settings().file_size.load(std::memory_order_relaxed)} * 1048576 / 2;
    if (info.open && info.size >= 0 && info.size > limit) {
        struct stat st;
        bool blocked = false;
        // A previous file that has already vanished is no obstacle. One that cannot be removed
        // blocks the rotation, and the live file stays open until a later check succeeds.
        if (s_log_old_name[0] != '\0' && ::stat(s_log_old_name, &st) == 0)
            blocked = std::remove(s_log_old_name) != 0;
        if (!blocked) {
            close_open_file();
            char rotated[kFileNameMax + 1];
            // info is a copy, so the name outlives the close: "a.log" becomes "a.logold". The name
            // is remembered only after a successful rename.
            int n = std::snprintf(rotated, sizeof rotated, "%sold", info.name);
            if (n > 0 && static_cast<std::size_t>(n) < sizeof rotated &&
                std::rename(info.name, rotated) == 0)
                std::snprintf(s_log_old_name, sizeof s_log_old_name, "%s", rotated);
        }
    }
    sdk_mutex_unlock(mutex);
}

void log_check_disk() {
    if (!file_output_on()) return;
    Settings& s = settings();
    struct statvfs vfs;
    // When the space cannot be read, the flag is cleared, so an earlier low state does not linger.
    if (::statvfs(".", &vfs) != 0) {
        s.disk_low.store(false, std::memory_order_relaxed);
        return;
    }
    const uint64_t total_mib = uint64_t{vfs.f_blocks} * vfs.f_frsize / 1048576;
    const uint64_t free_mib = uint64_t{vfs.f_bfree} * vfs.f_frsize / 1048576;
    // A file system under 1 MiB has no meaningful percentage; it never counts as low.
    if (total_mib == 0) {
        s.disk_low.store(false, std::memory_order_relaxed);
        return;
    }
    const uint64_t percent = free_mib * 100 / total_mib;
    const int limit = s.free_percent.load(std::memory_order_relaxed);
    // Whole percent, rounded down: 999 MiB free of 10000 gives 9, which is low for a limit of 10.
    // A limit of 0 or less turns the check off.
    s.disk_low.store(limit > 0 && percent < static_cast<uint64_t>(limit),
                     std::memory_order_relaxed);
}

void log_check_proc(void*) {
    log_load_config();
    log_check_size();
    log_check_disk();
}

}  // namespace nbx::log

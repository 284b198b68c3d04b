/*
 * Gives tests scoped changes to process-wide state, made in a constructor and undone in the
 * destructor: the working directory, the log's line tap and descriptor 2. The two captures differ
 * in where the text goes: log lines are kept in memory under a mutex, while standard error goes to
 * a temporary file that text() reads back through read_file(). The free functions after them build
 * local times and handle whole files.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log_state.h"

namespace nbx::test {

TempCwd::TempCwd() {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) old_ = cwd;
    char tmpl[] = "/tmp/nebrix-test-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    path_ = dir;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempCwd::~TempCwd() {
    // The removal is skipped when the process cannot go back, since it would delete the directory
    // the process still stands in.
    if (!old_.empty() && ::chdir(old_.c_str()) != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() { nbx::log::set_line_tap(&LogCapture::tap, this); }
LogCapture::~LogCapture() { nbx::log::set_line_tap(nullptr, nullptr); }

void LogCapture::tap(void* ctx, int, const char* line, std::size_t len) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(line, len);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::reports() const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find("[ERR] ") != std::string::npos) out.push_back(l);
    return out;
}

int LogCapture::count(const std::string& text) const {
    auto all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

void LogCapture::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/nebrix-stderr-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = tmpl;
    // Text buffered before this point belongs to the old standard error, so it is flushed before
    // descriptor 2 changes. The destructor flushes again so that captured text reaches the file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    ::unlink(path_.c_str());
}

std::string StderrCapture::text() const { return read_file(path_); }

std::time_t local_time(int year, int month, int day, int hour, int min, int sec) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether daylight saving applies.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> list_dir(const std::string& path, const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    // directory_iterator promises no order, so the names are sorted to make results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nbx::test

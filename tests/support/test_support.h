// Helpers shared by the test programs: a private working directory per test and a
// recorder of the lines the log builds.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace nbx::test {

// Runs the test inside a fresh temporary directory, removed afterwards.
class TempCwd {
public:
    TempCwd();
    ~TempCwd();
    TempCwd(const TempCwd&) = delete;
    TempCwd& operator=(const TempCwd&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string old_;
    std::string path_;
};

// Records every line the log builds (whatever the thresholds) while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // Error-report lines ("[ERR] ") only.
    std::vector<std::string> reports() const;
    // Number of lines that contain text.
    int count(const std::string& text) const;
    bool has(const std::string& text) const { return count(text) > 0; }
    void clear();

private:
    static void tap(void* ctx, int level, const char* line, std::size_t len);
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Sends standard error (the log's terminal) to a file while it exists.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    int saved_ = -1;
    std::string path_;
};

// Builds a time_t for a local date and time (tests drive the log's clock with it).
std::time_t local_time(int year, int month, int day, int hour = 12, int min = 0, int sec = 0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
std::vector<std::string> list_dir(const std::string& path, const std::string& prefix = "");

}  // namespace nbx::test

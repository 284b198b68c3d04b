// Running the nebrix tool from the tool's tests (NEBRIX_TOOL names the built tool) and
// reading what it wrote.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace nbx::test {

using Json = nlohmann::json;

struct ToolRun {
    int code = -1;  // exit code; -1 when the tool died of a signal
    std::string out, err;
    long max_rss_kib = 0;  // the tool's peak resident memory
};

// Runs a program (argv[0] is its path, or a name looked up in PATH) in the working directory and waits for it; standard
// input from `in` (a file name) when given, else /dev/null. Its output goes through the
// files tool.out and tool.err of the working directory.
inline ToolRun run_program(std::vector<std::string> all, const std::string& in = "") {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open("tool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open("tool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int i = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::dup2(i, 0);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    ToolRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kib = usage.ru_maxrss;
    r.out = read_file("tool.out");
    r.err = read_file("tool.err");
    return r;
}

// Runs the tool with the arguments in the working directory, as run_program.
inline ToolRun tool(const std::vector<std::string>& args, const std::string& in = "") {
    std::vector<std::string> all{NEBRIX_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(std::move(all), in);
}

inline std::vector<Json> json_lines(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    return out;
}

// Every member of `want` is in `got` with the same value; arrays of objects compare
// element by element the same way, and must have the same length.
inline void expect_subset(const Json& got, const Json& want, const std::string& where) {
    if (want.is_object()) {
        ASSERT_TRUE(got.is_object()) << where << ": " << got.dump();
        for (auto& [k, v] : want.items()) {
            ASSERT_TRUE(got.contains(k)) << where << ": no \"" << k << "\" in " << got.dump();
            expect_subset(got[k], v, where + "." + k);
        }
    } else if (want.is_array() && !want.empty() && want[0].is_object()) {
        ASSERT_TRUE(got.is_array()) << where;
        ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump();
        for (std::size_t i = 0; i < want.size(); ++i)
            expect_subset(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(got, want) << where;
    }
}

inline std::vector<uint8_t> bytes_of(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
    write_file(path, std::string(b.begin(), b.end()));
}

}  // namespace nbx::test

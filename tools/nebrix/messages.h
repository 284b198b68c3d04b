// Exit codes and messages on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace nebrix_tool {

// One rule for inspect, extract and snapshot: 1 only when a frame the command needed could
// not be read or decrypted with the key given (an encrypted frame without a key is a note
// for inspect, which lists it, and a failure for extract and snapshot, which need it).
enum Exit : int {
    kExitOk = 0,       // done with every frame it needed
    kExitInvalid = 1,  // a frame it needed invalid or undecryptable; an item not found
    kExitUsage = 2,    // usage or I/O error
};

// "nebrix: <text>" on standard error, after whatever standard output holds so far, so the
// two streams keep their order when they share a terminal or a pipe.
void message(std::string_view text);

// printf into a string, for messages and listings (a line's worth: longer is cut).
std::string fmt(const char* format, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// For %llu.
inline unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace nebrix_tool

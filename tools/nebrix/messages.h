// Exit codes and messages on standard error.
#pragma once

#include <string_view>

namespace nebrix_tool {

enum Exit : int {
    kExitOk = 0,       // every frame valid
    kExitInvalid = 1,  // some frames invalid or undecryptable; an item not found
    kExitUsage = 2,    // usage or I/O error
};

// "nebrix: <text>" on standard error, after whatever standard output holds so far, so the
// two streams keep their order when they share a terminal or a pipe.
void message(std::string_view text);

}  // namespace nebrix_tool

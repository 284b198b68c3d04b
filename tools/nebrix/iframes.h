// `nebrix iframes INDEX [--sign N] [--nth K]`: SA_GetIFrameInfo on an I-frame index file.
#pragma once

#include <optional>
#include <string>

namespace nebrix_tool {

struct IframesOptions {
    std::string index;
    int sign = 0;            // 0 every item, 1 to 5 the items carrying that sign type
    std::optional<int> nth;  // fetch the nth matching item (from 1) instead of counting
    bool json = false;
};

// The exit code: 0 answered, 1 the index is refused or has no such item, 2 usage or I/O.
int iframes(const IframesOptions& options);

}  // namespace nebrix_tool

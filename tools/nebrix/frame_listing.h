// `nebrix inspect FILE...`: every frame's header, encryption state and user-data records,
// as a table or as JSON lines followed by a summary object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace nebrix_tool {

struct InspectOptions {
    std::vector<std::string> files;  // "-" reads standard input
    std::optional<std::string> key;  // 1 to 16 bytes of text
    Encode encode = Encode::H264;
    bool json = false;
    bool progress = true;
};

// The exit code: 0 every frame valid, 1 some frames invalid, truncated or undecryptable,
// 2 a file could not be read.
int inspect(const InspectOptions& options);

}  // namespace nebrix_tool

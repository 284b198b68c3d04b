// `nebrix forge DESCRIPTION.json -o FILE`: writes a frame file from a JSON description
// (a device simulator). The description's format is in the README.
#pragma once

#include <string>

namespace nebrix_tool {

// The exit code: 0 written, 2 a bad description or an I/O error.
int forge(const std::string& description, const std::string& output);

}  // namespace nebrix_tool

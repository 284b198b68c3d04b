#include <string>

#include "nebrix/nebrix.h"
#include "support/test_support.h"

namespace {

// The numbers come from the project's CMake version, handed to this test separately from the
// header the library was built with.
TEST(Version, MatchesTheProjectVersion) {
    EXPECT_STREQ(nebrix_version_string(), NEBRIX_PROJECT_VERSION);
    EXPECT_EQ(nebrix_version(), NEBRIX_PROJECT_VERSION_MAJOR * 10000 +
                                    NEBRIX_PROJECT_VERSION_MINOR * 100 +
                                    NEBRIX_PROJECT_VERSION_PATCH);
    const std::string parts = std::to_string(NEBRIX_PROJECT_VERSION_MAJOR) + "." +
                              std::to_string(NEBRIX_PROJECT_VERSION_MINOR) + "." +
                              std::to_string(NEBRIX_PROJECT_VERSION_PATCH);
    EXPECT_EQ(parts, nebrix_version_string());
}

}  // namespace

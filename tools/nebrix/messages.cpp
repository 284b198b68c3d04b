/*
 * Takes the progress bar off before printing, so a message starts on a cleared line.
 */
#include "messages.h"

#include <cstdio>

#include "progress.h"

namespace nebrix_tool {

void message(std::string_view text) {
    hide_progress();
    std::fflush(stdout);
    std::fprintf(stderr, "nebrix: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace nebrix_tool

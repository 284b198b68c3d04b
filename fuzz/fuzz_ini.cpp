// Feeds arbitrary bytes to the configuration reader as "sdk_log_config.ini" and loads it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log_config.h"

namespace {

std::string work_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/nebrix-fuzz-ini-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool entered = (::chdir(work_dir().c_str()) == 0);
    (void)entered;
    FILE* f = std::fopen(nbx::log::kConfigFile, "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char out[nbx::log::kIniValueSize] = {0};
    nbx::log::ini_read_string("File", "Level", out, nbx::log::kConfigFile);
    nbx::log::ini_read_string("", "", out, nbx::log::kConfigFile);
    nbx::log::log_load_config();
    return 0;
}

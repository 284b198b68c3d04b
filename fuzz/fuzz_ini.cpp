// Feeds arbitrary bytes to the configuration reader as "sdk_log_config.ini" and loads it.
//
// The file lives in a temporary folder of its own, reached by its full path: the working
// directory stays where it was, since libFuzzer reads and writes the corpus folders and the
// crash artifacts by the paths it was given, relative ones included.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log_config.h"

namespace {

struct WorkFile {
    std::string dir;
    std::string path;

    WorkFile() {
        char tmpl[] = "/tmp/nebrix-fuzz-ini-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        path = dir + "/" + nbx::log::kConfigFile;
    }
    ~WorkFile() {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

const std::string& config_path() {
    static WorkFile work;
    return work.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = config_path().c_str();
    FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    char out[nbx::log::kIniValueSize] = {0};
    nbx::log::ini_read_string("File", "Level", out, path);
    nbx::log::ini_read_string("", "", out, path);
    nbx::log::log_load_config_from(path);
    return 0;
}

// The tool's side of the video module: found beside the tool (the build tree) or in the
// library directory relative to it (installed, wherever the tree was put), loaded on the
// first video command.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "messages.h"
#include "nebrix/log.h"
#include "video_module.h"

#ifndef NEBRIX_TOOL_MODULE_RELDIR
#error "NEBRIX_TOOL_MODULE_RELDIR: the module directory relative to the tool's"
#endif

namespace nebrix_tool {

namespace {

std::string tool_dir() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string{} : p.substr(0, slash);
}

// The module's path, or empty when neither place has one.
std::string module_path() {
    const std::string dir = tool_dir();
    if (dir.empty()) return {};
    for (std::string candidate :
         {dir + "/" + kVideoModuleName,
          dir + "/" + NEBRIX_TOOL_MODULE_RELDIR + "/" + kVideoModuleName})
        if (::access(candidate.c_str(), R_OK) == 0) return candidate;
    return {};
}

}  // namespace

bool snapshot_available() { return !module_path().empty(); }

int snapshot(const SnapshotOptions& options) {
    const std::string path = module_path();
    if (path.empty()) {
        message(std::string("snapshot: the video module (") + kVideoModuleName +
                ") is not installed beside this nebrix");
        return kExitUsage;
    }
    // Kept loaded until the process ends: the libraries it pulls in keep state of their own.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        message("snapshot: cannot load " + path + ": " + (why ? why : "unknown error"));
        return kExitUsage;
    }
    auto abi = reinterpret_cast<VideoModuleAbi>(::dlsym(module, kVideoModuleAbiSymbol));
    auto run = reinterpret_cast<VideoModuleSnapshot>(::dlsym(module, kVideoModuleSnapshotSymbol));
    if (!abi || !run || abi() != kVideoModuleAbi) {
        message("snapshot: " + path + " belongs to another build of nebrix");
        return kExitUsage;
    }
    int terminal = 0, file = 0;
    sdk_log_get_level(&terminal, &file);
    return run(&options, terminal == 0 && file == 0);
}

}  // namespace nebrix_tool

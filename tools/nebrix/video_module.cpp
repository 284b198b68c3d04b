// The video module's entry points (see video_module.h).
#include "video_module.h"

#include "nebrix/log.h"

using namespace nebrix_tool;

// C linkage keeps the name plain for dlsym; the tool compares this value before it calls the
// snapshot.
extern "C" __attribute__((visibility("default"))) uint64_t nebrix_tool_video_abi() {
    return kVideoModuleAbi;
}

extern "C" __attribute__((visibility("default"))) int nebrix_tool_video_snapshot(
    const SnapshotOptions* options, int quiet_library) {
    // Otherwise the log levels stay untouched.
    if (quiet_library) sdk_log_set_level(0, 0, 0);
    return snapshot(*options);
}

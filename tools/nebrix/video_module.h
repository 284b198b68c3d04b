// The video module: what needs libavcodec, libswscale, cairo and fontconfig (the snapshot)
// is built as a module of its own that the tool loads when a video command runs, so that
// every other command starts without loading those libraries and the ones they pull in.
#pragma once

#include <cstdint>

#include "snapshot.h"

namespace nebrix_tool {

// The module's file name; it lies beside the tool in the build tree and in
// <libdir>/nebrix once installed.
inline constexpr const char* kVideoModuleName = "nebrix-video.so";

// The tool and the module share C++ types, so a module is used only when it comes from the
// same sources: both compute this from the interface's types.
inline constexpr uint64_t kVideoModuleAbi = (uint64_t{1} << 32) | sizeof(SnapshotOptions);

// The entry points the module exports, looked up by these names.
inline constexpr const char* kVideoModuleAbiSymbol = "nebrix_tool_video_abi";
inline constexpr const char* kVideoModuleSnapshotSymbol = "nebrix_tool_video_snapshot";
using VideoModuleAbi = uint64_t (*)();
// quiet_library: the library's own reports are off (as the tool has them unless
// --library-log); the module holds a copy of the library of its own.
using VideoModuleSnapshot = int (*)(const SnapshotOptions* options, int quiet_library);

}  // namespace nebrix_tool

// `nebrix forge DESCRIPTION.json -o FILE`: writes a frame file from a JSON description
// (a device simulator); with --index, an I-frame index; with --video, one frame per access
// unit of an H.264 or H.265 stream. The descriptions' formats are in docs/tool.md.
// forge_description.* reads descriptions, forge_frames.cpp, forge_index.cpp and
// forge_video.cpp make the three kinds of output.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace nebrix_tool {

// The exit code: 0 written, 2 a bad description or an I/O error.
int forge(const std::string& description, const std::string& output);

// The same for an I-frame index: {"item_size": 12, "items": [{"data": 0, "order": 1,
// "signs": [1, 3]}, ...]}, written as SA_GetIFrameInfo reads it (44-byte head, then the
// items; every byte the library does not interpret is zero).
int forge_index(const std::string& description, const std::string& output);

// One frame per access unit of the Annex-B stream `video`, numbered up from 1, with the
// description's containers and encryption (no description: plain frames). 2 also for a
// stream that cannot be cut: no start code, or no picture.
int forge_video(const std::optional<std::string>& description, const std::string& video,
                const std::string& output);

// The `forge` subcommand, registered on the tool's parser.
class ForgeCommand {
public:
    explicit ForgeCommand(CLI::App& app);
    bool selected() const { return cmd_->parsed(); }
    int run();

private:
    CLI::App* cmd_;
    std::string description_, output_, video_;
    bool index_ = false;
    CLI::Option* description_opt_ = nullptr;
    CLI::Option* video_opt_ = nullptr;
};

}  // namespace nebrix_tool

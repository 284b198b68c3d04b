// The forge subcommand's options.
#include "forge.h"
#include "messages.h"

namespace nebrix_tool {

// Parsing stores values straight into this object's members, so it must stay alive and in place
// until parsing is over.
ForgeCommand::ForgeCommand(CLI::App& app) {
    cmd_ = app.add_subcommand(
        "forge", "write a frame file from a JSON description and/or (--video) a video stream, "
                 "or (--index) an I-frame index");
    description_opt_ = cmd_->add_option("DESCRIPTION", description_,
                                        "JSON description of the frames or the index");
    cmd_->add_option("-o,--output", output_, "file to write (- for standard output)")->required();
    auto* index_opt = cmd_->add_flag(
        "--index", index_, "the description is of an I-frame index: {\"items\": [...]}");
    video_opt_ = cmd_->add_option("--video", video_,
                                  "H.264 or H.265 byte stream: one frame per access unit");
    // The two choose different kinds of output, so the parser refuses them together.
    video_opt_->excludes(index_opt);
}

// Chooses one of three writers. --video is tested first because only there may the description be
// absent, which is passed on as nullopt; for the others a missing one is a usage error.
int ForgeCommand::run() {
    if (video_opt_->count())
        return forge_video(description_opt_->count() ? std::optional(description_) : std::nullopt,
                           video_, output_);
    if (!description_opt_->count()) {
        message("forge: DESCRIPTION is required (or --video with a stream)");
        return kExitUsage;
    }
    return index_ ? forge_index(description_, output_) : forge(description_, output_);
}

}  // namespace nebrix_tool

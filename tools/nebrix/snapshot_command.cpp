// The snapshot subcommand's options; built with or without the decoder.
#include <cstdio>

#include "messages.h"
#include "snapshot.h"

namespace nebrix_tool {

// CLI11 writes the parsed values into the members bound here, so the object must stay where it is
// until parsing is done and run() has read them.
SnapshotCommand::SnapshotCommand(CLI::App& app) {
    cmd_ = app.add_subcommand(
        "snapshot", snapshot_available()
                        ? "decode one frame's picture and draw its regions, plates and time (PNG)"
                        : "decode one frame's picture (not in this build: no libavcodec, "
                          "libswscale or cairo)");
    cmd_->add_option("FILE", opts_.file, "frame file (- reads standard input)")->required();
    // The option pointer is kept because run() asks count() whether the option was given, which
    // the bound value alone cannot tell.
    frame_opt_ = cmd_->add_option("--frame", frame_, "frame number (the header's); default: the first whole picture");
    key_opt_ = cmd_->add_option("--key", key_, "text key (1 to 16 bytes) to decrypt encrypted frames");
    cmd_->add_option("--encode", encode_, "the stream's codec")
        ->check(CLI::IsMember({"h264", "h265", "auto"}))
        ->capture_default_str();
    grid_opt_ = cmd_->add_option("--region-grid", grid_,
                                 "WxH: the grid of region coordinates (default: the picture's pixels)");
    cmd_->add_option("-o,--output", opts_.output, "PNG file to write (- for standard output)")
        ->required();
    cmd_->add_flag("--no-progress", no_progress_, "no progress bar on standard error");
}

int SnapshotCommand::run() {
    if (!snapshot_available()) {
        message("snapshot: this nebrix was built without libavcodec, libswscale and cairo; "
                "install them (see scripts/extra-packages) and build again");
        return kExitUsage;
    }
    // Without --frame, opts_.frame stays untouched and so keeps its own meaning of "not asked
    // for".
    if (frame_opt_->count()) opts_.frame = frame_;
    if (key_opt_->count()) {
        if (key_.empty() || key_.size() > 16) {
            message("--key: a key is 1 to 16 bytes of text");
            return kExitUsage;
        }
        opts_.key = key_;
    }
    // "auto" leaves opts_.codec as it was; the IsMember check has already refused every word but
    // these three.
    if (encode_ != "auto") opts_.codec = encode_ == "h265" ? VideoCodec::H265 : VideoCodec::H264;
    if (grid_opt_->count()) {
        int w = 0, h = 0;
        char end = 0;
        // The trailing %c catches leftovers: "1920x1080" converts two items and passes, while
        // "1920x1080p" converts three and is refused.
        if (std::sscanf(grid_.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 1 || h < 1 ||
            w > 65536 || h > 65536) {
            message("--region-grid: WIDTHxHEIGHT, for example 1920x1080");
            return kExitUsage;
        }
        opts_.region_grid = std::pair{w, h};
    }
    opts_.progress = !no_progress_;
    return snapshot(opts_);
}

#ifndef NEBRIX_TOOL_SNAPSHOT
// These stand-alone definitions let the command link without the decoder; run() stops at
// snapshot_available() before it would call snapshot().
bool snapshot_available() { return false; }
int snapshot(const SnapshotOptions&) { return kExitUsage; }
#endif

}  // namespace nebrix_tool

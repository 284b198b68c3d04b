// `nebrix snapshot FILE --frame N [--key K] -o OUT.png`: the picture of one frame, decoded
// from the nearest start in front of it (IDR/IRAP, completed recovery point, intra
// picture), with the frame's regions, scaled regions and plates drawn on it and its time
// in a corner. Needs libavcodec, libswscale and cairo at build time; a
// tool built without them says so when the subcommand is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "video_stream.h"

namespace nebrix_tool {

struct SnapshotOptions {
    std::string file;                 // "-" reads standard input
    std::optional<int32_t> frame;     // the header's frame number; none: the first whole picture
    std::optional<std::string> key;   // 1 to 16 bytes of text
    std::optional<VideoCodec> codec;  // none: told from the NAL headers
    // The grid that region coordinates (tag 0xFED2) are on; none: the picture's pixels.
    std::optional<std::pair<int, int>> region_grid;
    std::string output;  // a PNG file, "-" for standard output
    bool progress = true;
};

// The exit code: 0 written, the picture whole; 1 no such frame, no picture in it, no whole
// picture, or frames between the start of its decoding and it were invalid or undecryptable
// (the PNG is still written when the picture decodes); 2 usage or I/O.
int snapshot(const SnapshotOptions& options);

// True when this build has the decoder and the drawing (libavcodec, libswscale, cairo).
bool snapshot_available();

// The `snapshot` subcommand, registered on the tool's parser.
class SnapshotCommand {
public:
    explicit SnapshotCommand(CLI::App& app);
    bool selected() const { return cmd_->parsed(); }
    int run();

private:
    CLI::App* cmd_;
    SnapshotOptions opts_;
    int32_t frame_ = 0;
    std::string key_, encode_ = "auto", grid_;
    bool no_progress_ = false;
    CLI::Option* frame_opt_ = nullptr;
    CLI::Option* key_opt_ = nullptr;
    CLI::Option* grid_opt_ = nullptr;
};

}  // namespace nebrix_tool

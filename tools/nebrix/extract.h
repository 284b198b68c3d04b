// `nebrix extract FILE... [--key K] [--keep-user-data] -o OUT`: the elementary stream back
// out of frame files: every frame's payload in order, decrypted on a copy, without the
// device's user-data containers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "video_stream.h"

namespace nebrix_tool {

struct ExtractOptions {
    std::vector<std::string> files;  // "-" reads standard input
    std::optional<std::string> key;  // 1 to 16 bytes of text
    bool keep_user_data = false;
    std::optional<VideoCodec> codec;  // whose container pattern to remove; both when unset
    std::string output;               // "-" for standard output
    bool progress = true;
};

// The exit code: 0 every frame written, 1 some frames invalid, truncated, undecryptable or
// encrypted without a key (reported with file and offset, and left out), 2 a file could
// not be read or written.
int extract(const ExtractOptions& options);

// The `extract` subcommand, registered on the tool's parser.
class ExtractCommand {
public:
    explicit ExtractCommand(CLI::App& app);
    bool selected() const { return cmd_->parsed(); }
    int run();

private:
    CLI::App* cmd_;
    ExtractOptions opts_;
    std::string key_, encode_ = "auto";
    bool no_progress_ = false;
    CLI::Option* key_opt_ = nullptr;
};

}  // namespace nebrix_tool

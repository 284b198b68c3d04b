// nebrix: inspect frame files, forge them from JSON descriptions or video streams, extract
// the video and snapshot its pictures, query I-frame indexes, watch and drive the net link.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "extract.h"
#include "forge.h"
#include "iframes.h"
#include "frame_listing.h"
#include "link.h"
#include "messages.h"
#include "snapshot.h"
#include "nebrix/log.h"
#include "nebrix/version.h"

using namespace nebrix_tool;

int main(int argc, char** argv) {
    CLI::App app{"nebrix: frame files of networked video devices"};
    app.require_subcommand(1);
    // Options of the tool as a whole are taken after the subcommand's name too: subcommands
    // hand what they do not know to the tool.
    app.fallthrough();
    // The version the library itself reports, not one kept in the tool.
    app.set_version_flag("--version", std::string("nebrix ") + nebrix_version_string(),
                         "print the library's version and exit");
    bool library_log = false;
    app.add_flag("--library-log", library_log,
                 "also show the library's error reports on standard error");

    InspectOptions ins;
    std::string encode = "h264";
    auto* inspect_cmd = app.add_subcommand(
        "inspect", "list every frame: header, encryption state, user-data records");
    inspect_cmd->add_option("FILE", ins.files, "frame files (- reads standard input)")
        ->required();
    std::string key;
    auto* key_opt = inspect_cmd->add_option("--key", key,
                                            "text key (1 to 16 bytes) to decrypt encrypted frames");
    inspect_cmd->add_option("--encode", encode, "how frames carry user data")
        ->check(CLI::IsMember({"h264", "h265", "auto"}))
        ->capture_default_str();
    inspect_cmd->add_flag("--json", ins.json, "JSON lines: one object per frame, then a summary");
    bool no_progress = false;
    inspect_cmd->add_flag("--no-progress", no_progress, "no progress bar on standard error");

    ForgeCommand forge_cmd(app);
    ExtractCommand extract_cmd(app);
    SnapshotCommand snapshot(app);

    IframesOptions ifr;
    auto* iframes_cmd = app.add_subcommand(
        "iframes", "count the items of an I-frame index, or fetch the nth matching one");
    iframes_cmd->add_option("INDEX", ifr.index, "I-frame index file")->required();
    iframes_cmd->add_option("--sign", ifr.sign, "sign type: 0 every item, 1 to 5")
        ->check(CLI::Range(0, 5))
        ->capture_default_str();
    int nth = 0;
    // Checked by iframes(), which can name the index's valid range.
    auto* nth_opt = iframes_cmd->add_option("--nth", nth, "fetch the nth matching item (from 1)");
    iframes_cmd->add_flag("--json", ifr.json, "one JSON object");

    LinkCommands link(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    // The library reports its refusals as log lines; the tool says what they mean itself.
    if (!library_log) sdk_log_set_level(0, 0, 0);

    if (*inspect_cmd) {
        if (key_opt->count()) {
            if (key.empty() || key.size() > 16) {
                message("--key: a key is 1 to 16 bytes of text");
                return kExitUsage;
            }
            ins.key = key;
        }
        ins.encode = encode == "h265" ? Encode::H265 : encode == "auto" ? Encode::Auto : Encode::H264;
        ins.progress = !no_progress;
        return inspect(ins);
    }
    if (forge_cmd.selected()) return forge_cmd.run();
    if (extract_cmd.selected()) return extract_cmd.run();
    if (snapshot.selected()) return snapshot.run();
    if (link.selected()) return link.run();
    if (*iframes_cmd) {
        if (nth_opt->count()) ifr.nth = nth;
        return iframes(ifr);
    }
    return kExitUsage;
}

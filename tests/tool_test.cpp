// The nebrix command-line tool, run as a program in a private directory: forge -> inspect
// round trips, bad input, keys, the I-frame index, usage errors, and the bundled sample.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nebrix/version.h"
#include "support/test_support.h"
#include "support/tool_support.h"

namespace nbx::test {
namespace {

// Order is kept, so frame lines come back in the order inspect wrote them and can be compared by
// position. A line without a "type" member reads as "" and is passed over.
std::vector<Json> of_type(const std::vector<Json>& lines, const std::string& type) {
    std::vector<Json> out;
    for (auto& j : lines)
        if (j.value("type", "") == type) out.push_back(j);
    return out;
}


// ---- round trips: what a description says comes back from inspect ----

struct RoundTrip {
    // Becomes the last part of the GoogleTest name, so it must be unique in the list and made of
    // letters, digits and underscores.
    std::string name;
    std::string description;
    // Whatever the case needs to decode its frames, such as --encode for H.265 or --key for
    // encrypted frames. Empty means inspect's own defaults must be enough.
    std::vector<std::string> args;  // for inspect, besides --json and the file
    // The length of this array is checked too: it must have one element for each frame line,
    // including frames that give no records. A member left out of an element is not compared.
    std::string frames;             // JSON array: what each frame line must hold
};

// Every kind an old container decodes.
const std::string kOldRecords = R"([
  {"kind": "time", "value": "2022-03-01T10:20:30Z"},
  {"kind": "regions", "regions": [[1, 2, 3, 4], [500, 600, 700, 800]]},
  {"kind": "scaled_regions", "regions": [[10000, 10000, 5000, 5000]]},
  {"kind": "user", "hex": "00010203"},
  {"kind": "vital_signs", "hex": "aa55"},
  {"kind": "demographics", "text": "F,30"},
  {"kind": "plates", "plates": ["AB-123", "CD-4567", "E"]},
  {"kind": "osd", "osd_kind": 7, "text": "north gate"},
  {"kind": "ldc", "hex": "0102"},
  {"kind": "zf_mark", "hex": "0c0d0e"},
  {"kind": "vca_src_video", "hex": "77"},
  {"kind": "vca_timestamp", "hex": "01020304"},
  {"kind": "vca_target", "hex": "0908"},
  {"kind": "ptz", "hex": "00b4"},
  {"kind": "raw", "tag": "0xFEEE", "hex": "deadbeef"},
  {"kind": "raw", "tag": 65000, "hex": "00"}
])";
// Values that change form on the way are written here as inspect gives them. Scaled regions go
// from units of 1/10000 to a 176 by 144 picture: 5000 becomes 5000 * 176 / 10000 = 88 across and
// 5000 * 144 / 10000 = 72 down. Demographics go in as text and come back as hex, "F,30" as 46 2c
// 33 30. The raw tag 65000 comes back as 0xFDE8.
const std::string kOldExpected = R"([
  {"kind": "time", "container": "old", "tag": "0xFED3", "type": 0, "value": "2022-03-01T10:20:30Z", "seconds": 1646130030},
  {"kind": "regions", "type": 3, "regions": [[1, 2, 3, 4], [500, 600, 700, 800]]},
  {"kind": "scaled_regions", "regions": [[176, 144, 88, 72]]},
  {"kind": "user", "type": 4, "hex": "00010203"},
  {"kind": "vital_signs", "type": 5, "hex": "aa55"},
  {"kind": "demographics", "type": 6, "hex": "462c3330"},
  {"kind": "plates", "type": 7, "plates": ["AB-123", "CD-4567", "E"]},
  {"kind": "osd", "type": 8, "osd_kind": 7, "text": "north gate"},
  {"kind": "ldc", "type": 9, "hex": "0102"},
  {"kind": "zf_mark", "type": 10, "hex": "0c0d0e"},
  {"kind": "vca_src_video", "type": 11, "hex": "77"},
  {"kind": "vca_timestamp", "type": 12, "hex": "01020304"},
  {"kind": "vca_target", "type": 13, "hex": "0908"},
  {"kind": "ptz", "type": 15, "hex": "00b4"},
  {"kind": "raw", "tag": "0xFEEE", "type": 65262, "hex": "deadbeef"},
  {"kind": "raw", "tag": "0xFDE8", "type": 65000, "hex": "00"}
])";
// The same further into the payload: type selection, whose combined record has no place
// for scaled regions (they are dropped).
const std::string kTypeExpected = R"([
  {"kind": "time", "container": "old", "value": "2022-03-01T10:20:30Z"},
  {"kind": "regions", "regions": [[1, 2, 3, 4], [500, 600, 700, 800]]},
  {"kind": "user", "hex": "00010203"},
  {"kind": "vital_signs", "hex": "aa55"},
  {"kind": "demographics", "hex": "462c3330"},
  {"kind": "plates", "plates": ["AB-123", "CD-4567", "E"]},
  {"kind": "osd", "osd_kind": 7, "text": "north gate"},
  {"kind": "ldc", "hex": "0102"},
  {"kind": "zf_mark", "hex": "0c0d0e"},
  {"kind": "vca_src_video", "hex": "77"},
  {"kind": "vca_timestamp", "hex": "01020304"},
  {"kind": "vca_target", "hex": "0908"},
  {"kind": "ptz", "hex": "00b4"},
  {"kind": "raw", "tag": "0xFEEE", "hex": "deadbeef"},
  {"kind": "raw", "tag": "0xFDE8", "hex": "00"}
])";
// Every kind a new container decodes; a time record there is reported by its tag.
const std::string kNewRecords = R"([
  {"kind": "scaled_regions", "regions": [[0, 0, 10000, 10000], [2500, 5000, 7500, 10000]]},
  {"kind": "vca_target", "hex": "0102030405"},
  {"kind": "law_case", "text": "case 7"},
  {"kind": "watermark_video", "hex": "cafe"},
  {"kind": "watermark_user", "hex": "beef"},
  {"kind": "time", "value": 86400}
])";
// A bare list without brackets, so that a case can put records of an old container before it
// inside one array. The time record shows the raw form: 86400 is 0x00015180, stored low byte first
// as 80510100, and its tag 0xFED3 is 65235. The region 2500, 5000, 7500, 10000 scales to 44, 72,
// 132, 144.
const std::string kNewExpectedItems = R"(
  {"kind": "scaled_regions", "container": "new", "regions": [[0, 0, 176, 144], [44, 72, 132, 144]]},
  {"kind": "vca_target", "container": "new", "type": 13, "hex": "0102030405"},
  {"kind": "law_case", "container": "new", "type": 28, "hex": "636173652037"},
  {"kind": "watermark_video", "container": "new", "type": 29, "hex": "cafe"},
  {"kind": "watermark_user", "container": "new", "type": 30, "hex": "beef"},
  {"kind": "raw", "container": "new", "tag": "0xFED3", "type": 65235, "hex": "80510100"}
)";
// Long enough to be cut up: a "split" of three sizes sends three pieces of 20 bytes and the rest
// in a fourth frame. The kinds used here read the same in a description and in inspect's output.
const std::string kSplitRecords = R"([
  {"kind": "time", "value": "2023-12-31T23:59:59Z"},
  {"kind": "plates", "plates": ["SPLIT-1", "SPLIT-2"]},
  {"kind": "osd", "osd_kind": 1, "text": "a block in four frames"}
])";
// A copy made during static initialization, so it must stay below kSplitRecords: objects in one
// source file are initialized in the order of their definitions.
const std::string kSplitExpected = kSplitRecords;

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// parameter would be shown as a dump of the struct's bytes. The other PrintTo overloads here do
// the same work for their types.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Each description is a raw string with the shared record lists spliced in, so the brackets closed
// after a list must match those opened before it. The H.264 and H.265 pairs reuse one list, and a
// "lead" moves the container further into the payload, which turns the expected selection from
// "mask" to "type".
std::vector<RoundTrip> round_trips() {
    // Some numbers need working out. The ext_units 1, 2, 8 read back as a count of 1 * 256 + 2 =
    // 258 and a unit length of 8. The param 4000000000 is above the signed 32-bit range and must
    // return unsigned. Fragments take consecutive frame numbers, 100 to 103, and the records
    // appear with the last one. In the encrypted case, 5097600 seconds are 59 days, so 1 March
    // 1970; its third frame has a key of its own and must be reported as "wrong key".
    return {
        {"OldContainerH264",
         R"({"frames": [{"frame_no": 9, "attr": 3, "param": 4000000000, "head": "4e425831",
                         "flags": 4, "ext_units": [1, 2, 8], "video": 40,
                         "containers": [{"type": "old", "records": )" + kOldRecords + "}]}]}",
         {},
         R"([{"frame_no": 9, "attr": 3, "param": 4000000000, "head": "4e425831", "flags": 4,
              "ext_count": 258, "ext_unit_len": 8, "encryption": "clear", "selection": "mask",
              "encode": "h264", "result": 0, "records": )" + kOldExpected + "}]"},
        {"OldContainerH265",
         R"({"encode": "h265", "frames": [{"containers": [{"type": "old", "records": )" +
             kOldRecords + "}]}]}",
         {"--encode", "h265"},
         R"([{"frame_no": 1, "selection": "mask", "encode": "h265", "records": )" + kOldExpected + "}]"},
        {"OldContainerFurtherInH264",
         R"({"frames": [{"lead": 20, "containers": [{"type": "old", "records": )" + kOldRecords + "}]}]}",
         {},
         R"([{"selection": "type", "encode": "h264", "result": 0, "records": )" + kTypeExpected + "}]"},
        {"OldContainerFurtherInH265",
         R"({"frames": [{"encode": "h265", "lead": 57, "containers": [{"type": "old", "records": )" +
             kOldRecords + "}]}]}",
         {"--encode", "auto"},
         R"([{"selection": "type", "encode": "h265", "records": )" + kTypeExpected + "}]"},
        {"NewContainerAloneH264",
         R"({"frames": [{"containers": [{"type": "new", "records": )" + kNewRecords + "}]}]}",
         {},
         R"([{"selection": "mask", "records": [)" + kNewExpectedItems + "]}]"},
        {"OldAndNewContainersH265",
         R"({"frames": [{"encode": "h265", "video": 100, "containers": [
              {"type": "old", "records": [{"kind": "time", "value": 0}, {"kind": "user", "text": "u"}]},
              {"type": "new", "records": )" + kNewRecords + "}]}]}",
         {"--encode", "h265"},
         R"([{"selection": "mask", "records": [
              {"kind": "time", "container": "old", "value": "1970-01-01T00:00:00Z"},
              {"kind": "user", "container": "old", "hex": "75"}, )" + kNewExpectedItems + "]}]"},
        {"FragmentsMaskSelection",
         R"({"frames": [{"frame_no": 100, "containers": [{"type": "old", "split": [20, 20, 20],
                         "records": )" + kSplitRecords + "}]}]}",
         {},
         R"([{"frame_no": 100, "fragment": "stored", "result": -106, "records": []},
             {"frame_no": 101, "fragment": "stored", "records": []},
             {"frame_no": 102, "fragment": "stored", "records": []},
             {"frame_no": 103, "fragment": "completed", "result": 0, "records": )" + kSplitExpected + "}]"},
        {"FragmentsTypeSelectionH265",
         R"({"encode": "h265", "frames": [{"lead": 8, "containers": [{"type": "old", "split": [30],
                         "records": )" + kSplitRecords + "}]}]}",
         {"--encode", "h265"},
         R"([{"selection": "type", "fragment": "stored", "records": []},
             {"selection": "type", "fragment": "completed", "records": )" + kSplitExpected + "}]"},
        {"EncryptedFrames",
         R"({"key": "0123456789abcdef", "frames": [
              {"encrypt": true, "containers": [{"type": "old", "records": [{"kind": "time", "value": 5097600}]}]},
              {"encrypt": true, "encode": "h265", "containers": [{"type": "old", "records": [
                {"kind": "plates", "plates": ["K-1"]}]}, {"type": "new", "records": [{"kind": "law_case", "hex": "01"}]}]},
              {"encrypt": true, "key": "k", "containers": [{"type": "old", "records": [{"kind": "user", "hex": "ee"}]}]},
              {"containers": [{"type": "old", "records": [{"kind": "user", "hex": "ff"}]}]}]})",
         {"--encode", "auto", "--key", "0123456789abcdef"},
         R"([{"encryption": "decrypted", "flags": 2,
              "records": [{"kind": "time", "value": "1970-03-01T00:00:00Z", "seconds": 5097600}]},
             {"encryption": "decrypted", "encode": "h265", "records": [
              {"kind": "plates", "plates": ["K-1"]}, {"kind": "law_case", "container": "new", "hex": "01"}]},
             {"encryption": "wrong key", "selection": "none", "records": []},
             {"encryption": "clear", "records": [{"kind": "user", "hex": "ff"}]}])"},
    };
}

class ToolRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Forges the description into a file, inspects that file and compares frame by frame, then checks
// the summary and the exit code against the same frame lines. The expected exit code is worked out
// from the output, so a case needs no field for it.
TEST_P(ToolRoundTrip, InspectGivesBackTheDescription) {
    const RoundTrip& c = GetParam();
    TempCwd dir;
    write_file("d.json", c.description);
    ToolRun f = tool({"forge", "d.json", "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    // The case's options go between the subcommand and the file name, which is added last.
    std::vector<std::string> args{"inspect", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("f.frames");
    ToolRun r = tool(args);
    auto lines = json_lines(r.out);
    auto frames = of_type(lines, "frame");
    Json want = Json::parse(c.frames);
    // Has to stop the test on a mismatch, because the loop below indexes both arrays by the same
    // i.
    ASSERT_EQ(frames.size(), want.size()) << r.out << r.err;
    for (std::size_t i = 0; i < want.size(); ++i)
        expect_subset(frames[i], want[i], c.name + ".frame" + std::to_string(i));

    // The summary counts what the frame lines hold.
    auto summary = of_type(lines, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["frames"], want.size());
    // Tallied from the records of the frame lines, so the summary is held against what inspect
    // itself printed and not against a second list kept by hand.
    std::map<std::string, int> kinds;
    for (auto& fr : frames)
        for (auto& rec : fr["records"]) ++kinds[rec["kind"].get<std::string>()];
    // If the summary lacks a kind, operator[] on the JSON object yields null, which is unequal to
    // the count, so the check fails with the kind named.
    for (auto& [k, n] : kinds) EXPECT_EQ(summary[0]["records"][k], n) << k;
    // One frame that the given key does not open is enough for exit code 1. In these cases that is
    // the third frame of EncryptedFrames; the other descriptions must end with 0.
    int wrong = 0;
    for (auto& fr : frames) wrong += fr["encryption"] == "wrong key";
    EXPECT_EQ(r.code, wrong ? 1 : 0) << r.err;
}

// The generator turns each case's name into the test's suffix, so a failure reads as, for
// instance, Descriptions/ToolRoundTrip.InspectGivesBackTheDescription/OldContainerH265.
INSTANTIATE_TEST_SUITE_P(Descriptions, ToolRoundTrip, ::testing::ValuesIn(round_trips()),
                         [](const auto& info) { return info.param.name; });

// ---- bad input ----

const char* kTwoFrames = R"({"frames": [
  {"video": 50, "containers": [{"type": "old", "records": [{"kind": "time", "value": 1}]}]},
  {"video": 50, "containers": [{"type": "old", "records": [{"kind": "time", "value": 2}]}]}]})";

// Two forged frames; the offset of the second.
std::size_t forge_two(std::vector<uint8_t>& out) {
    // The file stays in the working directory under the name two.frames, and some tests read it
    // from there instead of using the bytes returned. The caller must therefore have its TempCwd
    // in place first.
    write_file("two.json", kTwoFrames);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can be used only in functions
    // that return void.
    EXPECT_EQ(tool({"forge", "two.json", "-o", "two.frames"}).code, 0);
    out = bytes_of("two.frames");
    // Half the size is the second frame's offset because the two frames differ only in the value
    // of their time record and so are equally long. Giving one of them another video size or
    // another record would break this.
    return out.size() / 2;
}

// One way to damage a good file, with the exit code, message and summary counts inspect must give
// for it. The bytes are altered by a function and not stored, so they follow the format that forge
// writes.
struct BadInput {
    std::string name;
    // Makes the input file "in.frames" from two good frames (the second at `second`).
    std::function<void(std::vector<uint8_t>& two, std::size_t second)> make;
    // An empty file is no error and gives 0. Damage gives 1, also where inspect goes on and
    // decodes the frames after it.
    int code;
    std::string message;  // expected on standard error, "" for none
    Json summary;         // fields the summary must hold
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// The offsets follow from two frames of 112 bytes, 224 together. Cutting 10 bytes leaves 214, so
// the frame at 112 holds 102 of its 112 bytes. Cutting at 112 + 20 leaves 20 bytes, too few for a
// header. A flipped bit in the first header loses that whole frame, so reading resumes at 112 with
// one frame counted.
std::vector<BadInput> bad_inputs() {
    return {
        {"EmptyFile", [](auto& b, std::size_t) { b.clear(); }, 0, "in.frames: empty file",
         {{"frames", 0}, {"invalid_headers", 0}, {"truncated", 0}}},
        {"TruncatedLastFrame", [](auto& b, std::size_t) { b.resize(b.size() - 10); }, 1,
         "in.frames: offset 112: truncated frame: the header says 112 bytes, the file holds 102",
         {{"frames", 1}, {"truncated", 1}, {"invalid_headers", 0}}},
        {"TruncatedHeader", [](auto& b, std::size_t second) { b.resize(second + 20); }, 1,
         "in.frames: offset 112: truncated: 20 bytes left, too few for a frame header",
         {{"frames", 1}, {"truncated", 1}}},
        {"RandomBytes",
         [](auto& b, std::size_t) {
             // The fixed seed matters: the C++ standard defines the sequence mt19937 gives, so
             // these bytes are the same on each run and platform, and the expected result, no
             // valid header in 65536 bytes, does not depend on chance.
             std::mt19937 rng(7);
             b.resize(65536);
             // Keeps the low 8 bits of each 32-bit number.
             for (auto& x : b) x = static_cast<uint8_t>(rng());
         },
         1, "in.frames: offset 0: invalid frame header; no valid header in the last 65536 bytes",
         {{"frames", 0}, {"invalid_headers", 1}, {"invalid_bytes", 65536}}},
        {"GarbageBetweenFrames",
         [](auto& b, std::size_t second) { b.insert(b.begin() + second, 13, 0xEE); }, 1,
         "in.frames: offset 112: invalid frame header; skipped 13 bytes to the next valid header "
         "at offset 125",
         {{"frames", 2}, {"invalid_headers", 1}, {"invalid_bytes", 13}, {"records", {{"time", 2}}}}},
        {"DamagedFirstHeader", [](auto& b, std::size_t) { b[4] ^= 0x40; }, 1,
         "in.frames: offset 0: invalid frame header; skipped 112 bytes to the next valid header "
         "at offset 112",
         {{"frames", 1}, {"invalid_headers", 1}}},
    };
}

class ToolBadInput : public ::testing::TestWithParam<BadInput> {};

// Each damaged file is inspected twice, as JSON and as a table. The exit code and the message on
// standard error must be the same in both; the counts are read from the JSON summary.
TEST_P(ToolBadInput, ReportsTheOffsetAndGoesOn) {
    const BadInput& c = GetParam();
    TempCwd dir;
    std::vector<uint8_t> b;
    std::size_t second = forge_two(b);
    // Stops here if the frame size has changed, since the expected messages would then fail one by
    // one with less to say about the cause.
    ASSERT_EQ(second, 112u);  // the messages below name offsets in these two frames
    c.make(b, second);
    write_bytes("in.frames", b);
    for (bool json : {true, false}) {
        std::vector<std::string> args{"inspect", "in.frames"};
        // Position 1 is right after the subcommand, so the option stands before the file name.
        if (json) args.insert(args.begin() + 1, "--json");
        ToolRun r = tool(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (!json) continue;
        auto summary = of_type(json_lines(r.out), "summary");
        // Guards the index below, and shows that damage does not keep the summary from being
        // written.
        ASSERT_EQ(summary.size(), 1u) << r.out;
        expect_subset(summary[0], c.summary, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ToolBadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const auto& info) { return info.param.name; });

// The good file is named twice, around the missing one, so its 2 frames must be seen 2 * 2 = 4
// times. This shows that reading goes on after the failure, that "files" counts the two that were
// read, and that exit code 2 is kept although the last file was good.
TEST(Tool, UnreadableFileAmongGoodOnesExitsTwoAfterReadingTheOthers) {
    TempCwd dir;
    std::vector<uint8_t> b;
    forge_two(b);
    ToolRun r = tool({"inspect", "--json", "two.frames", "missing.frames", "two.frames"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("missing.frames: cannot open: No such file or directory"), std::string::npos);
    auto lines = json_lines(r.out);
    EXPECT_EQ(of_type(lines, "frame").size(), 4u);
    // at(0) throws when there is no summary line, which GoogleTest reports as a failure, where
    // operator[] on an empty vector would be undefined.
    EXPECT_EQ(of_type(lines, "summary").at(0)["files"], 2);
}

TEST(Tool, ReadsStandardInput) {
    TempCwd dir;
    std::vector<uint8_t> b;
    forge_two(b);
    // The second argument names the file that becomes the tool's standard input; "-" tells inspect
    // to read from there.
    ToolRun r = tool({"inspect", "--json", "-"}, "two.frames");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(of_type(json_lines(r.out), "frame").size(), 2u);
}

// ---- keys ----

TEST(Tool, EncryptedFramesWithoutKeyWrongKeyAndTooShort) {
    TempCwd dir;
    // The second frame is built by hand: flags 2 marks it as encrypted, but its payload is 5
    // bytes, below the 96 that decryption needs. One file so holds a frame that the right key
    // opens and one that no key can.
    write_file("enc.json", R"({"key": "right", "frames": [
      {"encrypt": true, "containers": [{"type": "old", "records": [{"kind": "user", "hex": "01"}]}]},
      {"flags": 2, "payload_hex": "0000000106"}]})");
    ASSERT_EQ(tool({"forge", "enc.json", "-o", "enc.frames"}).code, 0);

    // Having no key is not an error: the exit code stays 0, the frames are listed as "encrypted"
    // without records, and one message counts both, the short one included.
    ToolRun none = tool({"inspect", "--json", "enc.frames"});
    EXPECT_EQ(none.code, 0) << none.err;
    auto frames = of_type(json_lines(none.out), "frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["encryption"], "encrypted");
    EXPECT_TRUE(frames[0]["records"].empty());
    EXPECT_NE(none.err.find("2 encrypted frames not decoded; give --key to decrypt"), std::string::npos)
        << none.err;

    // With a key, each frame that cannot be decrypted gets a message of its own and the exit code
    // becomes 1. The two reasons stay apart: the closing line counts one frame with the wrong key,
    // not the short one.
    ToolRun wrong = tool({"inspect", "--json", "--key", "wrong", "enc.frames"});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("nebrix: enc.frames: frame 1 at offset 0: wrong key\n"), std::string::npos)
        << wrong.err;
    EXPECT_NE(wrong.err.find("enc.frames: frame 2 at offset 96: encrypted frame shorter than 96 bytes"),
              std::string::npos)
        << wrong.err;
    EXPECT_NE(wrong.err.find("enc.frames: 1 frame: wrong key\n"), std::string::npos) << wrong.err;
    auto lines = json_lines(wrong.out);
    frames = of_type(lines, "frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["encryption"], "wrong key");
    EXPECT_EQ(frames[1]["encryption"], "too short");
    // The summary puts both reasons together: one wrong key and one short frame make 2
    // undecryptable.
    expect_subset(of_type(lines, "summary").at(0), {{"encrypted", 2}, {"decrypted", 0}, {"undecryptable", 2}},
                  "summary");

    ToolRun right = tool({"inspect", "--json", "--key", "right", "enc.frames"});
    EXPECT_EQ(right.code, 1);  // the short frame still cannot be decrypted
    frames = of_type(json_lines(right.out), "frame");
    EXPECT_EQ(frames.at(0)["encryption"], "decrypted");
    expect_subset(frames.at(0)["records"], Json::parse(R"([{"kind": "user", "hex": "01"}])"), "records");
}

// ---- the I-frame index ----

void put32(std::string& s, int32_t v) {
    // Writes the low byte first whatever the byte order of the host. The cast to unsigned makes
    // the shift well defined for negative values: 258 gives 02 01 00 00, and -1 gives four ff
    // bytes.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * i)));
}

// Items (data, order, sign mask) behind a 44-byte head.
std::string index_of(const std::vector<std::array<int32_t, 3>>& items) {
    // The head is 32 zero bytes and three 32-bit fields, 32 + 3 * 4 = 44: the item count, the item
    // size and a zero. The size is 12 because an item here is three 32-bit values, so five items
    // make a file of 44 + 5 * 12 = 104 bytes.
    std::string s(32, '\0');
    put32(s, static_cast<int32_t>(items.size()));
    put32(s, 12);
    put32(s, 0);
    for (auto& it : items)
        for (int32_t v : it) put32(s, v);
    return s;
}

// Sign type n is bit n - 1 of an item's mask. Sign 3 is therefore 0b100, which the second, third
// and fourth items carry, and sign 2 is 0b010, found on the fifth alone. With --sign, --nth counts
// among the items that carry the sign.
TEST(Tool, IframesCountsAndFetchesWithBreaks) {
    TempCwd dir;
    // Order values 5, 7, 3, 9, 9: breaks at the third and the fifth item.
    write_file("idx", index_of({{100, 5, 0b001}, {101, 7, 0b100}, {102, 3, 0b101}, {103, 9, 0b100},
                                {104, 9, 0b010}}));
    ToolRun all = tool({"iframes", "idx"});
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(all.out, "5 items\n");
    ToolRun three = tool({"iframes", "idx", "--sign", "3", "--json"});
    EXPECT_EQ(three.code, 0);
    // Compared as a whole object, so a count without --nth must not bring item fields with it.
    EXPECT_EQ(Json::parse(three.out), Json::parse(R"({"index": "idx", "sign": 3, "count": 3})"));

    // The fourth item has order 9 after 3, so it is no break itself; the one break reported is
    // that of the third item, where the order fell from 7 to 3.
    ToolRun fourth = tool({"iframes", "idx", "--nth", "4", "--json"});
    EXPECT_EQ(fourth.code, 0) << fourth.err;
    expect_subset(Json::parse(fourth.out),
                  {{"count", 5}, {"nth", 4}, {"data", 103}, {"order", 9}, {"sign_mask", 4}, {"breaks", 1}},
                  "fourth");
    // Items with sign 3 are 101, 102 and 103, so the third of them is the fourth item of the
    // index. The table names signs by number: mask 0b100 is printed as "signs 3".
    ToolRun third_of_3 = tool({"iframes", "idx", "--sign", "3", "--nth", "3"});
    EXPECT_EQ(third_of_3.code, 0);
    EXPECT_EQ(third_of_3.out, "item 3 of 3 with sign 3: data 103 (0x00000067), order 9, signs 3, breaks 1\n");

    // Asking past the end gives exit code 1, since the request is well formed and this index
    // merely has too few items. A number below 1 is a usage error with code 2.
    ToolRun missing = tool({"iframes", "idx", "--sign", "2", "--nth", "2"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("idx: no item 2: 1 items carry sign 2"), std::string::npos) << missing.err;

}

// Files that are no usable index, from no bytes at all to a negative count. Each must give exit
// code 1, nothing on standard output and one message that tells what is wrong with its size or its
// head.
TEST(Tool, IframesSaysWhyAnIndexIsRefused) {
    TempCwd dir;
    // Five items of 12 bytes after the head, 104 bytes in all. The "cut" case keeps 100 of them,
    // so the last item lacks its final 4 bytes.
    const std::string five = index_of({{1, 1, 1}, {2, 2, 2}, {3, 3, 4}, {4, 4, 8}, {5, 5, 16}});
    std::string negative = five;
    // Offset 32 is where the count starts, right after the zero bytes; four ff bytes read as -1 in
    // a signed 32-bit field.
    negative[32] = negative[33] = negative[34] = negative[35] = '\xff';  // iItemCount -1
    // A head alone whose count and item size are as given.
    auto head = [](int32_t count, int32_t item) {
        std::string s(32, '\0');
        put32(s, count);
        put32(s, item);
        put32(s, 0);
        return s;
    };
    const struct {
        std::string name, bytes, message;
    } cases[] = {
        // No bytes to point at: the tool must not hand the library a null index.
        {"empty", "", "empty: empty file, not an I-frame index"},
        {"head40", std::string(40, '\0'), "head40: not an I-frame index: 40 bytes, shorter than its 44-byte head"},
        {"head44", head(0, 12),
         "head44: the index holds no items: its 44-byte head announces 0 items and nothing follows it"},
        {"zeros44", std::string(44, '\0'),
         "zeros44: the index holds no items: its 44-byte head announces 0 items and nothing follows it"},
        {"empty_items", head(3, 0),
         "empty_items: the index holds no items: its 44-byte head announces 3 items of 0 bytes and "
         "nothing follows it"},
        {"items_missing", head(3, 12),
         "items_missing: not an I-frame index: 44 bytes, too few for the 3 items of 12 bytes its head "
         "announces"},
        {"cut", five.substr(0, 100),
         "cut: not an I-frame index: 100 bytes, too few for the 5 items of 12 bytes its head announces"},
        {"negative", negative,
         "negative: not an I-frame index: 104 bytes, its head announces -1 items of 12 bytes"},
    };
    // Each file is tried with a plain count, a count by sign as JSON and a fetch, because the
    // refusal must not depend on what is asked of the index.
    for (auto& c : cases) {
        write_file(c.name, c.bytes);
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"--sign", "2", "--json"}, {"--nth", "1"}}) {
            std::vector<std::string> args{"iframes", c.name};
            args.insert(args.end(), extra.begin(), extra.end());
            ToolRun r = tool(args);
            EXPECT_EQ(r.code, 1) << c.name << " " << extra.size();
            EXPECT_EQ(r.out, "") << c.name;
            // Full equality means one line and nothing more: the library's own report must stay
            // off standard error unless --library-log is given.
            EXPECT_EQ(r.err, "nebrix: " + c.message + "\n") << c.name;
        }
    }
}

// Item numbers start at 1: 0 would fetch nothing and -1 would ask the library for a count,
// so neither reaches it, and the message gives the range this index has.
TEST(Tool, IframesRefusesItemNumbersBelowOne) {
    // The range named in the message depends on the sign. Sign 1 is bit 0, set in the first and
    // third masks, so the range ends at 2. Sign 4 is on no item, so there is no upper end to give.
    // The lowest 32-bit number must get this message too.
    TempCwd dir;
    write_file("idx", index_of({{100, 5, 0b001}, {101, 7, 0b100}, {102, 3, 0b101}}));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--nth", "0"}, "--nth 0: not an item number; items are numbered from 1 to 3 (idx: 3 items)"},
        {{"--nth", "-1"}, "--nth -1: not an item number; items are numbered from 1 to 3 (idx: 3 items)"},
        {{"--nth", "-2147483648", "--json"},
         "--nth -2147483648: not an item number; items are numbered from 1 to 3 (idx: 3 items)"},
        {{"--sign", "1", "--nth", "0"},
         "--nth 0: not an item number; items are numbered from 1 to 2 (idx: 2 items carry sign 1)"},
        {{"--sign", "4", "--nth", "0"},
         "--nth 0: not an item number; items are numbered from 1 (idx: 0 items carry sign 4)"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"iframes", "idx"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = tool(args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        // Code 2, as for other usage errors, and not the 1 that a number past the last item gets.
        EXPECT_EQ(r.code, 2) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, "nebrix: " + c.message + "\n") << line;
    }
}

// ---- forging an I-frame index ----

struct IndexCase {
    std::string name;
    std::string description;
    // Checked on its own because it shows the item size directly: 44 bytes of head and the item
    // count times the item size.
    std::size_t size;  // of the file written
    // iframes arguments and the JSON object they must give (a subset of it).
    std::vector<std::pair<std::vector<std::string>, std::string>> answers;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

// Each case forges an index and puts questions to it through iframes. The cases cover values left
// out, breaks with signs, negative orders, and items longer than the 12 bytes in use, up to the
// largest size allowed.
std::vector<IndexCase> index_cases() {
    // In Defaults the orders come out as 1, 2, 3, 10, and sign 5 as the mask 1 << 4 = 16. In
    // BreaksAndSigns, signs 1, 3, 3 give 1 + 4 = 5, as a repeated sign sets its bit once. The mask
    // 2147483618 is 0x7FFFFFE2: of the five sign types it holds only sign 2, and its higher bits
    // must come back unchanged. In NegativeOrders, -5 is a break, the order left out becomes -4
    // and is none, and -10 is the second.
    return {
        // Left out: data 0, order one more than the previous (from 1: no break), no signs.
        {"Defaults", R"({"items": [{}, {"data": 7}, {"signs": [5]}, {"order": 10}]})", 44 + 4 * 12,
         {{{}, R"({"count": 4})"},
          {{"--sign", "5"}, R"({"count": 1})"},
          {{"--nth", "1"}, R"({"data": 0, "order": 1, "sign_mask": 0, "breaks": 0})"},
          {{"--nth", "2"}, R"({"data": 7, "order": 2, "breaks": 0})"},
          {{"--sign", "5", "--nth", "1"}, R"({"data": 0, "order": 3, "sign_mask": 16, "breaks": 0})"},
          {{"--nth", "4"}, R"({"order": 10, "breaks": 0})"}}},
        // Order values 5, 7, 3, 9, 9: breaks at the third and the fifth item.
        {"BreaksAndSigns", R"({"items": [
            {"data": -1, "order": 5, "signs": [1]}, {"data": 2147483647, "order": 7, "signs": [3]},
            {"data": -2147483648, "order": 3, "signs": [1, 3, 3]}, {"order": 9, "sign_mask": 4},
            {"order": 9, "sign_mask": 2147483618}]})",
         44 + 5 * 12,
         {{{"--sign", "3"}, R"({"count": 3})"},
          {{"--sign", "1"}, R"({"count": 2})"},
          {{"--sign", "2"}, R"({"count": 1})"},
          {{"--sign", "4"}, R"({"count": 0})"},
          {{"--sign", "1", "--nth", "1"}, R"({"data": -1, "order": 5, "sign_mask": 1, "breaks": 0})"},
          {{"--nth", "2"}, R"({"data": 2147483647, "sign_mask": 4, "breaks": 0})"},
          {{"--sign", "3", "--nth", "2"}, R"({"data": -2147483648, "order": 3, "sign_mask": 5, "breaks": 1})"},
          {{"--nth", "5"}, R"({"order": 9, "sign_mask": 2147483618, "breaks": 2})"}}},
        // Negative orders are the device's business; the first item at 0 or less is a break.
        {"NegativeOrders", R"({"items": [{"order": -5}, {}, {"order": -10}]})", 44 + 3 * 12,
         {{{"--nth", "2"}, R"({"order": -4, "breaks": 1})"}, {{"--nth", "3"}, R"({"breaks": 2})"}}},
        // Longer items: the library steps over the zero bytes after the first 12.
        {"LongItems", R"({"item_size": 100, "items": [{"data": 1}, {"data": 2, "signs": [2]}, {"data": 3}]})",
         44 + 3 * 100,
         {{{}, R"({"count": 3})"},
          {{"--sign", "2", "--nth", "1"}, R"({"data": 2, "order": 2})"},
          {{"--nth", "3"}, R"({"data": 3, "order": 3, "breaks": 0})"}}},
        {"LargestItems", R"({"item_size": 4096, "items": [{}, {"data": 9, "signs": [4]}]})", 44 + 2 * 4096,
         {{{"--sign", "4", "--nth", "1"}, R"({"data": 9, "sign_mask": 8})"}}},
    };
}

class ToolIndexForge : public ::testing::TestWithParam<IndexCase> {};

// The same index file answers all questions of a case, so it is forged once and iframes runs once
// for each answer.
TEST_P(ToolIndexForge, IframesAnswersWhatTheDescriptionSays) {
    const IndexCase& c = GetParam();
    TempCwd dir;
    write_file("d.json", c.description);
    ToolRun f = tool({"forge", "--index", "d.json", "-o", "index.bin"});
    ASSERT_EQ(f.code, 0) << f.err;
    // Compared before any question is asked, so a wrong layout shows up as a size and not just as
    // odd answers.
    EXPECT_EQ(read_file("index.bin").size(), c.size);
    for (auto& [args, want] : c.answers) {
        std::vector<std::string> all{"iframes", "index.bin", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun r = tool(all);
        // The arguments joined into one line, used in failure messages to tell which question went
        // wrong.
        std::string line;
        for (auto& a : args) line += a + " ";
        // A failed run has no JSON to parse, so the test stops here and shows the tool's message
        // instead of a parse error.
        ASSERT_EQ(r.code, 0) << line << r.err;
        expect_subset(Json::parse(r.out), Json::parse(want), c.name + " " + line);
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ToolIndexForge, ::testing::ValuesIn(index_cases()),
                         [](const auto& info) { return info.param.name; });

// Each description has one mistake, and the message must name the place as well: the description
// as a whole or the item by its index from 0. The limits are tried just outside: 11 and 4097 for
// the item size, and one beyond each end of the signed 32-bit range for "data". An order left out
// after 2147483647 is refused because one more would overflow.
TEST(Tool, ForgeIndexRefusesBadDescriptionsAndWritesNothing) {
    TempCwd dir;
    const struct {
        std::string description, message;
    } cases[] = {
        {"{items: ", "d.json: not JSON"},
        {"[]", "d.json: description: must be an object with \"items\""},
        {R"({"items": {}})", "d.json: description: \"items\" must be an array"},
        {R"({"frames": []})",
         "d.json: description: no \"items\"; a frame description is forged without --index"},
        {R"({"items": [], "itemsize": 12})", "d.json: description: unknown member \"itemsize\""},
        {R"({"item_size": 11, "items": [{}]})", "d.json: description: \"item_size\" must lie in 12 to 4096"},
        {R"({"item_size": 4097, "items": [{}]})", "d.json: description: \"item_size\" must lie in 12 to 4096"},
        {R"({"item_size": "12", "items": [{}]})", "d.json: description: \"item_size\" must be an integer"},
        {R"({"items": [{}, 5]})", "d.json: items[1]: an item is an object"},
        {R"({"items": [{"sign": [1]}]})", "d.json: items[0]: unknown member \"sign\""},
        {R"({"items": [{"data": 2147483648}]})",
         "d.json: items[0]: \"data\" must lie in -2147483648 to 2147483647"},
        {R"({"items": [{"data": -2147483649}]})",
         "d.json: items[0]: \"data\" must lie in -2147483648 to 2147483647"},
        {R"({"items": [{"data": 18446744073709551615}]})",
         "d.json: items[0]: \"data\" must lie in -2147483648 to 2147483647"},
        {R"({"items": [{"data": 1.5}]})", "d.json: items[0]: \"data\" must be an integer"},
        {R"({"items": [{}, {"order": 2147483648}]})",
         "d.json: items[1]: \"order\" must lie in -2147483648 to 2147483647"},
        {R"({"items": [{"order": 2147483647}, {}]})",
         "d.json: items[1]: \"order\" left out would be one more than 2147483647; give it"},
        {R"({"items": [{"sign_mask": 4294967295}]})",
         "d.json: items[0]: \"sign_mask\" must lie in -2147483648 to 2147483647"},
        {R"({"items": [{"signs": [0]}]})", "d.json: items[0]: \"signs\" is a list of sign types 1 to 5"},
        {R"({"items": [{"signs": [6]}]})", "d.json: items[0]: \"signs\" is a list of sign types 1 to 5"},
        {R"({"items": [{"signs": 3}]})", "d.json: items[0]: \"signs\" is a list of sign types 1 to 5"},
        {R"({"items": [{"signs": ["3"]}]})", "d.json: items[0]: \"signs\" is a list of sign types 1 to 5"},
        {R"({"items": [{"signs": [1], "sign_mask": 1}]})",
         "d.json: items[0]: give \"signs\" or \"sign_mask\", not both"},
    };
    for (auto& c : cases) {
        write_file("d.json", c.description);
        ToolRun r = tool({"forge", "--index", "d.json", "-o", "index.bin"});
        // Code 2 puts a bad description in the same class as a bad command line.
        EXPECT_EQ(r.code, 2) << c.description;
        EXPECT_EQ(r.out, "") << c.description;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.description << "\n" << r.err;
        // No case here may create the file, so it must still be missing after each run, not just
        // at the end.
        EXPECT_FALSE(std::ifstream("index.bin").good()) << c.description;
    }
}

// An index without items can be forged, with a warning, and that makes it a way to produce a file
// iframes refuses: forge ends with 0 and iframes with 1 on the same bytes.
TEST(Tool, ForgeIndexWithoutItemsWarnsAndTheLibraryRefusesIt) {
    TempCwd dir;
    write_file("d.json", R"({"items": []})");
    ToolRun f = tool({"forge", "--index", "d.json", "-o", "index.bin"});
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.err.find("description: an index without items is its 44-byte head alone"),
              std::string::npos)
        << f.err;
    // The item size is written as 12 even when no item follows. The length has to be passed to the
    // string constructor, because without it the literal would end at its first zero byte.
    EXPECT_EQ(read_file("index.bin"), std::string(32, '\0') + std::string("\0\0\0\0\x0c\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(tool({"iframes", "index.bin"}).code, 1);
}

// The forged bytes themselves, against the layout written out by hand.
TEST(Tool, ForgeIndexWritesTheHeadAndItemsLittleEndian) {
    TempCwd dir;
    // The values are chosen to show byte order and defaults. 258 is stored as 02 01 00 00 and
    // 305419896, which is 0x12345678, as 78 56 34 12. Signs 1 and 5 give 0b10001, and the second
    // item's missing order is -2 + 1 = -1.
    write_file("d.json", R"({"item_size": 16, "items": [
        {"data": 258, "order": -2, "signs": [1, 5]}, {"data": -1, "sign_mask": 305419896}]})");
    ASSERT_EQ(tool({"forge", "--index", "d.json", "-o", "index.bin"}).code, 0);
    std::string want(32, '\0');
    put32(want, 2);   // iItemCount
    put32(want, 16);  // iItemSize
    put32(want, 0);
    // Four values for each item: data, order, sign mask, and 4 zero bytes that fill the 12 bytes
    // in use up to the item size of 16.
    for (int32_t v : {258, -2, 0b10001, 0}) put32(want, v);
    for (int32_t v : {-1, -1, 305419896, 0}) put32(want, v);
    EXPECT_EQ(read_file("index.bin"), want);
}

// ---- usage ----

TEST(Tool, UsageAndDescriptionErrorsExitTwo) {
    // Covers mistakes in the command line, files that cannot be opened, and descriptions that do
    // not hold together. All of them must end with 2 and a message that names the option, the file
    // or the place in the description.
    TempCwd dir;
    write_file("not.json", "{frames: ");
    write_file("kind.json", R"({"frames": [{"containers": [{"type": "old", "records": [{"kind": "smell"}]}]}]})");
    write_file("enc.json", R"({"frames": [{"encrypt": true}]})");
    // A valid description, so that the one thing wrong in its case is the output path.
    write_file("ok.json", R"({"frames": []})");
    // The record takes 5 bytes and the two pieces ask for 4 + 4 = 8. What is left over forms the
    // last fragment, so the sizes in "split" must add up to less than the record bytes.
    write_file("split.json", R"({"frames": [{"containers": [{"type": "old", "split": [4, 4],
        "records": [{"kind": "user", "hex": "01"}]}]}]})");
    write_file("idx", index_of({{1, 1, 1}}));
    // 2^64 - 1: read as a signed 64-bit value it would be -1, a valid frame number.
    write_file("huge.json", R"({"frames": [{"frame_no": 18446744073709551615}]})");
    write_file("idx.json", R"({"items": [{}]})");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"bogus"}, "A subcommand is required"},
        {{"inspect"}, "FILE is required"},
        {{"inspect", "--encode", "mpeg2", "x"}, "mpeg2"},
        {{"inspect", "--key", "", "x"}, "--key: a key is 1 to 16 bytes"},
        {{"inspect", "--key", "12345678901234567", "x"}, "--key: a key is 1 to 16 bytes"},
        {{"inspect", "nothing.frames"}, "nothing.frames: cannot open"},
        {{"inspect", "."}, ".: cannot read: is a directory"},
        {{"forge", "kind.json"}, "--output is required"},
        {{"forge", "none.json", "-o", "f"}, "none.json: cannot open"},
        {{"forge", "not.json", "-o", "f"}, "not.json: not JSON"},
        {{"forge", "kind.json", "-o", "f"},
         "kind.json: frames[0].containers[0].records[0]: unknown kind \"smell\""},
        {{"forge", "enc.json", "-o", "f"}, "enc.json: frames[0]: an encrypted frame needs a \"key\""},
        {{"forge", "split.json", "-o", "f"},
         "split.json: frames[0].containers[0]: \"split\" takes 8 of the 5 record bytes; the last "
         "fragment needs at least one"},
        {{"forge", "ok.json", "-o", "no/such/dir/f"}, "no/such/dir/f: cannot create"},
        {{"forge", "huge.json", "-o", "f"},
         "huge.json: frames[0]: \"frame_no\" must lie in -2147483648 to 2147483647"},
        {{"forge", "idx.json", "-o", "f"},
         "idx.json: description: no \"frames\"; an I-frame index description is forged with --index"},
        {{"iframes", "idx", "--sign", "6"}, "--sign"},
        {{"iframes", "idx", "--nth", "0"}, "--nth"},
        {{"iframes", "no.idx"}, "no.idx: cannot open"},
    };
    for (auto& c : cases) {
        ToolRun r = tool(c.args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, 2) << line << r.err;
        // A search and not a full comparison: several of these messages are only fragments, such
        // as the option's name, since the rest of the line is not fixed by this test.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_FALSE(std::ifstream("f").good());  // nothing written after a bad description
}

// ---- where the output goes ----

// forge's data is the file it writes; what it says about it is a message.
TEST(Tool, ForgeSummaryGoesToStandardError) {
    // Keeping the summary off standard output is what lets forge write to a pipe: with -o - the
    // frames themselves go there, and a line of text among them would damage the data. The sizes
    // are 2 * 112 = 224 and 44 + 2 * 12 = 68 bytes.
    TempCwd dir;
    write_file("two.json", kTwoFrames);
    write_file("idx.json", R"({"items": [{}, {}]})");
    const struct {
        std::vector<std::string> args;
        std::string file, summary;
    } cases[] = {
        {{"forge", "two.json", "-o", "two.frames"}, "two.frames", "nebrix: two.frames: 2 frames, 224 bytes\n"},
        {{"forge", "--index", "idx.json", "-o", "idx.bin"}, "idx.bin",
         "nebrix: idx.bin: I-frame index, 2 items of 12 bytes, 68 bytes\n"},
    };
    for (auto& c : cases) {
        ToolRun r = tool(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.summary);
        // To standard output: only the file's bytes there.
        std::vector<std::string> to_stdout = c.args;
        // Replaces the output name, so the name must stay the last argument in each case above.
        to_stdout.back() = "-";
        ToolRun s = tool(to_stdout);
        ASSERT_EQ(s.code, 0) << s.err;
        // Compares inside EXPECT_TRUE so that a mismatch does not print binary data into the test
        // log.
        EXPECT_TRUE(s.out == read_file(c.file)) << c.file;
        // The search starts at 8, past the 8 characters of "nebrix: ", and so finds the colon
        // after the file name. From there the text is the same for both outputs: ": 2 frames, 224
        // bytes" then follows "nebrix: standard output".
        EXPECT_EQ(s.err, "nebrix: standard output" + c.summary.substr(c.summary.find(':', 8)));
    }
}

TEST(Tool, LibraryLogIsTakenBeforeOrAfterTheSubcommand) {
    // The option may stand in any of four places on the command line. It adds the library's report
    // but changes neither the exit code nor the tool's own message.
    TempCwd dir;
    write_file("head44", std::string(44, '\0'));
    const std::string report = "[SA_GetIFrameInfo] InBufSize(44) less than TIFrameIndexHead(44).";
    const struct {
        std::vector<std::string> args;
        bool shown;
    } cases[] = {
        {{"iframes", "head44"}, false},
        {{"--library-log", "iframes", "head44"}, true},
        {{"iframes", "--library-log", "head44"}, true},
        {{"iframes", "head44", "--library-log"}, true},
        {{"iframes", "head44", "--sign", "2", "--library-log", "--json"}, true},
    };
    for (auto& c : cases) {
        ToolRun r = tool(c.args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, 1) << line << r.err;
        // Tests both ways at once: the report must be there when the option is given and absent
        // when it is not.
        EXPECT_EQ(r.err.find(report) != std::string::npos, c.shown) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("head44: the index holds no items"), std::string::npos) << line;
    }
    // After the subcommand it is the flag, not a file name: inspect then lacks its file.
    ToolRun r = tool({"inspect", "--library-log"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("FILE is required"), std::string::npos) << r.err;
}

TEST(Tool, VersionIsTheLibrarysOnStandardOutput) {
    const std::string want = std::string("nebrix ") + nebrix_version_string() + "\n";
    // regex_match needs the whole string to fit, so the version must be exactly three numbers with
    // dots, followed by the newline.
    ASSERT_TRUE(std::regex_match(want, std::regex("nebrix [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << want;
    // --version must win over whatever else is missing: these runs lack a subcommand, inspect's
    // file or the index file, and must still end with 0 and an empty standard error.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                  {"--version", "inspect"},
                                                  {"iframes", "--version"},
                                                  {"--library-log", "--version"}}) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.code, 0) << args.back() << r.err;
        EXPECT_EQ(r.out, want) << args.back();
        EXPECT_EQ(r.err, "") << args.back();
    }
}

// ---- golden files: committed frames and what inspect prints for them ----

// tests/data/NAME.json forges NAME.frames; NAME.txt and NAME.jsonl are inspect's table and
// JSON lines for it, read from the working directory under its bare name.
struct Golden {
    // Both the stem of the files under tests/data and, once changed to suit, the test's name.
    std::string name;
    std::vector<std::string> args;  // for inspect, besides --no-progress / --json and the file
};

void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

// Reached from the samples directory, the path the build passes in, so the tests do not depend on
// where they are started.
const std::string kData = std::string(NEBRIX_SAMPLES) + "/../tests/data/";

class ToolGolden : public ::testing::TestWithParam<Golden> {};

// Two separate checks: that forge still gives the committed bytes, and that inspect still prints
// the committed text for them. Inspect reads the committed bytes and not the forged ones, so a
// change in forge does not also upset the output checks.
TEST_P(ToolGolden, FramesAreTheirDescriptionAndInspectPrintsTheExpectedOutput) {
    const Golden& c = GetParam();
    TempCwd dir;
    const std::string frames = c.name + ".frames";
    ASSERT_EQ(tool({"forge", kData + c.name + ".json", "-o", "forged.frames"}).code, 0);
    const std::string committed = read_file(kData + frames);
    // An empty file would match an empty result below and so make the comparison worthless.
    ASSERT_FALSE(committed.empty()) << kData + frames;
    EXPECT_TRUE(read_file("forged.frames") == committed)
        << "tests/data/" << frames << " is not what tests/data/" << c.name << ".json forges";
    // Inspect's messages name a file as it was given, so the bare name keeps the expected output
    // free of the directory the sources are in.
    write_file(frames, committed);
    const struct {
        const char* flag;
        const char* suffix;
    } outputs[] = {{"--no-progress", ".txt"}, {"--json", ".jsonl"}};
    // One round for the table and one for the JSON lines. Standard error must stay empty in both,
    // which is why the table is asked for with --no-progress.
    for (auto& o : outputs) {
        std::vector<std::string> args{"inspect", o.flag};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(frames);
        ToolRun r = tool(args);
        EXPECT_EQ(r.code, 0) << o.flag << r.err;
        EXPECT_EQ(r.out, read_file(kData + c.name + o.suffix)) << o.flag;
        EXPECT_EQ(r.err, "") << o.flag;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ToolGolden,
                         ::testing::Values(
                             // A plates record of count 10 that holds 9 plates (the library
                             // reports 9), then one of a single plate, in mask and in type
                             // selection; then whole plates records back to back and apart.
                             Golden{"lpr-records", {}}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so "lpr-records" becomes "lpr_records".
                             std::string n = info.param.name;
                             // The loop's cast to unsigned char is required: isalnum is undefined
                             // for negative values other than EOF, which a signed char can hold.
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- the bundled sample ----

TEST(Tool, SampleMatchesItsDescription) {
    // Holds the two committed files together: whoever edits samples/demo.json must rebuild
    // demo.frames, or this fails with the command to run.
    TempCwd dir;
    ToolRun f = tool({"forge", std::string(NEBRIX_SAMPLES) + "/demo.json", "-o", "demo.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_TRUE(bytes_of("demo.frames") == bytes_of(std::string(NEBRIX_SAMPLES) + "/demo.frames"))
        << "samples/demo.frames is not what samples/demo.json forges; rebuild it with "
           "`cmake --build build --target sample`";
}

// The pages that show the tool's output on the bundled sample, as text.
std::string page(const std::string& name) {
    // A page that cannot be opened gives an empty string, not an error, so callers have to check
    // that they found something in it.
    std::ifstream in(std::string(NEBRIX_SAMPLES) + "/../" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "$ nebrix ..." lines of a page's text blocks that start with PREFIX, each with the
// lines that follow it up to the next command or the end of the block.
std::vector<std::pair<std::string, std::string>> shown_runs(const std::string& text,
                                                            const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> runs;
    std::istringstream in(text);
    std::string line;
    // in_text says that the line lies inside a text block, in_run that it belongs to the output of
    // a command that was kept.
    bool in_text = false, in_run = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            // A fence closes an open block or opens a new one, and only "```text" opens one that
            // counts. For a block of another language in_text stays false at both of its fences,
            // so its contents are skipped.
            in_text = !in_text && line == "```text";
            in_run = false;
        } else if (in_text && line.rfind("$ ", 0) == 0) {
            // A command with another prefix also ends the run before it, so its output is not
            // added to the wrong command.
            in_run = line.rfind("$ " + prefix, 0) == 0;
            if (in_run) runs.push_back({line.substr(2), ""});
        } else if (in_run) {
            // getline drops the newline, so it is put back here, and the collected text can be
            // compared with the tool's output byte for byte.
            runs.back().second += line + "\n";
        }
    }
    return runs;
}

// Splits at white space alone, without quotes or escapes, which is enough for the plain iframes
// commands. Lines that need a real shell go through shell() instead.
std::vector<std::string> words_of(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A command line of a page, run by /bin/sh in the working directory with the built tool
// first on PATH (the pages write it as `nebrix`).
ToolRun shell(const std::string& line) {
    // The line goes into a script file, so pipes, quotes and redirections reach the shell as the
    // page shows them, without another layer of quoting.
    write_bytes(".line.sh", std::vector<uint8_t>(line.begin(), line.end()));
    const std::string tool_path = NEBRIX_TOOL;
    // Putting the tool's directory in front makes `nebrix` mean the built program even if another
    // one is installed, while the rest of PATH still finds the ordinary commands a page uses.
    const std::string path = tool_path.substr(0, tool_path.rfind('/')) + ":" + std::getenv("PATH");
    return run_program({"/usr/bin/env", "PATH=" + path, "/bin/sh", ".line.sh"});
}

// A final newline adds no empty line at the end, while blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A command a page shows, with the lines shown under it; elided when a "..." line stands
// for lines left out (a line that ends in "..." is shown cut short).
struct ShownRun {
    std::string command;
    std::vector<std::string> lines;
    // When set, the lines kept must still be written, but the run may write others as well.
    bool elided = false;
};

// The runs of a page's text blocks, block by block, leaving out the blocks of `nebrix link`
// (they need a peer and a port).
std::vector<ShownRun> page_runs(const std::string& text) {
    // Runs are gathered in `block` and move to `all` only when the closing fence is reached. A
    // link command anywhere in a block can thus drop the runs before it too.
    std::vector<ShownRun> all, block;
    bool in_text = false, skip = false;
    for (const std::string& line : lines_of(text)) {
        if (line.rfind("```", 0) == 0) {
            // Must come before in_text is changed, because it asks whether the fence just read
            // closes a text block.
            if (in_text && !skip) all.insert(all.end(), block.begin(), block.end());
            in_text = !in_text && line == "```text";
            block.clear();
            skip = false;
        } else if (in_text && line.rfind("$ ", 0) == 0) {
            // A new run starts with no lines; the text that follows goes to the last run of the
            // block. Lines before the first command of a block belong to no run and are dropped.
            block.push_back({line.substr(2), {}});
            if (line.rfind("$ nebrix link", 0) == 0) skip = true;
        } else if (in_text && !block.empty()) {
            // The "..." may be indented. A blank line has no such position and is kept as a line
            // of the output.
            const std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && line.compare(first, 3, "...") == 0)
                block.back().elided = true;
            else
                block.back().lines.push_back(line);
        }
    }
    return all;
}

// The runs that README.md and docs/tool.md show, from the root of the sources (a copy of
// samples/): every line shown is a line the run writes, and where nothing is left out the
// run writes nothing else. The pages make the files they read themselves (bad.frames,
// cut.frames, testsrc.frames, ...), so a page whose recipe no longer works fails here too.
TEST(Tool, PagesShowWhatTheToolWrites) {
    // Found out by asking the tool, as snapshot can be left out of a build. Its commands on the
    // pages are then passed over, and the others still run.
    bool snapshot = false;
    {
        // In its own scope, so that this directory is left again before the loop makes one for
        // each page.
        TempCwd dir;
        snapshot = tool({"snapshot", "--help"}).err.find("built without") == std::string::npos;
    }
    for (const char* name : {"README.md", "docs/tool.md"}) {
        TempCwd dir;
        // Each page gets a fresh directory with its own samples/, so one page cannot lean on files
        // that another has made.
        ASSERT_EQ(::mkdir("samples", 0755), 0);
        for (const char* f : {"demo.frames", "demo.index", "demo.json", "demo-index.json",
                              "testsrc.h264", "testsrc.h265", "testsrc.json"})
            write_bytes(std::string("samples/") + f, bytes_of(std::string(NEBRIX_SAMPLES) + "/" + f));
        const auto runs = page_runs(page(name));
        EXPECT_FALSE(runs.empty()) << name << " shows no runs";
        // Runs go in page order in one directory, since later commands read files that earlier
        // ones wrote.
        for (const ShownRun& shown : runs) {
            if (!snapshot && shown.command.rfind("nebrix snapshot", 0) == 0) continue;
            ToolRun r = shell(shown.command);
            // The page shows both streams mixed, but here they are captured apart and the order
            // between them is lost. Lines are therefore looked up one by one, without regard to
            // their position.
            std::vector<std::string> wrote = lines_of(r.out);
            for (const std::string& l : lines_of(r.err)) wrote.push_back(l);
            for (const std::string& l : shown.lines) {
                // A line that ends in "..." stands for the line it begins.
                const bool cut = l.size() > 3 && l.compare(l.size() - 3, 3, "...") == 0;
                const std::string head = cut ? l.substr(0, l.size() - 3) : l;
                EXPECT_NE(std::find_if(wrote.begin(), wrote.end(),
                                       [&](const std::string& w) {
                                           return cut ? w.rfind(head, 0) == 0 : w == l;
                                       }),
                          wrote.end())
                    << name << ": `" << shown.command << "` does not write\n" << l << "\nbut\n"
                    << r.out << r.err;
            }
            // With nothing left out, the check also goes the other way, and here by full equality.
            // A line shown cut short does not equal the line written, so a run that has one also
            // needs a "..." line of its own.
            if (shown.elided) continue;
            for (const std::string& l : wrote) {
                EXPECT_NE(std::find(shown.lines.begin(), shown.lines.end(), l), shown.lines.end())
                    << name << ": `" << shown.command << "` also writes\n" << l;
            }
        }
    }
}

// Uses the sample three ways: its JSON summary must count each kind at least once, its table must
// hold certain lines, and the pages must show some of those same lines. Changing the sample or the
// table's layout therefore means changing the pages too.
TEST(Tool, SampleDecodesEveryKindAsTheToolPageShows) {
    TempCwd dir;
    const std::string sample = std::string(NEBRIX_SAMPLES) + "/demo.frames";
    ToolRun j = tool({"inspect", "--json", "--encode", "auto", "--key", "nebrix-demo", sample});
    ASSERT_EQ(j.code, 0) << j.err;
    Json summary = of_type(json_lines(j.out), "summary").at(0);
    // A kind missing from the summary reads as 0 through value() and so fails the check with its
    // name.
    for (const char* k : {"time", "regions", "scaled_regions", "user", "vital_signs", "demographics",
                          "plates", "osd", "ldc", "zf_mark", "vca_src_video", "vca_timestamp",
                          "vca_target", "ptz", "law_case", "watermark_video", "watermark_user", "raw"})
        EXPECT_GT(summary["records"].value(k, 0), 0) << k;
    expect_subset(summary, {{"invalid_headers", 0}, {"encrypted", 1}, {"decrypted", 1},
                            {"fragments_stored", 2}, {"fragments_completed", 1}},
                  "summary");

    ToolRun t = tool({"inspect", "--encode", "auto", "--key", "nebrix-demo", sample});
    ASSERT_EQ(t.code, 0) << t.err;
    for (const char* text : {"old time             2024-05-01T12:00:00Z",
                             "old plates           \"NB-1234\", \"XY-987\"",
                             "old regions          (10,20)-(110,90) (200,40)-(260,120)",
                             "old osd              kind 7 \"Gate 3 / north\"",
                             "new scaled_regions   (0,0)-(176,144) (44,36)-(88,72)",
                             "old raw              0xFEEE deadbeef", "decrypted  h264 mask",
                             "fragment completed", "summary: 7 frames"})
        EXPECT_NE(t.out.find(text), std::string::npos) << text << "\n" << t.out;

    // docs/tool.md shows those lines, and README.md the last two lines whole.
    const std::string tool_page = page("docs/tool.md");
    for (const char* text : {"old time             2024-05-01T12:00:00Z",
                             "old plates           \"NB-1234\", \"XY-987\"",
                             "new scaled_regions   (0,0)-(176,144) (44,36)-(88,72)",
                             "decrypted  h264 mask", "fragment completed"})
        EXPECT_NE(tool_page.find(text), std::string::npos) << "docs/tool.md lacks: " << text;
    // Takes everything from "summary: " to the end of the table. README.md must hold this text
    // unbroken, newlines included, so its numbers have to follow the sample.
    const std::size_t tail = t.out.find("summary: ");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_NE(page("README.md").find(t.out.substr(tail)), std::string::npos)
        << "README.md does not show the tool's last two lines:\n" << t.out.substr(tail);
}

// The counterpart of SampleMatchesItsDescription for the index: demo.index must be rebuilt
// whenever demo-index.json changes.
TEST(Tool, SampleIndexMatchesItsDescription) {
    TempCwd dir;
    ToolRun f = tool({"forge", "--index", std::string(NEBRIX_SAMPLES) + "/demo-index.json", "-o",
                      "demo.index"});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_TRUE(bytes_of("demo.index") == bytes_of(std::string(NEBRIX_SAMPLES) + "/demo.index"))
        << "samples/demo.index is not what samples/demo-index.json forges; rebuild it with "
           "`cmake --build build --target sample`";
}

// Every `nebrix iframes` run docs/tool.md shows gives the output shown, from the root of
// the sources (the page names samples/demo.index as the run does).
TEST(Tool, SampleIndexAnswersAsTheToolPageShows) {
    TempCwd dir;
    ASSERT_EQ(::mkdir("samples", 0755), 0);
    write_bytes("samples/demo.index", bytes_of(std::string(NEBRIX_SAMPLES) + "/demo.index"));
    const auto runs = shown_runs(page("docs/tool.md"), "nebrix iframes samples/demo.index");
    // Without a minimum, a page whose commands were reworded would give an empty list, and the
    // loop below would pass without running anything.
    EXPECT_GE(runs.size(), 4u) << "docs/tool.md no longer shows the iframes runs";
    for (const auto& [command, out] : runs) {
        std::vector<std::string> args = words_of(command);
        // Drops the word `nebrix` itself, as tool() takes only the arguments after the program's
        // name.
        args.erase(args.begin());
        ToolRun r = tool(args);
        EXPECT_EQ(r.code, 0) << command << "\n" << r.err;
        EXPECT_EQ(r.out, out) << command;
        EXPECT_EQ(r.err, "") << command;
    }
}

// Fixes the exact wording of the answers, apart from what the page shows. The sign counts of the
// third item read "1,3" for mask 0b101, and the fifth is the second break because its order 9 does
// not rise above the 9 before it.
TEST(Tool, SampleIndexAnswers) {
    TempCwd dir;
    const std::string sample = std::string(NEBRIX_SAMPLES) + "/demo.index";
    // The JSON case is compared as text, so the order of the members and the lack of spaces are
    // part of what is tested. The path appears in it just as it was given on the command line.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "5 items\n"},
        {{"--sign", "3"}, "3 items carry sign 3\n"},
        {{"--sign", "3", "--nth", "2"},
         "item 2 of 3 with sign 3: data 102 (0x00000066), order 3, signs 1,3, breaks 1\n"},
        {{"--nth", "4", "--json"},
         "{\"index\":\"" + sample +
             "\",\"sign\":0,\"count\":5,\"nth\":4,\"data\":103,\"order\":9,\"sign_mask\":4,\"breaks\":1}\n"},
        {{"--nth", "5"}, "item 5 of 5: data 104 (0x00000068), order 9, signs 2, breaks 2\n"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"iframes", sample};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = tool(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace nbx::test

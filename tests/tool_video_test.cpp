// The nebrix tool on real video: forge --video cuts the sample streams into access units,
// extract gives the stream back, snapshot draws on a decoded picture. libavcodec is the
// judge: pictures are compared by the MD5 of their decoded planes, and the stream is split
// into packets by libavcodec's own parser.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cairo.h>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/md5.h>
#include <libswscale/swscale.h>
}

#include "support/test_support.h"
#include "support/tool_support.h"

namespace nbx::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- running the tool ----

std::vector<Json> frame_lines(const std::string& text) {
    std::vector<Json> out;
    for (auto& j : json_lines(text))
        if (j.value("type", "") == "frame") out.push_back(j);
    return out;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The frames of a frame file, read by their headers' lengths.
struct Frame {
    std::size_t offset;
    int32_t no;
    uint16_t flags;
    Bytes payload;
};

std::vector<Frame> frames_of(const Bytes& file) {
    std::vector<Frame> out;
    for (std::size_t at = 0; at + 32 <= file.size();) {
        const uint8_t* h = file.data() + at;
        const uint32_t len = le32(h + 4), payload = le32(h + 20);
        if (len < 32 || at + len > file.size() || payload > len - 32) {
            ADD_FAILURE() << "a frame file the tool wrote is broken at offset " << at;
            break;
        }
        out.push_back({at, static_cast<int32_t>(le32(h + 12)), static_cast<uint16_t>(h[30] | h[31] << 8),
                       Bytes(h + 32, h + 32 + payload)});
        at += len;
    }
    return out;
}

// ---- the judge ----

struct Codec {
    std::string name;    // as the tool says it
    std::string sample;  // in samples/
    AVCodecID id;
};
const Codec kH264{"h264", NEBRIX_SAMPLES "/testsrc.h264", AV_CODEC_ID_H264};
const Codec kH265{"h265", NEBRIX_SAMPLES "/testsrc.h265", AV_CODEC_ID_HEVC};
constexpr int kPictures = 12;  // in each sample
constexpr int kWidth = 176, kHeight = 144;

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

struct Picture {
    int64_t pts;
    std::string md5;  // of the planes' visible bytes, row by row
    int width, height;
};

struct DecoderDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

std::string md5_of(const AVFrame* f) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    Bytes buf(static_cast<std::size_t>(size));
    av_image_copy_to_buffer(buf.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
    uint8_t sum[16];
    av_md5_sum(sum, buf.data(), size);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : sum) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Decodes packets in order, packet i with pts i; `each` sees every picture that comes out.
// With `show_all`, pictures before a recovery point completes come out too, marked corrupt.
std::vector<Picture> decode(AVCodecID id, const std::vector<Bytes>& packets,
                            const std::function<void(const AVFrame*)>& each = {}, bool show_all = false) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* dec = avcodec_find_decoder(id);
    std::unique_ptr<AVCodecContext, DecoderDeleter> ctx(avcodec_alloc_context3(dec));
    ctx->thread_count = 1;
    if (show_all) ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    EXPECT_EQ(avcodec_open2(ctx.get(), dec, nullptr), 0);
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::vector<Picture> out;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            out.push_back({frame->pts, md5_of(frame.get()), frame->width, frame->height});
            if (each) each(frame.get());
            av_frame_unref(frame.get());
        }
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].empty()) continue;
        av_new_packet(pkt.get(), static_cast<int>(packets[i].size()));
        std::memcpy(pkt->data, packets[i].data(), packets[i].size());
        pkt->pts = static_cast<int64_t>(i);
        while (avcodec_send_packet(ctx.get(), pkt.get()) == AVERROR(EAGAIN)) drain();
        av_packet_unref(pkt.get());
        drain();
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return out;
}

// A byte stream split into packets by libavcodec's parser.
std::vector<Bytes> parse(AVCodecID id, const Bytes& stream) {
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
    const AVCodec* dec = avcodec_find_decoder(id);
    std::unique_ptr<AVCodecContext, DecoderDeleter> ctx(avcodec_alloc_context3(dec));
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (;;) {
        uint8_t* data = nullptr;
        int size = 0;
        const bool flushing = at >= stream.size();
        int used = av_parser_parse2(parser.get(), ctx.get(), &data, &size,
                                    flushing ? nullptr : stream.data() + at,
                                    flushing ? 0 : static_cast<int>(stream.size() - at),
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        at += static_cast<std::size_t>(used);
        if (size > 0) out.emplace_back(data, data + size);
        if (flushing && size == 0) break;
    }
    return out;
}

// The MD5s of the pictures of a byte stream, in output order.
std::vector<std::string> picture_md5s(AVCodecID id, const Bytes& stream) {
    std::vector<std::string> out;
    for (auto& p : decode(id, parse(id, stream))) out.push_back(p.md5);
    return out;
}

// The pictures of a frame file decoded frame by frame, each payload one packet: the MD5
// of the picture that came out of each frame, by frame index.
std::map<int64_t, std::string> md5_by_frame(AVCodecID id, const std::vector<Frame>& frames) {
    std::vector<Bytes> packets;
    for (auto& f : frames) packets.push_back(f.payload);
    std::map<int64_t, std::string> out;
    for (auto& p : decode(id, packets)) {
        EXPECT_FALSE(out.count(p.pts)) << "two pictures came out of frame index " << p.pts;
        out[p.pts] = p.md5;
    }
    return out;
}

// ---- fixtures ----

const Codec kCodecs[] = {kH264, kH265};

class ToolVideoSample : public ::testing::TestWithParam<Codec> {};

std::string codec_test_name(const ::testing::TestParamInfo<Codec>& info) { return info.param.name; }

// One frame per access unit: each frame's payload decodes to exactly one picture, and the
// pictures, frame by frame, are those of the whole stream.
TEST_P(ToolVideoSample, EveryFrameHoldsOnePicture) {
    const Codec& c = GetParam();
    TempCwd dir;
    ToolRun f = tool({"forge", "--video", c.sample, "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.err.find("f.frames: 12 frames, one per " + c.name + " access unit"), std::string::npos)
        << f.err;
    std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
    ASSERT_EQ(frames.size(), std::size_t{kPictures});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].no, static_cast<int32_t>(i + 1));
        EXPECT_EQ(frames[i].flags, 0);
    }
    std::map<int64_t, std::string> by_frame = md5_by_frame(c.id, frames);
    ASSERT_EQ(by_frame.size(), std::size_t{kPictures});
    EXPECT_EQ(by_frame.begin()->first, 0);
    EXPECT_EQ(by_frame.rbegin()->first, kPictures - 1);

    // The same pictures as the stream gives when libavcodec splits it.
    std::vector<std::string> whole = picture_md5s(c.id, bytes_of(c.sample));
    ASSERT_EQ(whole.size(), std::size_t{kPictures});
    std::vector<std::string> sorted_whole = whole, sorted_frames;
    for (auto& [i, m] : by_frame) sorted_frames.push_back(m);
    std::sort(sorted_whole.begin(), sorted_whole.end());
    std::sort(sorted_frames.begin(), sorted_frames.end());
    EXPECT_EQ(sorted_frames, sorted_whole);
}

INSTANTIATE_TEST_SUITE_P(Samples, ToolVideoSample, ::testing::ValuesIn(kCodecs), codec_test_name);

// ---- round trips: forge --video, then extract and inspect ----

const char* kEveryFrameRecords = R"({"frames": [{"every": 1, "containers": [
  {"type": "old", "records": [
    {"kind": "time", "value": "2024-05-01T12:00:00Z"},
    {"kind": "regions", "regions": [[20, 30, 100, 90]]},
    {"kind": "plates", "plates": ["NB-1234"]}]},
  {"type": "new", "records": [
    {"kind": "scaled_regions", "regions": [[5000, 1000, 9000, 9000]]},
    {"kind": "vca_target", "hex": "0102"}]}]}]})";
const char* kEveryFrameExpected = R"([
  {"kind": "time", "container": "old", "value": "2024-05-01T12:00:00Z"},
  {"kind": "regions", "container": "old", "regions": [[20, 30, 100, 90]]},
  {"kind": "plates", "container": "old", "plates": ["NB-1234"]},
  {"kind": "scaled_regions", "container": "new", "regions": [[88, 14, 158, 129]]},
  {"kind": "vca_target", "container": "new", "hex": "0102"}])";

// The fragments of frame 5's block take frames 5 to 7; every other frame has its time.
const char* kSplit = R"({"frames": [
  {"every": 1, "containers": [{"type": "old", "records": [{"kind": "time", "value": 1000}]}]},
  {"frame_no": 5, "containers": [{"type": "old", "split": [20, 20], "records": [
    {"kind": "osd", "osd_kind": 7, "text": "this block travels in three frames"}]}]}]})";

struct RoundTrip {
    std::string name;
    std::string description;         // "" for none
    std::vector<std::string> keys;   // --key for extract and inspect
    std::function<Json(int no)> expected;  // what inspect --json shows of frame `no`
};

std::vector<RoundTrip> round_trips() {
    return {
        {"Plain", "", {},
         [](int) { return Json{{"encryption", "clear"}, {"selection", "none"}, {"records", Json::array()}}; }},
        {"UserDataOnEveryFrame", kEveryFrameRecords, {},
         [](int) {
             return Json{{"encryption", "clear"}, {"selection", "mask"},
                         {"records", Json::parse(kEveryFrameExpected)}};
         }},
        {"EveryThirdFrameEncrypted", R"({"key": "k3", "frames": [{"every": 3, "encrypt": true}]})",
         {"--key", "k3"},
         [](int no) {
             bool enc = no % 3 == 1;
             return Json{{"encryption", enc ? "decrypted" : "clear"}, {"flags", enc ? 2 : 0},
                         {"records", Json::array()}};
         }},
        {"SplitOldContainer", kSplit, {},
         [](int no) {
             if (no == 5 || no == 6) return Json{{"fragment", "stored"}, {"records", Json::array()}};
             if (no == 7)
                 return Json{{"fragment", "completed"},
                             {"records", Json::parse(R"([{"kind": "osd", "osd_kind": 7,
                               "text": "this block travels in three frames"}])")}};
             return Json{{"records", Json::parse(R"([{"kind": "time", "value": "1970-01-01T00:16:40Z"}])")}};
         }},
    };
}

struct RoundTripCase {
    Codec codec;
    RoundTrip trip;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.codec.name << "/" << c.trip.name; }

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> out;
    for (const Codec& c : kCodecs)
        for (RoundTrip& t : round_trips()) out.push_back({c, t});
    return out;
}

class ToolVideoRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ToolVideoRoundTrip, ExtractGivesThePicturesBackAndInspectTheRecords) {
    const Codec& c = GetParam().codec;
    const RoundTrip& t = GetParam().trip;
    TempCwd dir;
    std::vector<std::string> args{"forge"};
    if (!t.description.empty()) {
        write_file("d.json", t.description);
        args.push_back("d.json");
    }
    args.insert(args.end(), {"--video", c.sample, "-o", "f.frames"});
    ToolRun f = tool(args);
    ASSERT_EQ(f.code, 0) << f.err;

    std::vector<std::string> ex{"extract"};
    ex.insert(ex.end(), t.keys.begin(), t.keys.end());
    ex.insert(ex.end(), {"f.frames", "-o", "out." + c.name});
    ToolRun x = tool(ex);
    ASSERT_EQ(x.code, 0) << x.err;
    EXPECT_NE(x.err.find("out." + c.name + ": 12 frames"), std::string::npos) << x.err;

    // Picture for picture what the input decodes to; byte for byte the input, too.
    const Bytes input = bytes_of(c.sample), output = bytes_of("out." + c.name);
    std::vector<std::string> want = picture_md5s(c.id, input);
    ASSERT_EQ(want.size(), std::size_t{kPictures});
    EXPECT_EQ(picture_md5s(c.id, output), want);
    EXPECT_TRUE(output == input) << "extract gave " << output.size() << " bytes for " << input.size();

    // --keep-user-data: the payloads as they are.
    std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
    ASSERT_EQ(frames.size(), std::size_t{kPictures});
    ex.insert(ex.begin() + 1, "--keep-user-data");
    ASSERT_EQ(tool(ex).code, 0);
    Bytes payloads;  // as stored: only frames in the clear compare
    for (const Frame& fr : frames) payloads.insert(payloads.end(), fr.payload.begin(), fr.payload.end());
    if (t.keys.empty()) {
        EXPECT_TRUE(bytes_of("out." + c.name) == payloads);
    }

    std::vector<std::string> in{"inspect", "--json", "--encode", "auto"};
    in.insert(in.end(), t.keys.begin(), t.keys.end());
    in.push_back("f.frames");
    ToolRun r = tool(in);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<Json> lines = frame_lines(r.out);
    ASSERT_EQ(lines.size(), std::size_t{kPictures}) << r.out;
    for (int no = 1; no <= kPictures; ++no) {
        EXPECT_EQ(lines[no - 1]["frame_no"], no);
        expect_subset(lines[no - 1], t.expected(no), t.name + ".frame" + std::to_string(no));
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ToolVideoRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return info.param.codec.name + "_" + info.param.trip.name; });

// ---- damaged frames ----

// Frame 4 with a broken header, frame 8 encrypted with another key: both are the last unit
// before an IDR in decoding order, so no other picture leans on them.
TEST_P(ToolVideoSample, ExtractLeavesOutDamagedFramesAndTheRestDecodes) {
    const Codec& c = GetParam();
    TempCwd dir;
    write_file("d.json", R"({"key": "k3", "frames": [{"every": 3, "encrypt": true},
                             {"frame_no": 8, "encrypt": true, "key": "other"}]})");
    ASSERT_EQ(tool({"forge", "d.json", "--video", c.sample, "-o", "f.frames"}).code, 0);
    ASSERT_EQ(tool({"forge", "--video", c.sample, "-o", "plain.frames"}).code, 0);
    Bytes file = bytes_of("f.frames");
    std::vector<Frame> frames = frames_of(file);
    ASSERT_EQ(frames.size(), std::size_t{kPictures});
    const std::size_t broken = frames[3].offset, wrong = frames[7].offset;
    file[broken + 4] ^= 0x01;  // uiFrameLen no longer adds up
    write_bytes("bad.frames", file);

    ToolRun x = tool({"extract", "--key", "k3", "bad.frames", "-o", "out." + c.name});
    EXPECT_EQ(x.code, 1) << x.err;
    EXPECT_NE(x.err.find("bad.frames: offset " + std::to_string(broken) + ": invalid frame header"),
              std::string::npos)
        << x.err;
    EXPECT_NE(x.err.find("bad.frames: frame 8 at offset " + std::to_string(wrong) + ": wrong key; left out"),
              std::string::npos)
        << x.err;
    EXPECT_NE(x.err.find("bad.frames: 1 frame: wrong key\n"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("10 frames"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("2 left out"), std::string::npos) << x.err;

    // The other units, whole and in order.
    std::vector<Frame> plain = frames_of(bytes_of("plain.frames"));
    Bytes want;
    for (std::size_t i = 0; i < plain.size(); ++i)
        if (i != 3 && i != 7) want.insert(want.end(), plain[i].payload.begin(), plain[i].payload.end());
    const Bytes output = bytes_of("out." + c.name);
    EXPECT_TRUE(output == want) << output.size() << " bytes, " << want.size() << " expected";

    // They decode to the stream's pictures without those two.
    std::map<int64_t, std::string> by_frame = md5_by_frame(c.id, plain);
    std::vector<std::string> all = picture_md5s(c.id, bytes_of(c.sample)), expected;
    for (const std::string& m : all)
        if (m != by_frame[3] && m != by_frame[7]) expected.push_back(m);
    ASSERT_EQ(expected.size(), std::size_t{kPictures - 2});
    EXPECT_EQ(picture_md5s(c.id, output), expected);

    // Without the key the encrypted ones are left out too, each named.
    ToolRun none = tool({"extract", "f.frames", "-o", "none." + c.name});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("frame 1 at offset " + std::to_string(frames[0].offset) +
                            ": encrypted; give --key to decrypt; left out"),
              std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("7 frames"), std::string::npos) << none.err;
}

// ---- snapshot ----

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

Surface read_png(const std::string& path) {
    Surface s(cairo_image_surface_create_from_png(path.c_str()));
    EXPECT_EQ(cairo_surface_status(s.get()), CAIRO_STATUS_SUCCESS) << path;
    return s;
}

uint32_t pixel(cairo_surface_t* s, int x, int y) {
    const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    return v & 0xFFFFFF;
}

// A decoded picture as 32-bit RGB, converted with the settings the tool states (bilinear,
// accurate rounding, full chroma interpolation).
std::vector<uint32_t> rgb_of(const AVFrame* f) {
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                     f->width, f->height, AV_PIX_FMT_0RGB32,
                                     SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                     nullptr, nullptr, nullptr);
    std::vector<uint32_t> rgb(static_cast<std::size_t>(f->width) * f->height, 0);
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(rgb.data()), nullptr, nullptr, nullptr};
    int stride[4] = {f->width * 4, 0, 0, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
    sws_freeContext(sws);
    return rgb;
}

// The picture that comes out of frame index `target`, in RGB.
std::vector<uint32_t> decoder_rgb(AVCodecID id, const std::vector<Frame>& frames, int64_t target,
                                  bool show_all = false) {
    std::vector<Bytes> packets;
    for (auto& f : frames) packets.push_back(f.payload);
    std::vector<uint32_t> rgb;
    decode(id, packets, [&](const AVFrame* f) {
        if (f->pts == target) rgb = rgb_of(f);
    }, show_all);
    return rgb;
}

// Pixels of the PNG that differ from the decoder's picture.
int differences(cairo_surface_t* png, const std::vector<uint32_t>& rgb) {
    const int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    if (rgb.size() != static_cast<std::size_t>(w) * h) return w * h;
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            n += pixel(png, x, y) != (rgb[static_cast<std::size_t>(y) * w + x] & 0xFFFFFF);
    return n;
}

// Frame 2 carries a region (as sent: picture pixels) and a scaled region (176 x 144 grid);
// frame 3 nothing; frame 6 is encrypted.
const char* kSnapshotFrames = R"({"key": "k6", "frames": [
  {"frame_no": 2, "containers": [
    {"type": "old", "records": [
      {"kind": "time", "value": "2024-05-01T12:00:00Z"},
      {"kind": "regions", "regions": [[20, 30, 100, 90]]},
      {"kind": "plates", "plates": ["NB-1234", "XY-987"]}]},
    {"type": "new", "records": [{"kind": "scaled_regions", "regions": [[6000, 2000, 9000, 8000]]}]}]},
  {"frame_no": 6, "encrypt": true}]})";

TEST_P(ToolVideoSample, SnapshotDrawsTheFramesBoxesOnItsPicture) {
    const Codec& c = GetParam();
    TempCwd dir;
    write_file("d.json", kSnapshotFrames);
    ASSERT_EQ(tool({"forge", "d.json", "--video", c.sample, "-o", "f.frames"}).code, 0);
    ASSERT_EQ(tool({"forge", "--video", c.sample, "-o", "plain.frames"}).code, 0);
    const std::vector<Frame> plain = frames_of(bytes_of("plain.frames"));

    ToolRun s = tool({"snapshot", "f.frames", "--frame", "2", "-o", "two.png"});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.err.find("two.png: frame 2, 176x144 " + c.name + " picture, 2 boxes, 2 plates, "
                         "2024-05-01T12:00:00Z"),
              std::string::npos)
        << s.err;
    Surface png = read_png("two.png");
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), kWidth);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), kHeight);
    // Edges of the region (red) and of the scaled region (green): x 6000 * 176 / 10000 = 105,
    // y 2000 * 144 / 10000 = 28 to 8000 * 144 / 10000 = 115.
    for (auto [x, y] : {std::pair{20, 60}, {100, 60}, {60, 90}})
        EXPECT_EQ(pixel(png.get(), x, y), 0xFF0000u) << x << "," << y;
    for (auto [x, y] : {std::pair{105, 70}, {158, 70}, {130, 115}})
        EXPECT_EQ(pixel(png.get(), x, y), 0x00FF00u) << x << "," << y;
    // Inside the boxes, away from edges and labels, the picture is untouched.
    std::vector<uint32_t> two = decoder_rgb(c.id, plain, 1);
    ASSERT_EQ(two.size(), std::size_t{kWidth * kHeight});
    for (auto [x, y] : {std::pair{60, 60}, {130, 70}})
        EXPECT_EQ(pixel(png.get(), x, y), two[static_cast<std::size_t>(y) * kWidth + x] & 0xFFFFFF);
    // Something was drawn beyond the two boxes' edges: labels and the time.
    EXPECT_GT(differences(png.get(), two), 0);

    // Frames without records give the decoder's picture itself: frame 3, the first picture
    // (no --frame), and the encrypted frame 6 once the key is given.
    struct Plain {
        std::vector<std::string> args;
        int64_t index;
    };
    for (const Plain& p : {Plain{{"--frame", "3"}, 2}, Plain{{}, 0}, Plain{{"--frame", "6", "--key", "k6"}, 5}}) {
        std::vector<std::string> args{"snapshot", "f.frames", "-o", "p.png"};
        args.insert(args.end(), p.args.begin(), p.args.end());
        ToolRun r = tool(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("0 boxes, 0 plates"), std::string::npos) << r.err;
        Surface q = read_png("p.png");
        std::vector<uint32_t> want = decoder_rgb(c.id, plain, p.index);
        ASSERT_EQ(want.size(), std::size_t{kWidth * kHeight});
        EXPECT_EQ(differences(q.get(), want), 0) << "frame index " << p.index;
    }

    ToolRun locked = tool({"snapshot", "f.frames", "--frame", "6", "-o", "x.png"});
    EXPECT_EQ(locked.code, 1);
    EXPECT_NE(locked.err.find("f.frames: frame 6 at offset " + std::to_string(frames_of(bytes_of("f.frames"))[5].offset) +
                              ": encrypted; give --key to decrypt"),
              std::string::npos)
        << locked.err;
    ToolRun missing = tool({"snapshot", "f.frames", "--frame", "99", "-o", "x.png"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("f.frames: no frame 99"), std::string::npos) << missing.err;
    EXPECT_FALSE(std::ifstream("x.png").good());
}

TEST(ToolVideo, SnapshotScalesRegionsFromTheirGrid) {
    TempCwd dir;
    // On a 352 x 288 grid the region lands at half its coordinates.
    write_file("d.json", R"({"frames": [{"frame_no": 1, "containers": [{"type": "old", "records": [
        {"kind": "regions", "regions": [[40, 60, 200, 180]]}]}]}]})");
    ASSERT_EQ(tool({"forge", "d.json", "--video", kH264.sample, "-o", "f.frames"}).code, 0);
    ASSERT_EQ(tool({"snapshot", "f.frames", "--region-grid", "352x288", "-o", "g.png"}).code, 0);
    Surface png = read_png("g.png");
    EXPECT_EQ(pixel(png.get(), 20, 60), 0xFF0000u);
    EXPECT_EQ(pixel(png.get(), 100, 60), 0xFF0000u);
    ToolRun bad = tool({"snapshot", "f.frames", "--region-grid", "352", "-o", "g.png"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--region-grid: WIDTHxHEIGHT"), std::string::npos) << bad.err;
}

// ---- cutting made-up streams ----

Bytes nal(std::initializer_list<uint8_t> bytes, bool four = true) {
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.insert(b.end(), bytes);
    return b;
}

struct Cut {
    std::string name;
    std::string file;                 // its extension names the codec
    std::vector<std::vector<Bytes>> units;  // the NAL units of each expected access unit
};
void PrintTo(const Cut& c, std::ostream* os) { *os << c.name; }

// H.264: 67 SPS, 68 PPS, 06 SEI, 09 delimiter, 65 IDR slice, 41 slice, 0E prefix, 0C filler.
// A slice's first payload byte 0x88 starts with the bit of first_mb_in_slice 0, 0x40 with
// that of 1 or more. H.265: 40 01 VPS, 42 01 SPS, 44 01 PPS, 4E 01 prefix SEI, 50 01 suffix
// SEI, 26 01 IDR, 02 01 trailing slice, 48 01 end of sequence, 46 01 delimiter; a slice's
// first payload byte 0x80 has first_slice_segment_in_pic_flag set.
std::vector<Cut> cuts() {
    const Bytes sps = nal({0x67, 0x42}), pps = nal({0x68, 0xCE}), sei = nal({0x06, 0x05, 0x01, 0x80});
    const Bytes idr0 = nal({0x65, 0x88, 0x84}), idr1 = nal({0x65, 0x40, 0x84}, false);
    const Bytes p0 = nal({0x41, 0x9A, 0x02}), p1 = nal({0x41, 0x40, 0x9A}, false), aud = nal({0x09, 0xF0});
    const Bytes vps = nal({0x40, 0x01, 0x0C}), sps5 = nal({0x42, 0x01, 0x01}), pps5 = nal({0x44, 0x01, 0xC1});
    const Bytes psei = nal({0x4E, 0x01, 0x05, 0x01, 0x80}), ssei = nal({0x50, 0x01, 0x84, 0x01, 0x80});
    const Bytes i0 = nal({0x26, 0x01, 0xAF, 0x01}), i1 = nal({0x26, 0x01, 0x40, 0x01}, false);
    const Bytes t0 = nal({0x02, 0x01, 0xD0, 0x01}), t1 = nal({0x02, 0x01, 0x40, 0x02}, false);
    const Bytes eos = nal({0x48, 0x01}), aud5 = nal({0x46, 0x01, 0x50});
    return {
        {"H264SlicesOfOnePicture", "s.h264", {{sps, pps, sei, idr0, idr1}, {p0, p1}, {p0}}},
        {"H264DelimiterAndSeiOpenUnits", "s.h264", {{aud, sps, pps, idr0}, {aud, p0, p1}, {sei, p0}}},
        {"H264ParameterSetsAfterAPicture", "s.264", {{sps, pps, idr0}, {sps, pps, idr0, idr1}}},
        // A prefix NAL unit opens the unit of the first slice behind it, not of a second slice
        // (of the same IDR picture: IDR and non-IDR slices make two pictures).
        {"H264PrefixGoesWithItsSlice", "s.h264",
         {{sps, pps, idr0, nal({0x0E, 0x80}), idr1}, {nal({0x0E, 0x80}), p0}}},
        // Filler and a trailing parameter set after the last picture stay with it.
        {"H264TrailingUnitsJoinTheLastPicture", "s.avc", {{sps, pps, idr0}, {p0, nal({0x0C, 0xFF, 0x80}), sps}}},
        {"H265SegmentsAndSuffixSei", "s.h265", {{vps, sps5, pps5, psei, i0, i1, ssei}, {t0, t1, ssei}, {t0, eos}}},
        {"H265DelimiterOpensUnits", "s.hevc", {{aud5, vps, sps5, pps5, i0}, {aud5, t0}, {aud5, psei, t0, t1}}},
    };
}

class ToolVideoCut : public ::testing::TestWithParam<Cut> {};

TEST_P(ToolVideoCut, ForgeCutsWhereAnAccessUnitStarts) {
    const Cut& c = GetParam();
    TempCwd dir;
    Bytes stream;
    std::vector<Bytes> units;
    for (auto& u : c.units) {
        Bytes b;
        for (auto& n : u) b.insert(b.end(), n.begin(), n.end());
        stream.insert(stream.end(), b.begin(), b.end());
        units.push_back(b);
    }
    write_bytes(c.file, stream);
    ToolRun f = tool({"forge", "--video", c.file, "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
    ASSERT_EQ(frames.size(), units.size()) << f.err;
    for (std::size_t i = 0; i < units.size(); ++i) EXPECT_TRUE(frames[i].payload == units[i]) << "unit " << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolVideoCut, ::testing::ValuesIn(cuts()),
                         [](const auto& info) { return info.param.name; });

// Streams that cannot be cut and descriptions that do not fit the stream: a message, exit 2,
// nothing written.
TEST(ToolVideo, StreamsThatCannotBeCutAndBadDescriptions) {
    TempCwd dir;
    write_bytes("none.h264", Bytes(100, 0x47));
    write_bytes("params.h264", [] {
        Bytes b = nal({0x67, 0x42});
        Bytes p = nal({0x68, 0xCE});
        b.insert(b.end(), p.begin(), p.end());
        return b;
    }());
    write_bytes("empty.h264", {});
    write_bytes("vps.h264", nal({0x40, 0x01, 0x0C}));
    write_bytes("slices.bin", nal({0x41, 0x9A}));
    write_file("unknown.json", R"({"frames": [{"every": 1, "video": 10}]})");
    write_file("neither.json", R"({"frames": [{"encrypt": true}]})");
    write_file("range.json", R"({"frames": [{"frame_no": 13, "encrypt": true}]})");
    write_file("long.json", R"({"frames": [{"frame_no": 11, "containers": [{"type": "old", "split": [4, 4],
        "records": [{"kind": "user", "hex": "0102030405060708090a"}]}]}]})");
    write_file("clash.json", R"({"frames": [{"frame_no": 2, "containers": [{"type": "old", "split": [4],
        "records": [{"kind": "user", "hex": "0102030405060708090a"}]}]},
        {"frame_no": 3, "containers": [{"type": "old", "records": [{"kind": "user", "hex": "01"}]}]}]})");
    write_file("nokey.json", R"({"frames": [{"every": 2, "encrypt": true}]})");
    write_file("top.json", R"({"frames": [], "lead": 3})");
    write_bytes("huge.h264", [] {
        Bytes b = nal({0x67, 0x42});
        Bytes slice = nal({0x65, 0x88, 0x84});
        b.insert(b.end(), slice.begin(), slice.end());
        b.insert(b.end(), std::size_t{3} << 20, 0x5A);
        return b;
    }());
    const std::string s264 = kH264.sample;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"forge", "--video", "none.h264", "-o", "f"},
         "none.h264: no start code (00 00 01) in 100 bytes: not an H.264 or H.265 byte stream"},
        {{"forge", "--video", "empty.h264", "-o", "f"}, "empty.h264: no start code (00 00 01) in 0 bytes"},
        {{"forge", "--video", "params.h264", "-o", "f"}, "params.h264: no picture: not one h264 slice"},
        {{"forge", "--video", "vps.h264", "-o", "f"},
         "vps.h264: the stream's NAL headers are h265, not h264 as the file name says"},
        {{"forge", "--video", "slices.bin", "-o", "f"}, "slices.bin: cannot tell H.264 from H.265"},
        {{"forge", "--video", "missing.h264", "-o", "f"}, "missing.h264: cannot open"},
        {{"forge", "--video", "huge.h264", "-o", "f"},
         "huge.h264: the access unit at offset 0 takes more than 3145728 bytes, more than a frame holds"},
        {{"forge", "-o", "f"}, "DESCRIPTION is required (or --video with a stream)"},
        {{"forge", "unknown.json", "--video", s264, "-o", "f"},
         "unknown.json: frames[0] (with --video): unknown member \"video\""},
        {{"forge", "top.json", "--video", s264, "-o", "f"}, "top.json: description: unknown member \"lead\""},
        {{"forge", "neither.json", "--video", s264, "-o", "f"},
         "neither.json: frames[0]: with --video an entry names its frames by \"frame_no\" or by \"every\""},
        {{"forge", "range.json", "--video", s264, "-o", "f"},
         "range.json: frames[0]: names frame 13; the stream's 12 access units are frames 1 to 12"},
        {{"forge", "long.json", "--video", s264, "-o", "f"},
         "long.json: frames[0]: the block split in frame 11 needs 3 frames"},
        {{"forge", "clash.json", "--video", s264, "-o", "f"},
         "clash.json: frames[1]: frame 3 carries a fragment of the block split by frames[0]"},
        {{"forge", "nokey.json", "--video", s264, "-o", "f"},
         "nokey.json: frame 1 (frames[0]): an encrypted frame needs a \"key\""},
        {{"forge", "--index", "x.json", "--video", s264, "-o", "f"}, "--index excludes --video"},
        {{"extract", "missing.frames", "-o", "f"}, "missing.frames: cannot open"},
        {{"extract", "--key", "", "x", "-o", "f"}, "--key: a key is 1 to 16 bytes"},
    };
    for (auto& c : cases) {
        ToolRun r = tool(c.args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, 2) << line << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        EXPECT_FALSE(std::ifstream("f").good()) << line;
    }
}

// Bytes in front of the first start code are dropped (with a word when they are not zeros);
// an encrypted frame whose unit starts with a three-byte start code gets a zero in front, and
// one too short for the cipher an extension unit behind.
TEST(ToolVideo, LeadingBytesShortStartCodesAndShortEncryptedUnits) {
    TempCwd dir;
    Bytes stream{0xAB, 0xCD, 0xEE};
    for (const Bytes& n : {nal({0x67, 0x42}, false), nal({0x68, 0xCE}, false), nal({0x65, 0x88, 0x84}, false),
                           nal({0x41, 0x9A, 0x02}, false)})
        stream.insert(stream.end(), n.begin(), n.end());
    write_bytes("s.h264", stream);
    write_file("d.json", R"({"key": "k", "frames": [{"every": 1, "encrypt": true}]})");
    ToolRun f = tool({"forge", "d.json", "--video", "s.h264", "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.err.find("s.h264: the 3 bytes in front of the first start code are left out"), std::string::npos)
        << f.err;
    ToolRun x = tool({"extract", "--key", "k", "f.frames", "-o", "out.h264"});
    ASSERT_EQ(x.code, 0) << x.err;
    Bytes want{0};
    want.insert(want.end(), stream.begin() + 3, stream.begin() + 19);
    want.push_back(0);
    want.insert(want.end(), stream.begin() + 19, stream.end());
    EXPECT_TRUE(bytes_of("out.h264") == want);
    ToolRun in = tool({"inspect", "--json", "--key", "k", "f.frames"});
    EXPECT_EQ(in.code, 0) << in.err;
    std::vector<Json> lines = frame_lines(in.out);
    ASSERT_EQ(lines.size(), 2u);
    for (auto& l : lines) {
        EXPECT_EQ(l["encryption"], "decrypted");
        EXPECT_GE(l["frame_len"].get<int>(), 96);
        EXPECT_EQ(l["ext_count"], 1);
    }
}

TEST(ToolVideo, ExtractRefusesToOverwriteItsInput) {
    TempCwd dir;
    ASSERT_EQ(tool({"forge", "--video", kH264.sample, "-o", "f.frames"}).code, 0);
    const Bytes before = bytes_of("f.frames");
    ToolRun x = tool({"extract", "f.frames", "-o", "f.frames"});
    EXPECT_EQ(x.code, 2);
    EXPECT_NE(x.err.find("f.frames: is also an input (f.frames); nothing written"), std::string::npos) << x.err;
    EXPECT_TRUE(bytes_of("f.frames") == before);
}

// ---- streams as cameras send them ----

// Runs ffmpeg (Debian package ffmpeg, in scripts/extra-packages) quietly; true when it
// wrote its output.
bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int n = ::open("/dev/null", O_RDWR);
        ::dup2(n, 0);
        ::dup2(n, 1);
        ::execvp("ffmpeg", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where each NAL unit of a byte stream begins (its start code) and ends, and its header.
struct NalSpan {
    std::size_t begin, header, end;
};
std::vector<NalSpan> nal_spans(const Bytes& s) {
    std::vector<NalSpan> out;
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const std::size_t begin = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        if (!out.empty()) out.back().end = begin;
        out.push_back({begin, i + 3, s.size()});
        i += 2;
    }
    return out;
}

// An intra-refresh recording as a camera that never sends an IDR gives it: x264's
// intra-refresh=1, cut at its second SPS. Every picture is P slices; a recovery point SEI
// starts each refresh wave. libavcodec with show-all is the judge of which pictures are
// whole and what they are.
TEST(ToolVideo, SnapshotOfAnIntraRefreshStreamWithoutIdr) {
    TempCwd dir;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25", "-frames:v", "40",
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params",
                        "intra-refresh=1:keyint=10:repeat-headers=1:bframes=0", "-f", "h264", "ir.h264"}))
        << "ffmpeg with libx264 is needed (scripts/extra-packages)";
    const Bytes whole = bytes_of("ir.h264");
    std::vector<std::size_t> sps;
    for (const NalSpan& n : nal_spans(whole))
        if ((whole[n.header] & 0x1F) == 7) sps.push_back(n.begin);
    ASSERT_GE(sps.size(), 3u);
    const Bytes cut(whole.begin() + static_cast<std::ptrdiff_t>(sps[1]), whole.end());
    for (const NalSpan& n : nal_spans(cut)) ASSERT_NE(cut[n.header] & 0x1F, 5) << "an IDR slice";
    write_bytes("cut.h264", cut);
    ToolRun f = tool({"forge", "--video", "cut.h264", "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    const std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
    ASSERT_EQ(frames.size(), 30u);

    std::vector<Bytes> packets;
    for (auto& fr : frames) packets.push_back(fr.payload);
    std::map<int64_t, bool> whole_at;
    decode(kH264.id, packets, [&](const AVFrame* p) { whole_at[p->pts] = !(p->flags & AV_FRAME_FLAG_CORRUPT); },
           true);
    ASSERT_EQ(whole_at.size(), frames.size());
    int64_t first_whole = -1;
    for (auto [pts, w] : whole_at)
        if (w && first_whole < 0) first_whole = pts;
    ASSERT_GT(first_whole, 0) << "the first refresh wave completes after the first picture";

    // After the first complete wave every picture is the judge's, whatever recovery point
    // the tool starts at.
    for (int64_t index : {first_whole, first_whole + 1, first_whole + 11, int64_t{29}}) {
        const std::string no = std::to_string(index + 1);
        ToolRun s = tool({"snapshot", "f.frames", "--frame", no, "-o", "p.png"});
        ASSERT_EQ(s.code, 0) << no << ": " << s.err;
        EXPECT_NE(s.err.find("p.png: frame " + no + ", 176x144 h264 picture"), std::string::npos) << s.err;
        Surface png = read_png("p.png");
        EXPECT_EQ(differences(png.get(), decoder_rgb(kH264.id, frames, index, true)), 0) << "frame " << no;
    }
    // Without --frame: the first whole picture.
    ToolRun first = tool({"snapshot", "f.frames", "-o", "first.png"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_NE(first.err.find("first.png: frame " + std::to_string(first_whole + 1) + ","), std::string::npos)
        << first.err;
    // Inside the first wave there is no whole picture yet: said, exit 1, no PNG.
    ToolRun early = tool({"snapshot", "f.frames", "--frame", "2", "-o", "early.png"});
    EXPECT_EQ(early.code, 1);
    EXPECT_NE(early.err.find("f.frames: frame 2 at offset " + std::to_string(frames[1].offset) +
                             ": no whole picture yet: the intra refresh from frame 1 has not completed"),
              std::string::npos)
        << early.err;
    EXPECT_FALSE(std::ifstream("early.png").good());
}

// H.265 that refreshes without IRAP pictures and without a recovery point SEI (x265's
// intra refresh), cut at its second parameter sets: libavcodec decodes from the first
// frame without flagging a picture built on the references it never had, so the tool
// cannot tell a whole picture from a damaged one: it writes the decoder's picture and says
// it may be damaged (exit 1). From the IDR of the whole stream the same frame is plainly
// whole.
TEST(ToolVideo, H265SnapshotWithoutARandomAccessPointMayBeDamaged) {
    TempCwd dir;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x128:rate=25", "-frames:v", "120",
                        "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                        "intra-refresh=1:keyint=40:repeat-headers=1:bframes=0:log-level=error",
                        "-f", "hevc", "ir.h265"}))
        << "ffmpeg with libx265 is needed (scripts/extra-packages)";
    const Bytes whole = bytes_of("ir.h265");
    std::vector<std::size_t> vps;
    for (const NalSpan& n : nal_spans(whole)) {
        const int type = (whole[n.header] >> 1) & 0x3F;
        if (type == 32) vps.push_back(n.begin);
        ASSERT_TRUE(type != 39 || n.header + 2 >= whole.size() || whole[n.header + 2] != 6)
            << "a recovery point SEI: the stream tells where its refresh ends";
    }
    ASSERT_GE(vps.size(), 2u);
    const Bytes cut(whole.begin() + static_cast<std::ptrdiff_t>(vps[1]), whole.end());
    for (const NalSpan& n : nal_spans(cut)) {
        const int type = (cut[n.header] >> 1) & 0x3F;
        ASSERT_FALSE(type >= 16 && type <= 23) << "an IRAP picture in the cut";
    }
    write_bytes("cut.h265", cut);
    write_bytes("whole.h265", whole);
    ASSERT_EQ(tool({"forge", "--video", "cut.h265", "-o", "cut.frames"}).code, 0);
    ASSERT_EQ(tool({"forge", "--video", "whole.h265", "-o", "whole.frames"}).code, 0);
    const std::vector<Frame> frames = frames_of(bytes_of("cut.frames"));
    ASSERT_GE(frames.size(), 60u);

    for (int index : {2, 55}) {
        const std::string no = std::to_string(index + 1);
        ToolRun s = tool({"snapshot", "cut.frames", "--frame", no, "-o", "p.png"});
        EXPECT_EQ(s.code, 1) << no << ": " << s.err;
        EXPECT_NE(s.err.find("cut.frames: frame " + no + " at offset " +
                             std::to_string(frames[static_cast<std::size_t>(index)].offset) +
                             ": decoded from frame 1, which is no random access point and holds "
                             "no recovery point: its picture may be damaged"),
                  std::string::npos)
            << s.err;
        EXPECT_NE(s.err.find("p.png: frame " + no + ", 192x128 h265 picture"), std::string::npos)
            << s.err;
        Surface png = read_png("p.png");
        EXPECT_EQ(differences(png.get(), decoder_rgb(kH265.id, frames, index, true)), 0)
            << "frame " << no << ": the decoder's picture all the same";
    }
    // The frame that frame 56 of the cut is, from the whole stream's IDR: whole, exit 0.
    const std::string later = std::to_string(40 + 56);
    ToolRun s = tool({"snapshot", "whole.frames", "--frame", later, "-o", "w.png"});
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.err.find("may be damaged"), std::string::npos) << s.err;
}

// The first slice of one picture lost on the way: its other slices make a frame of their
// own, as libavcodec's parser cuts them, and decode as libavcodec decodes the parser's
// packets (the damage stays in the lost rows).
TEST(ToolVideo, PictureWhoseFirstSliceWasLostIsAFrameOfItsOwn) {
    TempCwd dir;
    const Bytes sample = bytes_of(kH264.sample);
    std::vector<NalSpan> firsts;  // slices with first_mb_in_slice 0 (first bit of ue(v) 1)
    for (const NalSpan& n : nal_spans(sample)) {
        const unsigned type = sample[n.header] & 0x1F;
        if ((type == 1 || type == 5) && (sample[n.header + 1] & 0x80)) firsts.push_back(n);
    }
    ASSERT_EQ(firsts.size(), std::size_t{kPictures});
    for (std::size_t lost : {std::size_t{1}, std::size_t{6}}) {  // a P and a B picture
        Bytes damaged(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(firsts[lost].begin));
        damaged.insert(damaged.end(), sample.begin() + static_cast<std::ptrdiff_t>(firsts[lost].end), sample.end());
        write_bytes("lost.h264", damaged);
        ToolRun f = tool({"forge", "--video", "lost.h264", "-o", "f.frames"});
        ASSERT_EQ(f.code, 0) << f.err;
        const std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
        const std::vector<Bytes> packets = parse(kH264.id, damaged);
        EXPECT_EQ(frames.size(), packets.size()) << "picture " << lost;
        EXPECT_EQ(frames.size(), std::size_t{kPictures}) << "picture " << lost;
        std::vector<std::string> by_frame;
        for (auto& [i, m] : md5_by_frame(kH264.id, frames)) by_frame.push_back(m);
        std::vector<std::string> judge;
        for (auto& p : decode(kH264.id, packets)) judge.push_back(p.md5);
        std::sort(by_frame.begin(), by_frame.end());
        std::sort(judge.begin(), judge.end());
        EXPECT_EQ(by_frame, judge) << "picture " << lost;
    }
}

// Writes H.264 syntax bit by bit: ue(v), se(v), u(n), then the RBSP trailing bits.
class BitWriter {
public:
    BitWriter& u(unsigned n, uint32_t v) {
        for (unsigned i = n; i-- > 0;) bit(v >> i & 1);
        return *this;
    }
    BitWriter& ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        unsigned len = 0;
        while ((x >> len) > 1) ++len;
        u(len, 0);
        for (unsigned i = len + 1; i-- > 0;) bit(x >> i & 1);
        return *this;
    }
    BitWriter& se(int32_t v) { return ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
    // The NAL unit with a four-byte start code (emulation prevention is not needed for the
    // values used here).
    Bytes nal(uint8_t header) {
        bit(1);
        while (bits_ % 8) bit(0);
        Bytes b{0, 0, 0, 1, header};
        b.insert(b.end(), bytes_.begin(), bytes_.end());
        return b;
    }

private:
    void bit(unsigned b) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
    }
    Bytes bytes_;
    std::size_t bits_ = 0;
};

// A slice header's fields that tell pictures apart.
struct SliceFields {
    uint8_t header = 0x41;  // nal_ref_idc and type: 0x41 P slice, 0x01 its non-reference form, 0x65 IDR
    uint32_t first_mb = 0;
    uint32_t frame_num = 0;
    uint32_t pps_id = 0;
    uint32_t idr_pic_id = 0;
    uint32_t poc_lsb = 0;
    int32_t delta_poc_bottom = 0;
};

struct SliceCase {
    std::string name;
    std::vector<SliceFields> slices;
    std::vector<std::size_t> pictures;  // slices per expected frame
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

// Baseline SPS 0 (frame_num and POC lsb in 4 bits each, POC type 0, frames only), PPS 0 and
// PPS 1 (both with bottom_field_pic_order_in_frame_present), then the slices.
Bytes slice_stream(const std::vector<SliceFields>& slices) {
    Bytes s = BitWriter{}.u(8, 66).u(8, 0).u(8, 30).ue(0).ue(0).ue(0).ue(0).ue(1).u(1, 0).ue(10).ue(8)
                  .u(1, 1).u(1, 1).u(1, 0).u(1, 0).nal(0x67);
    for (uint32_t id : {0u, 1u}) {
        Bytes p = BitWriter{}.ue(id).ue(0).u(1, 0).u(1, 1).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0)
                      .u(1, 0).u(1, 0).u(1, 0).nal(0x68);
        s.insert(s.end(), p.begin(), p.end());
    }
    for (const SliceFields& f : slices) {
        BitWriter w;
        w.ue(f.first_mb).ue(5).ue(f.pps_id).u(4, f.frame_num);
        if ((f.header & 0x1F) == 5) w.ue(f.idr_pic_id);
        w.u(4, f.poc_lsb).se(f.delta_poc_bottom).u(8, 0xA5);
        Bytes n = w.nal(f.header);
        s.insert(s.end(), n.begin(), n.end());
    }
    return s;
}

std::vector<SliceCase> slice_cases() {
    auto p = [](uint32_t first_mb, uint32_t frame_num, uint32_t poc) {
        SliceFields f;
        f.first_mb = first_mb;
        f.frame_num = frame_num;
        f.poc_lsb = poc;
        return f;
    };
    auto with = [](SliceFields f, auto change) {
        change(f);
        return f;
    };
    return {
        {"SlicesOfOnePicture", {p(0, 1, 2), p(40, 1, 2), p(80, 1, 2)}, {3}},
        // The second picture's first slice lost: what is left starts further into the picture
        // than the last slice in front of it, but another frame_num says it is new.
        {"FrameNumDiffers", {p(0, 1, 2), p(30, 1, 2), p(40, 2, 4), p(80, 2, 4)}, {2, 2}},
        {"PocLsbDiffers", {p(0, 1, 2), p(40, 1, 4)}, {1, 1}},
        {"DeltaPocBottomDiffers", {p(0, 1, 2), with(p(40, 1, 2), [](SliceFields& f) { f.delta_poc_bottom = 1; })},
         {1, 1}},
        {"PpsDiffers", {p(0, 1, 2), with(p(40, 1, 2), [](SliceFields& f) { f.pps_id = 1; })}, {1, 1}},
        {"NalRefIdcZeroOnOneSide", {p(0, 1, 2), with(p(40, 1, 2), [](SliceFields& f) { f.header = 0x01; })},
         {1, 1}},
        {"IdrPicIdDiffers",
         {with(p(0, 0, 0), [](SliceFields& f) { f.header = 0x65; }),
          with(p(40, 0, 0), [](SliceFields& f) { f.header = 0x65; f.idr_pic_id = 1; })},
         {1, 1}},
        {"IdrAndNonIdr", {with(p(0, 0, 0), [](SliceFields& f) { f.header = 0x65; }), p(40, 0, 0)}, {1, 1}},
        // Slices in order: one that does not start further in begins a new picture.
        {"FirstMbDoesNotIncrease", {p(0, 1, 2), p(40, 1, 2), p(40, 1, 2), p(80, 1, 2)}, {2, 2}},
    };
}

class ToolVideoSliceRules : public ::testing::TestWithParam<SliceCase> {};

TEST_P(ToolVideoSliceRules, ForgeStartsAFrameAtTheFirstSliceOfEachPicture) {
    const SliceCase& c = GetParam();
    TempCwd dir;
    const Bytes stream = slice_stream(c.slices);
    write_bytes("s.h264", stream);
    ToolRun f = tool({"forge", "--video", "s.h264", "-o", "f.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    std::vector<Frame> frames = frames_of(bytes_of("f.frames"));
    ASSERT_EQ(frames.size(), c.pictures.size()) << f.err;
    std::size_t slices = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::size_t in_frame = 0;
        for (const NalSpan& n : nal_spans(frames[i].payload)) in_frame += (frames[i].payload[n.header] & 0x1F) != 7 &&
                                                                         (frames[i].payload[n.header] & 0x1F) != 8;
        EXPECT_EQ(in_frame, c.pictures[i]) << "frame " << i;
        slices += in_frame;
    }
    EXPECT_EQ(slices, c.slices.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolVideoSliceRules, ::testing::ValuesIn(slice_cases()),
                         [](const auto& info) { return info.param.name; });

// Memory stays flat with the length of the stream: forge cuts it as it reads, and snapshot
// reads the file again from the one IDR instead of holding the group of pictures. The
// streams: one IDR, then P pictures of noise (lossless, about 120 KB each), 150 and 600 of
// them. The peaks are read from wait4() of the tool's process.
TEST(ToolVideo, LongGroupOfPicturesInFlatMemory) {
    TempCwd dir;
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=320x240:r=25,geq=lum='random(1)*255':cb=128:cr=128",
                        "-frames:v", "600", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                        "-qp", "0", "-x264-params", "keyint=infinite:scenecut=0", "-f", "h264", "long.h264"}))
        << "ffmpeg with libx264 is needed (scripts/extra-packages)";
    ToolRun f = tool({"forge", "--video", "long.h264", "-o", "long.frames"});
    ASSERT_EQ(f.code, 0) << f.err;
    const Bytes file = bytes_of("long.frames");
    const std::vector<Frame> frames = frames_of(file);
    ASSERT_EQ(frames.size(), 600u);
    // The first 150 frames, and the stream they hold.
    Bytes short_stream;
    for (std::size_t i = 0; i < 150; ++i) short_stream.insert(short_stream.end(), frames[i].payload.begin(), frames[i].payload.end());
    write_bytes("short.h264", short_stream);
    write_bytes("short.frames", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(frames[150].offset)));
    ToolRun fs = tool({"forge", "--video", "short.h264", "-o", "short2.frames"});
    ASSERT_EQ(fs.code, 0) << fs.err;

    ToolRun s = tool({"snapshot", "long.frames", "--frame", "600", "-o", "last.png"});
    ASSERT_EQ(s.code, 0) << s.err;
    Surface png = read_png("last.png");
    EXPECT_EQ(differences(png.get(), decoder_rgb(kH264.id, frames, 599)), 0);
    ToolRun ss = tool({"snapshot", "short.frames", "--frame", "150", "-o", "short.png"});
    ASSERT_EQ(ss.code, 0) << ss.err;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::cout << "peak memory not compared: a sanitizer's allocator holds freed memory\n";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    std::cout << "peak memory not compared: a sanitizer's allocator holds freed memory\n";
#else
    constexpr long kSlackKib = 12 * 1024;  // the stream grows by about 54 MiB
    EXPECT_LT(f.max_rss_kib, fs.max_rss_kib + kSlackKib) << "forge: " << fs.max_rss_kib << " KiB for 150 frames";
    EXPECT_LT(s.max_rss_kib, ss.max_rss_kib + kSlackKib) << "snapshot: " << ss.max_rss_kib << " KiB for 150 frames";
#endif
#else
    constexpr long kSlackKib = 12 * 1024;  // the stream grows by about 54 MiB
    EXPECT_LT(f.max_rss_kib, fs.max_rss_kib + kSlackKib) << "forge: " << fs.max_rss_kib << " KiB for 150 frames";
    EXPECT_LT(s.max_rss_kib, ss.max_rss_kib + kSlackKib) << "snapshot: " << ss.max_rss_kib << " KiB for 150 frames";
#endif
    EXPECT_GT(file.size(), std::size_t{60} << 20);
}

// The time on a picture too small for it: made smaller where it still reads, left out with
// a message where it would not; the PNG is right either way (exit 0).
TEST(ToolVideo, TimeTextOnTinyPictures) {
    TempCwd dir;
    write_file("d.json", R"({"frames": [{"every": 1, "containers": [{"type": "old", "records": [
        {"kind": "time", "value": "2024-05-01T12:00:00Z"}]}]}]})");
    for (auto [size, fits] : {std::pair{"64x64", false}, std::pair{"128x96", true}}) {
        ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=25", "-frames:v", "2",
                            "-pix_fmt", "yuv420p", "-c:v", "libx264", "-f", "h264", "tiny.h264"}));
        ASSERT_EQ(tool({"forge", "d.json", "--video", "tiny.h264", "-o", "f.frames"}).code, 0);
        ASSERT_EQ(tool({"forge", "--video", "tiny.h264", "-o", "plain.frames"}).code, 0);
        ToolRun s = tool({"snapshot", "f.frames", "-o", "t.png"});
        EXPECT_EQ(s.code, 0) << size << ": " << s.err;
        const bool said = s.err.find("t.png: the time \"2024-05-01T12:00:00Z\" does not fit a " + std::string(size) +
                                     " picture; left out") != std::string::npos;
        EXPECT_EQ(said, !fits) << size << ": " << s.err;
        Surface png = read_png("t.png");
        const int drawn = differences(png.get(), decoder_rgb(kH264.id, frames_of(bytes_of("plain.frames")), 0));
        if (fits) {
            EXPECT_GT(drawn, 0) << size;
            // The label's band ends inside the picture: the right-most column is untouched.
            const std::vector<uint32_t> want = decoder_rgb(kH264.id, frames_of(bytes_of("plain.frames")), 0);
            const int w = cairo_image_surface_get_width(png.get()), h = cairo_image_surface_get_height(png.get());
            for (int y = 0; y < h; ++y)
                EXPECT_EQ(pixel(png.get(), w - 1, y), want[static_cast<std::size_t>(y) * w + w - 1] & 0xFFFFFF) << y;
        } else {
            EXPECT_EQ(drawn, 0) << size;
        }
    }
}

// One rule for the three readers: 1 only when a frame the command needs could not be read
// or decrypted with the key given (inspect lists an encrypted frame without a key, a note;
// extract cannot write it; snapshot needs the frames from its start to the picture), 2 for
// usage and I/O. Frame 6 (a P picture of the group from IDR frame 5) is encrypted; B frames
// 7 and 8 lean on it, frame 10 is in the next group.
TEST(ToolVideo, ExitCodesOfTheReaders) {
    TempCwd dir;
    write_file("d.json", R"({"key": "k6", "frames": [{"frame_no": 6, "encrypt": true}]})");
    ASSERT_EQ(tool({"forge", "d.json", "--video", kH264.sample, "-o", "enc.frames"}).code, 0);
    ASSERT_EQ(tool({"forge", "--video", kH264.sample, "-o", "clear.frames"}).code, 0);
    Bytes damaged = bytes_of("clear.frames");
    const std::vector<Frame> frames = frames_of(damaged);
    damaged[frames[5].offset + 4] ^= 0x01;  // frame 6's length no longer adds up
    write_bytes("bad.frames", damaged);
    const std::string six = std::to_string(frames[5].offset);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string message;  // on standard error ("" for none expected)
        std::string absent;   // not on standard error
    } cases[] = {
        {{"inspect", "clear.frames"}, 0, "", "nebrix: clear.frames"},
        {{"extract", "clear.frames", "-o", "x"}, 0, "", "nebrix: clear.frames"},
        {{"snapshot", "clear.frames", "--frame", "7", "-o", "x.png"}, 0, "", "nebrix: clear.frames"},
        {{"inspect", "enc.frames"}, 0, "1 encrypted frame not decoded; give --key to decrypt", "at offset"},
        {{"extract", "enc.frames", "-o", "x"}, 1, "enc.frames: frame 6 at offset " + six + ": encrypted; give --key to decrypt; left out", ""},
        {{"snapshot", "enc.frames", "--frame", "7", "-o", "x.png"}, 1,
         "enc.frames: frame 6 at offset " + six + ": encrypted; give --key to decrypt", ""},
        {{"snapshot", "enc.frames", "--frame", "6", "-o", "x.png"}, 1, "enc.frames: frame 6 at offset " + six + ": encrypted", ""},
        {{"snapshot", "enc.frames", "--frame", "10", "-o", "x.png"}, 0, "", "frame 6"},
        {{"snapshot", "enc.frames", "--frame", "4", "-o", "x.png"}, 0, "", "frame 6"},
        {{"inspect", "--key", "wrong", "enc.frames"}, 1, "enc.frames: frame 6 at offset " + six + ": wrong key\n", ""},
        {{"extract", "--key", "wrong", "enc.frames", "-o", "x"}, 1, "enc.frames: 1 frame: wrong key\n", ""},
        {{"snapshot", "--key", "wrong", "enc.frames", "--frame", "8", "-o", "x.png"}, 1,
         "enc.frames: frame 6 at offset " + six + ": wrong key\n", ""},
        {{"snapshot", "--key", "wrong", "enc.frames", "--frame", "12", "-o", "x.png"}, 0, "", "wrong key"},
        {{"inspect", "--key", "k6", "enc.frames"}, 0, "", "nebrix: enc.frames"},
        {{"extract", "--key", "k6", "enc.frames", "-o", "x"}, 0, "", "nebrix: enc.frames"},
        {{"snapshot", "--key", "k6", "enc.frames", "--frame", "7", "-o", "x.png"}, 0, "", "nebrix: enc.frames"},
        {{"inspect", "bad.frames"}, 1, "bad.frames: offset " + six + ": invalid frame header", ""},
        {{"extract", "bad.frames", "-o", "x"}, 1, "bad.frames: offset " + six + ": invalid frame header", ""},
        {{"snapshot", "bad.frames", "--frame", "7", "-o", "x.png"}, 1, "bad.frames: offset " + six + ": invalid frame header", ""},
        {{"snapshot", "bad.frames", "--frame", "11", "-o", "x.png"}, 0, "", "invalid"},
        {{"inspect", "missing.frames"}, 2, "missing.frames: cannot open", ""},
        {{"extract", "missing.frames", "-o", "x"}, 2, "missing.frames: cannot open", ""},
        {{"snapshot", "missing.frames", "-o", "x.png"}, 2, "missing.frames: cannot open", ""},
        {{"snapshot", "clear.frames", "--frame", "99", "-o", "x.png"}, 1, "clear.frames: no frame 99", ""},
    };
    for (auto& c : cases) {
        ToolRun r = tool(c.args);
        std::string line;
        for (auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << line << "\n" << r.err;
        }
    }
    // The library's own report of the wrong key only behind --library-log.
    EXPECT_EQ(tool({"inspect", "--key", "wrong", "enc.frames"}).err.find("video_AES_CTR fail!"), std::string::npos);
    EXPECT_NE(tool({"inspect", "--key", "wrong", "enc.frames", "--library-log"}).err.find("video_AES_CTR fail!"),
              std::string::npos);
}

// What cannot be read again (a pipe) gives what a file gives: forge --video spools the
// stream, snapshot the frames, to read them again.
TEST(ToolVideo, PipesGiveWhatFilesGive) {
    TempCwd dir;
    auto through_fifo = [](const std::string& source, const std::function<ToolRun()>& run) {
        ::unlink("s.fifo");
        EXPECT_EQ(::mkfifo("s.fifo", 0600), 0);
        pid_t writer = ::fork();
        if (writer == 0) {
            const std::string bytes = read_file(source);
            int fd = ::open("s.fifo", O_WRONLY);
            for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
                ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ToolRun r = run();
        int status = 0;
        ::waitpid(writer, &status, 0);
        return r;
    };
    write_file("d.json", R"({"key": "k", "frames": [{"every": 2, "encrypt": true}]})");
    ASSERT_EQ(tool({"forge", "d.json", "--video", kH264.sample, "-o", "file.frames"}).code, 0);
    ASSERT_EQ(tool({"forge", "--video", kH264.sample, "-o", "plain.frames"}).code, 0);
    ToolRun f = through_fifo(kH264.sample, [] { return tool({"forge", "d.json", "--video", "s.fifo", "-o", "pipe.frames"}); });
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_TRUE(bytes_of("pipe.frames") == bytes_of("file.frames"));

    for (const char* frame : {"4", "8", "12"}) {
        ToolRun a = tool({"snapshot", "--key", "k", "file.frames", "--frame", frame, "-o", "file.png"});
        ASSERT_EQ(a.code, 0) << a.err;
        ToolRun b = through_fifo("file.frames", [&] {
            return tool({"snapshot", "--key", "k", "-", "--frame", frame, "-o", "pipe.png"}, "s.fifo");
        });
        ASSERT_EQ(b.code, 0) << b.err;
        Surface png = read_png("pipe.png");
        EXPECT_EQ(differences(png.get(), decoder_rgb(kH264.id, frames_of(bytes_of("plain.frames")), std::stoi(frame) - 1)), 0)
            << "frame " << frame;
        EXPECT_TRUE(bytes_of("pipe.png") == bytes_of("file.png")) << "frame " << frame;
    }
}

}  // namespace
}  // namespace nbx::test

// The plugin's elements in real pipelines, on files that `nebrix forge --video` makes from
// the bundled sample streams. libavcodec (gst-libav) is the judge of pictures, `nebrix
// inspect --json` of records, `nebrix snapshot` of drawings.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cairo.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/check/gstharness.h>

#include "gst_support.h"
#include "support/test_support.h"
#include "support/tool_support.h"

namespace nbx::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Codec {
    std::string name, sample, parse, decode;
};
const Codec kH264{"h264", "testsrc.h264", "h264parse", "avdec_h264"};
const Codec kH265{"h265", "testsrc.h265", "h265parse", "avdec_h265"};

const char* kKey = "nebrix-demo";

// User data on every frame: the time, a region, a plate and a scaled region; frame 2 has
// its own.
const char* kUserData = R"({"frames": [
  {"every": 1, "containers": [
    {"type": "old", "records": [
      {"kind": "time", "value": "2024-05-01T12:00:00Z"},
      {"kind": "regions", "regions": [[10, 20, 60, 80]]},
      {"kind": "plates", "plates": ["AB-12"]}]},
    {"type": "new", "records": [{"kind": "scaled_regions", "regions": [[1000, 1000, 5000, 5000]]}]}]},
  {"frame_no": 2, "containers": [
    {"type": "old", "records": [
      {"kind": "time", "value": "2024-05-01T12:00:01Z"},
      {"kind": "regions", "regions": [[14, 40, 76, 104], [90, 10, 150, 60]]},
      {"kind": "plates", "plates": ["NB-1234", "XY-987", "NO-BOX"]}]}]}]})";

enum class Variant { Plain, UserData, Encrypted };
const char* variant_name(Variant v) {
    return v == Variant::Plain ? "plain" : v == Variant::UserData ? "userdata" : "encrypted";
}

std::string samples(const std::string& name) { return std::string(NEBRIX_SAMPLES) + "/" + name; }

// Forges the sample stream of `codec` into NAME.frames in the working directory.
std::string forge(const Codec& codec, Variant v, const std::string& name, const std::string& video = "") {
    std::vector<std::string> args{"forge", "--video", video.empty() ? samples(codec.sample) : video,
                                  "-o", name};
    if (v != Variant::Plain) {
        Json d = Json::parse(kUserData);
        if (v == Variant::Encrypted) {
            d["key"] = kKey;
            d["frames"].push_back({{"every", 3}, {"from", 1}, {"encrypt", true}});
        }
        write_file("desc.json", d.dump());
        args.insert(args.begin() + 1, "desc.json");
    }
    ToolRun r = tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return name;
}

std::vector<Json> inspect_frames(const std::string& file, const std::string& key = kKey) {
    std::vector<std::string> args{"inspect", "--json", "--no-progress", "--encode", "auto", file};
    if (!key.empty()) args.insert(args.begin() + 2, {"--key", key});
    ToolRun r = tool(args);
    std::vector<Json> out;
    for (auto& j : json_lines(r.out))
        if (j.value("type", "") == "frame") out.push_back(j);
    return out;
}

std::vector<Bytes> pictures(const PipelineRun& run) {
    std::vector<Bytes> p;
    for (const Out& o : run.outs) p.push_back(o.bytes);
    return p;
}

std::vector<Bytes> reference_pictures(const Codec& c) {
    PipelineRun r = run_pipeline("filesrc location=" + samples(c.sample) + " ! " + c.parse + " ! " + c.decode +
                         " ! video/x-raw,format=I420 ! appsink name=out");
    EXPECT_TRUE(r.eos);
    return pictures(r);
}

std::string decode_tail(const Codec& c) {
    return " ! " + c.parse + " ! " + c.decode + " ! video/x-raw,format=I420 ! appsink name=out";
}

class GstTest : public ::testing::Test {
protected:
    void SetUp() override { init_gstreamer(); }
    TempCwd cwd_;
};

// ---- pictures ----

struct PictureCase {
    const Codec* codec;
    Variant variant;
};

class Pictures : public GstTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(Pictures, EqualTheDecodeOfTheOriginalStreamInPullAndPushMode) {
    const auto [codec, variant] = GetParam();
    const std::string file = forge(*codec, variant, "rec.frames");
    const std::vector<Bytes> want = reference_pictures(*codec);
    ASSERT_GT(want.size(), 5u);

    PipelineRun pulled = run_pipeline("filesrc location=" + file + " ! nebrixdemux name=demux key=" + kKey + decode_tail(*codec));
    EXPECT_TRUE(pulled.eos);
    EXPECT_TRUE(pulled.errors.empty()) << pulled.errors[0];
    EXPECT_TRUE(pulled.warnings.empty()) << pulled.warnings[0];
    EXPECT_TRUE(pictures(pulled) == want) << pulled.outs.size() << " pictures, " << want.size() << " wanted";

    // The same file from a TCP peer on the loopback, split into small pieces.
    OneShotServer server(bytes_of(file));
    PipelineRun pushed = run_pipeline("tcpclientsrc host=127.0.0.1 port=" + std::to_string(server.port()) +
                              " ! nebrixdemux name=demux key=" + kKey + decode_tail(*codec));
    EXPECT_TRUE(pushed.eos);
    EXPECT_TRUE(pictures(pushed) == want) << pushed.outs.size() << " pictures, " << want.size() << " wanted";
}

INSTANTIATE_TEST_SUITE_P(Files, Pictures,
                         ::testing::Values(PictureCase{&kH264, Variant::Plain}, PictureCase{&kH264, Variant::UserData},
                                           PictureCase{&kH264, Variant::Encrypted}, PictureCase{&kH265, Variant::Plain},
                                           PictureCase{&kH265, Variant::UserData},
                                           PictureCase{&kH265, Variant::Encrypted}),
                         [](const auto& info) {
                             return info.param.codec->name + "_" + variant_name(info.param.variant);
                         });

// ---- metadata ----

// The region-of-interest metas that the records of one frame (as inspect lists them) make.
std::vector<Roi> rois_wanted(const Json& records) {
    std::vector<Roi> boxes, plates;
    for (const char* kind : {"regions", "scaled_regions"})
        for (const Json& r : records)
            if (r["kind"] == kind)
                for (const Json& g : r["regions"]) {
                    const int x1 = g[0], y1 = g[1], x2 = g[2], y2 = g[3];
                    boxes.push_back({"region", guint(std::min(x1, x2)), guint(std::min(y1, y2)),
                                     guint(std::abs(x2 - x1)), guint(std::abs(y2 - y1)), r});
                }
    for (const Json& r : records)
        if (r["kind"] == "plates")
            for (const Json& text : r["plates"]) {
                Roi p{"plate", 0, 0, 0, 0, r};
                p.param["text"] = text;
                if (plates.size() < boxes.size()) {
                    const Roi& b = boxes[plates.size()];
                    p.x = b.x, p.y = b.y, p.w = b.w, p.h = b.h;
                }
                plates.push_back(p);
            }
    boxes.insert(boxes.end(), plates.begin(), plates.end());
    return boxes;
}

std::vector<Out> through_harness(const std::string& file, const std::string& key, std::size_t piece) {
    GstHarness* h = gst_harness_new("nebrixdemux");
    if (!key.empty()) g_object_set(h->element, "key", key.c_str(), nullptr);
    gst_harness_set_src_caps_str(h, "application/x-nebrix-frames");
    const Bytes bytes = bytes_of(file);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        EXPECT_EQ(gst_harness_push(h, gst_buffer_new_memdup(bytes.data() + at, n)), GST_FLOW_OK);
    }
    EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    std::vector<Out> outs;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        outs.push_back(out_of(b));
        gst_buffer_unref(b);
    }
    gst_harness_teardown(h);
    return outs;
}

struct MetaCase {
    std::string name;
    const Codec* codec;  // null: a file of the tests' data
    std::string data;
};

class Metas : public GstTest, public ::testing::WithParamInterface<MetaCase> {};

TEST_P(Metas, EqualTheRecordsInspectListsFrameByFrame) {
    const MetaCase& c = GetParam();
    const std::string file =
        c.codec ? forge(*c.codec, Variant::Encrypted, "rec.frames") : std::string(NEBRIX_TEST_DATA) + "/" + c.data;
    std::vector<Json> frames = inspect_frames(file);
    ASSERT_FALSE(frames.empty());
    // Frames split over buffers of a prime size, so headers and containers straddle them.
    const std::vector<Out> outs = through_harness(file, kKey, 509);
    ASSERT_EQ(outs.size(), frames.size());
    std::size_t with_rois = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Json& want = frames[i];
        const Out& got = outs[i];
        SCOPED_TRACE("frame at offset " + want["offset"].dump());
        ASSERT_TRUE(got.records.is_object());
        EXPECT_EQ(got.records["records"], want["records"]);
        for (const char* k : {"offset", "frame_no", "encryption", "selection"}) EXPECT_EQ(got.records[k], want[k]) << k;
        const std::vector<Roi> rois = rois_wanted(want["records"]);
        ASSERT_EQ(got.rois.size(), rois.size());
        with_rois += !rois.empty();
        for (std::size_t k = 0; k < rois.size(); ++k) {
            EXPECT_EQ(got.rois[k].type, rois[k].type) << k;
            EXPECT_EQ(std::tie(got.rois[k].x, got.rois[k].y, got.rois[k].w, got.rois[k].h),
                      std::tie(rois[k].x, rois[k].y, rois[k].w, rois[k].h))
                << k;
            // The parameter structure holds the record's fields.
            for (auto& [key, v] : rois[k].param.items())
                if (key != "regions" && key != "plates") {
                    EXPECT_EQ(got.rois[k].param[key], v) << k << " " << key;
                }
        }
    }
    if (c.codec) {
        EXPECT_EQ(with_rois, frames.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Metas,
                         ::testing::Values(MetaCase{"h264", &kH264, ""}, MetaCase{"h265", &kH265, ""},
                                           MetaCase{"lpr_records", nullptr, "lpr-records.frames"}),
                         [](const auto& info) { return info.param.name; });

// ---- timestamps and seeking ----

TEST_F(GstTest, TimestampsFollowTheFrameRateAndTheTimeRecords) {
    const std::string file = forge(kH265, Variant::UserData, "rec.frames");
    GstHarness* h = gst_harness_new("nebrixdemux");
    g_object_set(h->element, "framerate", 10, 1, nullptr);
    gst_harness_set_src_caps_str(h, "application/x-nebrix-frames");
    const Bytes bytes = bytes_of(file);
    ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(bytes.data(), bytes.size())), GST_FLOW_OK);
    gst_harness_push_event(h, gst_event_new_eos());
    std::vector<GstClockTime> pts, dts;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        pts.push_back(GST_BUFFER_PTS(b));
        dts.push_back(GST_BUFFER_DTS(b));
        gst_buffer_unref(b);
    }
    gst_harness_teardown(h);
    ASSERT_GT(dts.size(), 4u);
    // Frame 1 at 12:00:00, frame 2 at 12:00:01: one second; then 12:00:00 again, a clock
    // that went back, and the frames go on at the frame rate.
    EXPECT_EQ(dts[0], 0u);
    EXPECT_EQ(dts[1], GST_SECOND);
    for (std::size_t i = 2; i < dts.size(); ++i) EXPECT_EQ(dts[i], GST_SECOND + (i - 1) * 100 * GST_MSECOND) << i;
    // The sample has no reordered pictures: each is shown the demuxer's two frames after it
    // is decoded, the step of the time record included.
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], dts[i] + 200 * GST_MSECOND) << i;
}

// The H.264 sample has B-frames: frames come in decoding order, pictures are shown in
// their picture order, never before they are decoded.
TEST_F(GstTest, PresentationTimesOfReorderedPicturesFollowTheirPictureOrder) {
    const std::string file = forge(kH264, Variant::Plain, "rec.frames");
    GstHarness* h = gst_harness_new("nebrixdemux");
    gst_harness_set_src_caps_str(h, "application/x-nebrix-frames");
    const Bytes bytes = bytes_of(file);
    ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(bytes.data(), bytes.size())), GST_FLOW_OK);
    gst_harness_push_event(h, gst_event_new_eos());
    std::vector<GstClockTime> pts, dts;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        pts.push_back(GST_BUFFER_PTS(b));
        dts.push_back(GST_BUFFER_DTS(b));
        gst_buffer_unref(b);
    }
    gst_harness_teardown(h);
    ASSERT_EQ(pts.size(), 12u);
    const GstClockTime frame = 40 * GST_MSECOND;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(dts[i], i * frame) << i;
        EXPECT_GE(pts[i], dts[i]) << i;
    }
    EXPECT_FALSE(std::is_sorted(pts.begin(), pts.end()));
    std::vector<GstClockTime> shown = pts;
    std::sort(shown.begin(), shown.end());
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown[0] + i * frame) << i;
}

// An H.265 stream with B-frames in a hierarchy, as x265 makes it (libx265 through ffmpeg),
// in an MP4 file whose packet times ffprobe lists, and the same stream as a byte stream
// forged into a frame file. `gop`: more x265 parameters; `frames` pictures at 25 a second.
struct X265Stream {
    std::string frames;  // the forged file
    std::vector<GstClockTime> pts, dts;  // ffprobe's, packet by packet in decoding order
};

X265Stream x265_stream(const std::string& gop, int frames = 30) {
    X265Stream x;
    ToolRun enc = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-f", "lavfi",
                               "-i", "testsrc=size=160x120:rate=25", "-frames:v", std::to_string(frames), "-c:v", "libx265",
                               "-x265-params", "bframes=3:b-pyramid=1:log-level=error:" + gop,
                               "-pix_fmt", "yuv420p", "b.mp4"});
    EXPECT_EQ(enc.code, 0) << "ffmpeg with libx265 is needed (scripts/extra-packages): " << enc.err;
    ToolRun annexb = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-i", "b.mp4",
                                  "-c", "copy", "-bsf:v", "hevc_mp4toannexb", "-f", "hevc", "b.h265"});
    EXPECT_EQ(annexb.code, 0) << annexb.err;
    x.frames = forge(kH265, Variant::Plain, "b.frames", "b.h265");
    ToolRun tb = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base",
                              "-of", "csv=p=0", "b.mp4"});
    unsigned num = 0, den = 0;
    EXPECT_EQ(std::sscanf(tb.out.c_str(), "%u/%u", &num, &den), 2) << tb.out;
    ToolRun packets = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts,dts", "-of", "csv=p=0", "b.mp4"});
    std::istringstream in(packets.out);
    for (std::string line; std::getline(in, line);) {
        long long pts = 0, dts = 0;
        if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) != 2 || den == 0) continue;
        // The MP4 muxer starts the decoding times below zero; times relative to the first
        // packet's decoding time compare.
        x.pts.push_back(pts);
        x.dts.push_back(dts);
    }
    const long long first = x.dts.empty() ? 0 : static_cast<long long>(x.dts[0]);
    for (auto* v : {&x.pts, &x.dts})
        for (GstClockTime& t : *v)
            t = gst_util_uint64_scale(static_cast<guint64>(static_cast<long long>(t) - first), GST_SECOND * num, den);
    return x;
}

// H.265 with B-frames, open groups (CRA pictures with RASL pictures in front of them),
// closed ones (IDR pictures in the middle; with RADL pictures in front of them, decoded
// after them), and one group of 300 pictures (the picture order count's low bits, x265's
// eight, wrap): frames come in decoding order at the frame
// rate; pictures are shown at the times the encoder gave them, libavcodec outputs them at
// those times, in order.
TEST_F(GstTest, PresentationTimesOfReorderedH265PicturesAreTheEncodersTimes) {
    struct Case {
        const char* gop;
        int frames;
    };
    for (const Case c : {Case{"keyint=12:min-keyint=12:open-gop=1", 30}, Case{"keyint=12:min-keyint=12:open-gop=0", 30},
                         Case{"keyint=12:min-keyint=12:open-gop=0:radl=2", 30},
                         Case{"keyint=300:min-keyint=300", 300}}) {
        SCOPED_TRACE(c.gop);
        const X265Stream want = x265_stream(c.gop, c.frames);
        ASSERT_EQ(want.pts.size(), static_cast<std::size_t>(c.frames));
        ASSERT_FALSE(std::is_sorted(want.pts.begin(), want.pts.end()));
        const GstClockTime frame = 40 * GST_MSECOND;
        for (std::size_t i = 0; i < want.dts.size(); ++i) ASSERT_EQ(want.dts[i], i * frame) << i;

        PipelineRun parsed = run_pipeline("filesrc location=" + want.frames + " ! nebrixdemux ! h265parse ! appsink name=out");
        EXPECT_TRUE(parsed.eos);
        EXPECT_TRUE(parsed.warnings.empty()) << parsed.warnings[0];
        ASSERT_EQ(parsed.outs.size(), want.pts.size());
        // Shown a fixed delay after the encoder's times (the demuxer's two frames, where the
        // MP4 file has its own), decoded at the frame rate.
        const GstClockTime delay = parsed.outs[0].pts - want.pts[0];
        for (std::size_t i = 0; i < want.pts.size(); ++i) {
            const Out& o = parsed.outs[i];
            EXPECT_EQ(o.dts, want.dts[i]) << i;
            EXPECT_EQ(o.pts, want.pts[i] + delay) << i;
            EXPECT_GE(o.pts, o.dts) << i;
        }
        // Push mode, the frames split over buffers, up to the last leading picture (RADL or
        // RASL), else without the last frame: units held behind an IRAP picture then come
        // out at the end of the stream. The same times.
        std::size_t keep = parsed.outs.size() - 1;
        for (std::size_t i = 0; i + 1 < parsed.outs.size(); ++i) {
            const Bytes& u = parsed.outs[i].bytes;
            for (std::size_t k = 0; k + 3 < u.size(); ++k)
                if (u[k] == 0 && u[k + 1] == 0 && u[k + 2] == 1 && ((u[k + 3] >> 1) & 0x3F) < 32) {
                    const unsigned type = (u[k + 3] >> 1) & 0x3F;
                    if (type >= 6 && type <= 9) keep = i + 1;
                    break;
                }
        }
        const std::vector<Json> frames = inspect_frames(want.frames, "");
        ASSERT_EQ(frames.size(), want.pts.size());
        Bytes cut = bytes_of(want.frames);
        cut.resize(frames[keep]["offset"].get<std::size_t>());
        write_file("cut.frames", std::string(cut.begin(), cut.end()));
        const std::vector<Out> pushed = through_harness("cut.frames", "", 509);
        ASSERT_EQ(pushed.size(), keep);
        for (std::size_t i = 0; i < pushed.size(); ++i) {
            EXPECT_EQ(pushed[i].pts, parsed.outs[i].pts) << i;
            EXPECT_EQ(pushed[i].dts, parsed.outs[i].dts) << i;
        }

        PipelineRun decoded = run_pipeline("filesrc location=" + want.frames +
                                           " ! nebrixdemux ! h265parse ! avdec_h265 ! appsink name=out");
        EXPECT_TRUE(decoded.eos);
        ASSERT_EQ(decoded.outs.size(), want.pts.size());
        std::vector<GstClockTime> shown = want.pts;
        std::sort(shown.begin(), shown.end());
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(decoded.outs[i].pts, shown[i] + delay) << i;
    }
}

// A time record that places a frame later than the frame rate would (a device that dropped
// frames, a clock that stepped) moves the presentation times from there on by as much:
// x265's pictures from frame 7 on (all shown after those before) come 3 s on, and keep the
// encoder's order and spacing.
TEST_F(GstTest, ATimeRecordsStepMovesThePresentationTimesAfterIt) {
    const X265Stream want = x265_stream("keyint=12:min-keyint=12:open-gop=1");
    ASSERT_EQ(want.pts.size(), 30u);
    const std::size_t step_at = 6;  // the frame numbered 7
    ASSERT_LT(*std::max_element(want.pts.begin(), want.pts.begin() + step_at),
              *std::min_element(want.pts.begin() + step_at, want.pts.end()));
    Json d = {{"frames", Json::array()}};
    for (std::size_t k = 1; k <= want.pts.size(); ++k)
        d["frames"].push_back(
            {{"frame_no", k},
             {"containers",
              {{{"type", "old"},
                {"records", {{{"kind", "time"}, {"value", k <= step_at ? "2024-05-01T12:00:00Z" : "2024-05-01T12:00:03Z"}}}}}}}});
    write_file("step.json", d.dump());
    ToolRun forged = tool({"forge", "step.json", "--video", "b.h265", "-o", "step.frames"});
    ASSERT_EQ(forged.code, 0) << forged.err;

    PipelineRun parsed = run_pipeline("filesrc location=step.frames ! nebrixdemux ! h265parse ! appsink name=out");
    ASSERT_EQ(parsed.outs.size(), want.pts.size());
    const GstClockTime frame = 40 * GST_MSECOND, step = 3 * GST_SECOND - step_at * frame;
    const GstClockTime delay = parsed.outs[0].pts - want.pts[0];
    for (std::size_t i = 0; i < want.pts.size(); ++i) {
        const GstClockTime moved = i < step_at ? 0 : step;
        EXPECT_EQ(parsed.outs[i].dts, want.dts[i] + moved) << i;
        EXPECT_EQ(parsed.outs[i].pts, want.pts[i] + delay + moved) << i;
    }
    // libavcodec puts the pictures out at those times, in order.
    PipelineRun decoded = run_pipeline("filesrc location=step.frames ! nebrixdemux ! h265parse ! avdec_h265 ! appsink name=out");
    ASSERT_EQ(decoded.outs.size(), want.pts.size());
    for (std::size_t i = 1; i < decoded.outs.size(); ++i) EXPECT_GT(decoded.outs[i].pts, decoded.outs[i - 1].pts) << i;
    EXPECT_EQ(decoded.outs.back().pts, *std::max_element(want.pts.begin(), want.pts.end()) + delay + step);
}

// Seeks to H.265 random-access points: CRA pictures in the middle of an open group sequence
// (the picture order count goes on across them; the point's was kept when it was read), IDR
// pictures with RADL pictures decoded after them (and shown before). The pictures from
// there have the times a reading from the start gives them.
void seeks_keep_the_presentation_times(const std::string& gop) {
    SCOPED_TRACE(gop);
    const X265Stream stream = x265_stream(gop);
    PipelineRun all = run_pipeline("filesrc location=" + stream.frames + " ! nebrixdemux ! appsink name=out");
    ASSERT_EQ(all.outs.size(), 30u);
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < all.outs.size(); ++i)
        if (!all.outs[i].delta) points.push_back(i);
    ASSERT_GE(points.size(), 3u);

    GstElement* p = gst_parse_launch(("filesrc location=" + stream.frames + " ! nebrixdemux name=demux ! fakesink sync=false").c_str(),
                                     nullptr);
    ASSERT_TRUE(p);
    struct Seen {
        std::mutex mu;
        std::vector<std::pair<GstClockTime, GstClockTime>> buffers;  // since the last flush
    } seen;
    GstElement* demux = gst_bin_get_by_name(GST_BIN(p), "demux");
    GstPad* src = gst_element_get_static_pad(demux, "src");
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer user) {
            auto* v = static_cast<Seen*>(user);
            std::lock_guard<std::mutex> lock(v->mu);
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
                if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) v->buffers.clear();
            } else {
                GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
                v->buffers.emplace_back(GST_BUFFER_PTS(b), GST_BUFFER_DTS(b));
            }
            return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);
    gst_object_unref(src);
    gst_object_unref(demux);
    ASSERT_EQ(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    // The last point first: the index then holds the points in front of it when the others
    // are asked for.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        const std::size_t at = *it;
        SCOPED_TRACE("the point at frame " + std::to_string(at));
        ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME,
                                            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                            static_cast<gint64>(all.outs[at].pts)));
        ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
        gst_element_set_state(p, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(p);
        GstMessage* msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        ASSERT_TRUE(msg);
        EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
        gst_message_unref(msg);
        gst_object_unref(bus);
        ASSERT_EQ(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_SUCCESS);
        std::lock_guard<std::mutex> lock(seen.mu);
        ASSERT_EQ(seen.buffers.size(), all.outs.size() - at);
        for (std::size_t i = 0; i < seen.buffers.size(); ++i) {
            EXPECT_EQ(seen.buffers[i].first, all.outs[at + i].pts) << at + i;
            EXPECT_EQ(seen.buffers[i].second, all.outs[at + i].dts) << at + i;
        }
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
}

TEST_F(GstTest, SeekingToH265RandomAccessPointsKeepsThePresentationTimes) {
    seeks_keep_the_presentation_times("keyint=12:min-keyint=12:open-gop=1");
    seeks_keep_the_presentation_times("keyint=12:min-keyint=12:open-gop=0:radl=2");
}

TEST_F(GstTest, SeekingLandsOnTheRandomAccessPointBeforeTheTime) {
    // Three copies of the sample: a random-access point every twelve frames.
    const Bytes one = bytes_of(samples(kH264.sample));
    Bytes three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    write_file("three.h264", std::string(three.begin(), three.end()));
    const std::string file = forge(kH264, Variant::Plain, "rec.frames", "three.h264");

    PipelineRun all = run_pipeline("filesrc location=" + file + " ! nebrixdemux ! appsink name=out");
    std::vector<GstClockTime> points;
    for (const Out& o : all.outs)
        if (!o.delta) points.push_back(o.pts);
    ASSERT_GE(points.size(), 3u);

    GstElement* p =
        gst_parse_launch(("filesrc location=" + file + " ! nebrixdemux name=demux ! appsink name=out").c_str(), nullptr);
    ASSERT_TRUE(p);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
    g_object_set(sink, "sync", FALSE, nullptr);
    // What the demuxer sends (the sink drops buffers in front of the segment): the first
    // buffer after each flush.
    struct First {
        std::mutex mu;
        std::optional<std::pair<GstClockTime, bool>> buffer;
        GstClockTime segment_start = GST_CLOCK_TIME_NONE;
    } first;
    GstElement* demux = gst_bin_get_by_name(GST_BIN(p), "demux");
    GstPad* src = gst_element_get_static_pad(demux, "src");
    gst_pad_add_probe(
        src,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer user) {
            auto* f = static_cast<First*>(user);
            std::lock_guard<std::mutex> lock(f->mu);
            if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_EVENT_FLUSH | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) {
                GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP) f->buffer.reset();
                if (GST_EVENT_TYPE(e) == GST_EVENT_SEGMENT) {
                    const GstSegment* seg;
                    gst_event_parse_segment(e, &seg);
                    f->segment_start = seg->start;
                }
            } else if (!f->buffer) {
                GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
                f->buffer = {GST_BUFFER_PTS(b), GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)};
            }
            return GST_PAD_PROBE_OK;
        },
        &first, nullptr);
    gst_object_unref(src);
    gst_object_unref(demux);
    ASSERT_EQ(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    struct Seek {
        GstClockTime target;
        GstClockTime lands;
    };
    const GstClockTime step = points[1] - points[0];
    for (Seek s : {Seek{points[1] + step / 2, points[1]}, Seek{points[2], points[2]}, Seek{points[1] - 1, points[0]},
                   Seek{points[0] + step / 3, points[0]}}) {
        for (GstSeekFlags extra : {GST_SEEK_FLAG_KEY_UNIT, GST_SEEK_FLAG_NONE}) {
            SCOPED_TRACE(std::to_string(s.target) + (extra ? " key unit" : ""));
            ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | extra),
                                                static_cast<gint64>(s.target)));
            // Prerolled again: the sink has a buffer, so the demuxer has sent one.
            ASSERT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
            GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 5 * GST_SECOND);
            ASSERT_TRUE(sample);
            gst_sample_unref(sample);
            std::lock_guard<std::mutex> lock(first.mu);
            // A key-unit seek starts the segment at the point, another at the time asked for.
            EXPECT_EQ(first.segment_start, extra ? s.lands : s.target);
            ASSERT_TRUE(first.buffer);
            EXPECT_EQ(first.buffer->first, s.lands);
            EXPECT_FALSE(first.buffer->second);
        }
    }
    gst_object_unref(sink);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
}

// ---- the duration ----

// The duration a pipeline from the file answers when prerolled (the demuxer has read a frame
// or two of it) and once it played to the end; -1 when it answers none.
std::pair<gint64, gint64> durations(const std::string& file, const std::string& demux = "nebrixdemux") {
    std::pair<gint64, gint64> d{-1, -1};
    GstElement* p = gst_parse_launch(("filesrc location=" + file + " ! " + demux + " ! fakesink sync=false").c_str(), nullptr);
    EXPECT_TRUE(p);
    if (!p) return d;
    EXPECT_EQ(gst_element_set_state(p, GST_STATE_PAUSED), GST_STATE_CHANGE_ASYNC);
    EXPECT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gst_element_query_duration(p, GST_FORMAT_TIME, &d.first);
    gst_element_set_state(p, GST_STATE_PLAYING);
    PipelineRun run;
    wait_for_end(p, run);
    EXPECT_TRUE(run.eos);
    gst_element_query_duration(p, GST_FORMAT_TIME, &d.second);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return d;
}

// Where the pictures of a run end: the latest presentation time plus a frame.
gint64 pictures_end(const PipelineRun& run, GstClockTime frame) {
    GstClockTime end = 0;
    for (const Out& o : run.outs) end = std::max(end, o.pts + frame);
    return static_cast<gint64>(end);
}

// Pull mode answers the duration: where the pictures end, as a reading of the whole file
// gives it, from the file's last frame before the file was read (its frame number, or its
// time record), and from the pictures once it was.
TEST_F(GstTest, DurationIsWhereThePicturesEnd) {
    const GstClockTime frame = 40 * GST_MSECOND;
    // Frame numbers: x265's B-frames, 30 frames at 25 per second; the same without its
    // last 10 bytes (the truncated last frame is not shown) and with 5000 bytes of garbage
    // behind it.
    const X265Stream x = x265_stream("keyint=12:min-keyint=12:open-gop=1");
    Bytes b = bytes_of(x.frames);
    b.resize(b.size() - 10);
    write_file("cut.frames", std::string(b.begin(), b.end()));
    b = bytes_of(x.frames);
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) b.push_back(static_cast<uint8_t>(rng()));
    write_file("garbage.frames", std::string(b.begin(), b.end()));
    // Time records: frames 1 to 10 a second apart, 11 and 12 in the same second; the
    // H.265 sample, encrypted every third frame.
    Json d = {{"key", kKey}, {"frames", Json::array()}};
    for (int k = 1; k <= 12; ++k) {
        const int second = std::min(k - 1, 10);
        d["frames"].push_back({{"frame_no", k},
                               {"containers", {{{"type", "old"},
                                                {"records", {{{"kind", "time"},
                                                              {"value", "2024-05-01T12:00:" +
                                                                            std::string(second < 10 ? "0" : "") +
                                                                            std::to_string(second) + "Z"}}}}}}}});
    }
    d["frames"].push_back({{"every", 3}, {"from", 1}, {"encrypt", true}});
    write_file("times.json", d.dump());
    ToolRun forged = tool({"forge", "times.json", "--video", samples(kH265.sample), "-o", "times.frames"});
    ASSERT_EQ(forged.code, 0) << forged.err;

    struct Case {
        std::string file;
        std::size_t pictures;
        gint64 end;  // where the pictures end, the frames' own account
    };
    for (const Case& c : {Case{x.frames, 30, 32 * frame}, Case{"cut.frames", 29, 31 * frame},
                          Case{"garbage.frames", 30, 32 * frame}, Case{"times.frames", 12, 10 * GST_SECOND + 4 * frame}}) {
        SCOPED_TRACE(c.file);
        const std::string demux = std::string("nebrixdemux key=") + kKey;
        PipelineRun all = run_pipeline("filesrc location=" + c.file + " ! " + demux + " ! appsink name=out");
        ASSERT_EQ(all.outs.size(), c.pictures);
        ASSERT_EQ(pictures_end(all, frame), c.end);
        const auto [prerolled, ended] = durations(c.file, demux);
        EXPECT_EQ(prerolled, c.end);
        EXPECT_EQ(ended, c.end);
    }
}

// ---- the typefinder ----

TEST_F(GstTest, TypefinderPicksFrameFilesAndRejectsRawStreams) {
    struct Case {
        std::string file;
        bool frames;
    };
    const std::vector<Case> cases = {
        {forge(kH264, Variant::Plain, "h264.frames"), true},
        {forge(kH265, Variant::Encrypted, "h265.frames"), true},
        {samples("demo.frames"), true},
        {std::string(NEBRIX_TEST_DATA) + "/lpr-records.frames", true},
        {samples("testsrc.h264"), false},
        {samples("testsrc.h265"), false},
        {samples("snapshot.png"), false},
    };
    for (const Case& c : cases) {
        const Bytes b = bytes_of(c.file);
        GstTypeFindProbability prob = GST_TYPE_FIND_NONE;
        GstCaps* caps = gst_type_find_helper_for_data(nullptr, b.data(), b.size(), &prob);
        const bool ours = caps && gst_structure_has_name(gst_caps_get_structure(caps, 0), "application/x-nebrix-frames");
        EXPECT_EQ(ours, c.frames) << c.file << ": " << (caps ? gst_caps_to_string(caps) : "no caps");
        if (c.frames) {
            EXPECT_GE(prob, GST_TYPE_FIND_LIKELY) << c.file;
        }
        if (caps) gst_caps_unref(caps);
    }
    // decodebin finds the demuxer and the decoder by itself.
    PipelineRun r = run_pipeline("filesrc location=h264.frames ! decodebin ! video/x-raw,format=I420 ! appsink name=out");
    EXPECT_TRUE(r.eos);
    EXPECT_TRUE(pictures(r) == reference_pictures(kH264));
}

// ---- damaged input ----

TEST_F(GstTest, WrongKeyWarnsPerFrameAndCounts) {
    const std::string file = forge(kH264, Variant::Encrypted, "rec.frames");
    std::vector<std::string> offsets;
    std::size_t frames = 0;
    for (const Json& f : inspect_frames(file, "")) {
        ++frames;
        if (f["encryption"] == "encrypted") offsets.push_back(f["offset"].dump());
    }
    ASSERT_GT(offsets.size(), 2u);
    PipelineRun r = run_pipeline("filesrc location=" + file + " ! nebrixdemux name=demux key=wrong-key ! appsink name=out");
    EXPECT_TRUE(r.eos);
    EXPECT_EQ(r.outs.size(), frames - offsets.size());
    EXPECT_EQ(r.wrong_key_frames, offsets.size());
    ASSERT_EQ(r.warnings.size(), offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_NE(r.warnings[i].find("offset " + offsets[i] + ": "), std::string::npos) << r.warnings[i];
        EXPECT_NE(r.warnings[i].find("wrong key"), std::string::npos) << r.warnings[i];
        EXPECT_NE(r.warnings[i].find(std::to_string(i + 1) + " frame"), std::string::npos) << r.warnings[i];
        // The key is the user's secret.
        EXPECT_EQ(r.warnings[i].find("wrong-key"), std::string::npos) << r.warnings[i];
    }
}

TEST_F(GstTest, DamagedStretchesAndATruncatedEndAreSkippedWithTheirOffsets) {
    const std::string file = forge(kH265, Variant::UserData, "rec.frames");
    const std::vector<Json> frames = inspect_frames(file);
    ASSERT_GT(frames.size(), 5u);
    Bytes b = bytes_of(file);
    const std::size_t garbage_at = frames[3]["offset"], last = frames.back()["offset"];
    b.resize(b.size() - 10);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(garbage_at), 100, 0xA5);
    write_file("damaged.frames", std::string(b.begin(), b.end()));
    ToolRun inspected = tool({"inspect", "--no-progress", "damaged.frames"});

    for (const char* mode : {"filesrc location=damaged.frames", "fdsrc fd=0"}) {
        SCOPED_TRACE(mode);
        std::string desc = std::string(mode) + " ! nebrixdemux ! appsink name=out";
        PipelineRun r;
        if (std::string(mode).starts_with("fdsrc")) {
            // Push mode from a pipe-like descriptor.
            int fd = ::open("damaged.frames", O_RDONLY);
            ASSERT_GE(fd, 0);
            r = run_pipeline("fdsrc fd=" + std::to_string(fd) + " blocksize=333 ! nebrixdemux ! appsink name=out");
            ::close(fd);
        } else {
            r = run_pipeline(desc);
        }
        EXPECT_TRUE(r.eos);
        EXPECT_EQ(r.outs.size(), frames.size() - 1);
        ASSERT_EQ(r.warnings.size(), 2u);
        EXPECT_EQ(r.warnings[0], "offset " + std::to_string(garbage_at) +
                                     ": invalid frame header; skipped 100 bytes to the next valid header at offset " +
                                     std::to_string(garbage_at + 100));
        EXPECT_TRUE(r.warnings[1].starts_with("offset " + std::to_string(last + 100) + ": truncated frame"))
            << r.warnings[1];
        // The tool names the same places.
        EXPECT_NE(inspected.err.find(r.warnings[0]), std::string::npos) << inspected.err;
    }
}

// Fuzz seeds, damaged copies of a forged file and random bytes: warnings or an error, an
// end every time, never a crash (the sanitizer build runs this too).
TEST_F(GstTest, HostileFilesEndInWarningsOrErrors) {
    std::vector<std::string> files;
    for (const char* dir : {"fuzz_userdata", "fuzz_decrypt_frame", "fuzz_iframe_info", "fuzz_link_receive"}) {
        const std::string path = std::string(NEBRIX_FUZZ_CORPUS) + "/" + dir;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') files.push_back(path + "/" + e->d_name);
            ::closedir(d);
        }
    }
    std::sort(files.begin(), files.end());
    const Bytes good = bytes_of(forge(kH264, Variant::Encrypted, "rec.frames"));
    std::mt19937 rng(25);
    int made = 0;
    while (files.size() < 200) {
        Bytes b;
        if (made % 2 == 0) {
            b = good;  // a forged file with bytes flipped and a random cut
            for (int i = 0; i < 20; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            b.resize(rng() % b.size());
        } else {
            b.resize(rng() % 5000);
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        }
        const std::string name = "hostile" + std::to_string(made++);
        write_file(name, std::string(b.begin(), b.end()));
        files.push_back(name);
    }
    files.resize(200);
    std::size_t warned = 0, failed = 0;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        PipelineRun r = run_pipeline("filesrc location=" + f + " ! nebrixdemux key=" + kKey + " ! fakesink");
        EXPECT_TRUE(r.eos || !r.errors.empty());
        warned += !r.warnings.empty();
        failed += !r.errors.empty();
        // Push mode, the bytes split at other places.
        through_harness(f, kKey, 1 + rng() % 700);
    }
    EXPECT_GT(warned, 50u);
    EXPECT_GT(failed, 0u);
}

// ---- the overlay ----

uint32_t pixel(const uint8_t* data, int stride, int x, int y) {
    uint32_t v;
    std::memcpy(&v, data + y * stride + x * 4, 4);
    return v & 0xFFFFFF;
}

TEST_F(GstTest, OverlayDrawsAsTheSnapshotDoes) {
    const std::string file = forge(kH264, Variant::UserData, "rec.frames");
    ToolRun snap = tool({"snapshot", file, "--frame", "2", "--no-progress", "-o", "snap.png"});
    ASSERT_EQ(snap.code, 0) << snap.err;
    cairo_surface_t* png = cairo_image_surface_create_from_png("snap.png");
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);

    PipelineRun r = run_pipeline("filesrc location=" + file +
                         " ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! nebrixoverlay ! appsink name=out");
    ASSERT_TRUE(r.eos);
    // Pictures come in display order; the records meta names the frame.
    auto frame = std::find_if(r.outs.begin(), r.outs.end(),
                              [](const Out& o) { return o.records.is_object() && o.records["frame_no"] == 2; });
    ASSERT_NE(frame, r.outs.end());
    const Out& frame2 = *frame;
    const int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    ASSERT_EQ(frame2.bytes.size(), static_cast<std::size_t>(w * h * 4));
    const uint8_t* snap_px = cairo_image_surface_get_data(png);
    const int snap_stride = cairo_image_surface_get_stride(png);
    // Frame 2's two regions (red, green): each left edge at the box's middle height is the
    // box's colour in both.
    struct Edge {
        int x, y;
        uint32_t colour;
    };
    for (Edge e : {Edge{14, 72, 0xFF0000}, Edge{90, 35, 0x00FF00}}) {
        SCOPED_TRACE(std::to_string(e.x) + "," + std::to_string(e.y));
        EXPECT_EQ(pixel(snap_px, snap_stride, e.x, e.y), e.colour);
        EXPECT_EQ(pixel(frame2.bytes.data(), w * 4, e.x, e.y), e.colour);
    }
    // Everything else the snapshot drew (the plates above their boxes, the time and the
    // boxless plate at the bottom left) is where the overlay drew it: against the picture
    // without the overlay, the snapshot differs in the drawing; against the overlay's, only
    // by the colour conversions' rounding at the colour bars' edges.
    PipelineRun bare = run_pipeline("filesrc location=" + file +
                                    " ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! appsink name=out");
    ASSERT_EQ(bare.outs.size(), r.outs.size());
    const Out& plain2 = bare.outs[static_cast<std::size_t>(frame - r.outs.begin())];
    auto differing = [&](const Out& o) {
        int n = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t a = pixel(snap_px, snap_stride, x, y), b = pixel(o.bytes.data(), w * 4, x, y);
                int most = 0;
                for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int(a >> shift & 255) - int(b >> shift & 255)));
                n += most > 48;
            }
        return n;
    };
    const int without = differing(plain2), with = differing(frame2);
    EXPECT_GT(without, w * h / 10);
    EXPECT_LT(with * 3, without) << with << " pixels differ with the overlay, " << without << " without";
    cairo_surface_destroy(png);
}

}  // namespace
}  // namespace nbx::test

// GLib's and fontconfig's one-time allocations live as long as the process; the leak
// checker of the sanitizer build leaves them alone.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libfontconfig.so\n";
}

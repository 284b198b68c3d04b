// nebrixdemux: device frames in, one access unit per buffer out, with the frame's records as
// metadata. Push mode takes whatever arrives (a file, a socket, a pipe); pull mode reads a
// seekable source and seeks to the random-access point in front of the time asked for.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "elements.h"
#include "frame_scanner.h"
#include "nebrix/stream.h"
#include "records.h"
#include "presentation.h"
#include "records_meta.h"
#include "timing.h"
#include "video_stream.h"

GST_DEBUG_CATEGORY_STATIC(nebrix_demux_debug);
#define GST_CAT_DEFAULT nebrix_demux_debug

namespace {

using nebrix_gst::FrameScanner;
using nebrix_gst::ScanEvent;
using nebrix_gst::Timing;
using nebrix_tool::VideoCodec;

enum Encode { ENCODE_AUTO, ENCODE_H264, ENCODE_H265 };
enum { PROP_0, PROP_KEY, PROP_ENCODE, PROP_FRAMERATE, PROP_WRONG_KEY_FRAMES, PROP_SKIPPED };

constexpr gsize kPullChunk = 256 * 1024;
// The duration of a file not read yet comes from the frames at its start and at its end:
// the last this many bytes, then eight times as many, up to the most.
constexpr uint64_t kEndWindow = 1 << 20, kEndWindowMost = 64 << 20;
// Frames kept while the NAL headers have not told H.264 from H.265 yet.
constexpr std::size_t kHeldMax = 64;

GType encode_get_type() {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        static const GEnumValue values[] = {
            {ENCODE_AUTO, "Told from the NAL headers", "auto"},
            {ENCODE_H264, "H.264", "h264"},
            {ENCODE_H265, "H.265", "h265"},
            {0, nullptr, nullptr},
        };
        g_once_init_leave(&type, g_enum_register_static("NebrixDemuxEncode", values));
    }
    return type;
}

struct BufferUnref {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// A random-access point: where its frame starts and the timing in front of it.
struct IndexEntry {
    uint64_t offset;
    GstClockTime pts;
    Timing before;
    nebrix_gst::PresentationTimes::Position presentation_before;
};

// A frame's access unit, decrypted and without the containers, or nothing (reported).
struct Unit {
    BufferPtr buffer;
    bool random_access = false;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    bool ordered = false;  // the picture order was asked about it
};

void set_pts(Unit& u, GstClockTime pts) {
    u.pts = pts;
    GST_BUFFER_PTS(u.buffer.get()) = pts;
}

// A unit with what the index needs of it: where its frame lies, the timing around it.
struct Placed {
    Unit unit;
    uint64_t offset = 0, size = 0;
    Timing before, after;
    nebrix_gst::PresentationTimes::Position presentation_before, presentation_after;
};

// What the element keeps while it runs, reset by each start.
struct State {
    // Settings, under the object lock.
    std::string key;
    Encode encode = ENCODE_AUTO;
    int fps_n = 25, fps_d = 1;
    guint64 wrong_key_frames = 0;
    guint64 skipped = 0;

    // The streaming thread's own.
    FrameScanner scanner;
    std::unique_ptr<nebrix_tool::Extractor> extractor = std::make_unique<nebrix_tool::Extractor>();
    std::vector<uint8_t> clear;  // a decrypted copy of the current frame
    std::optional<VideoCodec> codec;
    std::optional<nebrix_tool::UnitDescriber> describer;  // with the parameter sets seen so far
    Timing timing;
    nebrix_gst::PresentationTimes presentation;
    std::vector<BufferPtr> held;
    std::vector<Placed> waiting;  // for their presentation times
    bool stream_started = false, caps_sent = false, segment_pending = true;
    GstSegment segment{};
    guint32 segment_seqnum = 0;
    bool discont = true;

    // Pull mode.
    bool pull = false;
    uint64_t pull_offset = 0;
    std::vector<IndexEntry> index;    // random-access points, by offset
    uint64_t indexed_until = 0;       // every point in front of this offset is in the index
    Timing indexed_timing;            // the timing at indexed_until
    nebrix_gst::PresentationTimes::Position indexed_presentation;  // and the picture order there
    bool index_complete = false;
    GstClockTime indexed_end = 0;     // the latest end of a picture in front of indexed_until

    // The duration query's, under the object lock: where the pictures end, known once the
    // file was read whole; else the last frame's decoding time, from the file's ends.
    std::optional<GstClockTime> known_end, estimated_last, answered;
    // Presentation times lie behind the decoding times (the picture order was read).
    std::atomic<bool> delayed{false};

    ~State() {
        // The key is the user's secret: nothing of it stays behind in freed memory.
        if (!key.empty()) explicit_bzero(key.data(), key.size());
    }
};

}  // namespace

struct _NebrixDemux {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;
    State* s;
};

G_DEFINE_TYPE(NebrixDemux, nebrix_demux, GST_TYPE_ELEMENT)

namespace {

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-nebrix-frames"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au; "
                    "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au"));

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

GstClockTime frame_duration(const State& s) {
    if (s.fps_n <= 0 || s.fps_d <= 0) return 40 * GST_MSECOND;
    return gst_util_uint64_scale_int(GST_SECOND, s.fps_d, s.fps_n);
}

void reset_stream(State& s, uint64_t offset) {
    s.scanner.reset(offset);
    s.presentation.reset();
    s.extractor = std::make_unique<nebrix_tool::Extractor>();
    s.held.clear();
    s.waiting.clear();
    s.discont = true;
}

// Bus warnings name the offset, as the tool's messages do. The key never appears in them.
#define DEMUX_WARNING(self, ...)                                                         \
    do {                                                                                 \
        gchar* text_ = g_strdup_printf(__VA_ARGS__);                                      \
        GST_ELEMENT_WARNING(self, STREAM, DEMUX, ("%s", text_), (nullptr));               \
        g_free(text_);                                                                    \
    } while (0)

void skipped(NebrixDemux* self) {
    GST_OBJECT_LOCK(self);
    ++self->s->skipped;
    GST_OBJECT_UNLOCK(self);
}

void report_event(NebrixDemux* self, const ScanEvent& ev) {
    if (ev.type == ScanEvent::Invalid) {
        if (ev.to_end)
            DEMUX_WARNING(self, "offset %llu: invalid frame header; no valid header in the last %llu bytes",
                          ull(ev.offset), ull(ev.length));
        else
            DEMUX_WARNING(self, "offset %llu: invalid frame header; skipped %llu bytes to the next valid "
                          "header at offset %llu",
                          ull(ev.offset), ull(ev.length), ull(ev.offset + ev.length));
    } else if (ev.length) {
        DEMUX_WARNING(self, "offset %llu: truncated frame: the header says %llu bytes, the stream holds %llu",
                      ull(ev.offset), ull(ev.length), ull(ev.available));
    } else {
        DEMUX_WARNING(self, "offset %llu: truncated: %llu bytes left, too few for a frame header",
                      ull(ev.offset), ull(ev.available));
    }
    skipped(self);
}

GstFlowReturn push_prelude(NebrixDemux* self) {
    State& s = *self->s;
    if (!s.stream_started) {
        gchar* id = gst_pad_create_stream_id(self->srcpad, GST_ELEMENT(self), nullptr);
        gst_pad_push_event(self->srcpad, gst_event_new_stream_start(id));
        g_free(id);
        s.stream_started = true;
    }
    if (!s.caps_sent && s.codec) {
        GstCaps* caps = gst_caps_new_simple(
            *s.codec == VideoCodec::H265 ? "video/x-h265" : "video/x-h264", "stream-format",
            G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
        GST_OBJECT_LOCK(self);
        if (s.fps_n > 0 && s.fps_d > 0)
            gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, s.fps_n, s.fps_d, nullptr);
        GST_OBJECT_UNLOCK(self);
        gst_pad_push_event(self->srcpad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        s.caps_sent = true;
    }
    if (s.segment_pending) {
        GstEvent* e = gst_event_new_segment(&s.segment);
        if (s.segment_seqnum) gst_event_set_seqnum(e, s.segment_seqnum);
        gst_pad_push_event(self->srcpad, e);
        s.segment_pending = false;
    }
    return GST_FLOW_OK;
}

// Marks the units that decoding cannot start at; the codec is known.
bool describe(State& s, GstBuffer* buf, std::span<const uint8_t> bytes) {
    if (!s.describer) s.describer.emplace(*s.codec);
    const bool rap = s.describer->describe(bytes).random_access;
    if (!rap) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return rap;
}

void describe_held(State& s) {
    for (BufferPtr& b : s.held) {
        GstMapInfo map;
        if (!gst_buffer_map(b.get(), &map, GST_MAP_READ)) continue;
        describe(s, b.get(), std::span<const uint8_t>(map.data, map.size));
        gst_buffer_unmap(b.get(), &map);
    }
}

GstFlowReturn push_unit(NebrixDemux* self, BufferPtr buf) {
    State& s = *self->s;
    if (s.discont) {
        GST_BUFFER_FLAG_SET(buf.get(), GST_BUFFER_FLAG_DISCONT);
        s.discont = false;
    }
    push_prelude(self);
    if (GST_BUFFER_PTS_IS_VALID(buf.get())) s.segment.position = GST_BUFFER_PTS(buf.get());
    return gst_pad_push(self->srcpad, buf.release());
}

// Hands the units that waited for their presentation times to `ready`, in order, with the
// times; stops at the first that does not return GST_FLOW_OK.
template <class F>
GstFlowReturn deliver(const std::vector<GstClockTime>& times, std::vector<Placed>& waiting, F&& ready) {
    std::vector<Placed> out = std::exchange(waiting, {});
    GstFlowReturn ret = GST_FLOW_OK;
    for (std::size_t i = 0; i < out.size() && ret == GST_FLOW_OK; ++i) {
        if (i < times.size()) set_pts(out[i].unit, times[i]);
        ret = ready(std::move(out[i]));
    }
    return ret;
}

// A unit whose presentation time waits for the pictures behind it (the leading pictures of
// an H.265 IRAP picture) is kept in `waiting`; the others, and the waiting ones once their
// times are known, go to `ready` in decoding order.
template <class F>
GstFlowReturn place(nebrix_gst::PresentationTimes& presentation, std::vector<Placed>& waiting, Placed p, F&& ready) {
    GstFlowReturn ret = GST_FLOW_OK;
    if (p.unit.ordered) {
        const std::vector<GstClockTime> times = presentation.released();
        if (!times.empty()) ret = deliver(times, waiting, ready);
        if (presentation.held()) {
            waiting.push_back(std::move(p));
            return ret;
        }
    }
    if (ret == GST_FLOW_OK) ret = ready(std::move(p));
    return ret;
}

constexpr int32_t kNoKey = 1;

// Decrypts an encrypted frame into `clear` with the key set now: 0, kNoKey or the library's
// error code.
int32_t decrypt(NebrixDemux* self, std::span<const uint8_t> frame, std::vector<uint8_t>& clear) {
    State& s = *self->s;
    // A copy on the stack, wiped after use: the setting may change meanwhile.
    struct Key {
        uint8_t bytes[16] = {};
        std::size_t size = 0;
        ~Key() { explicit_bzero(bytes, sizeof bytes); }
    } key;
    GST_OBJECT_LOCK(self);
    key.size = std::min(s.key.size(), sizeof key.bytes);
    std::memcpy(key.bytes, s.key.data(), key.size);
    GST_OBJECT_UNLOCK(self);
    if (key.size == 0) return kNoKey;
    clear.assign(frame.begin(), frame.end());
    return SA_DecryptOneFrame(clear.data(), static_cast<int32_t>(clear.size()), key.bytes,
                              static_cast<int32_t>(key.size));
}

nebrix_tool::Encode tool_encode(Encode e) {
    return e == ENCODE_H264 ? nebrix_tool::Encode::H264 : e == ENCODE_H265 ? nebrix_tool::Encode::H265
                                                                           : nebrix_tool::Encode::Auto;
}

std::optional<uint32_t> time_record(const nebrix_tool::FrameUserData& ud) {
    std::optional<uint32_t> seconds;
    for (const nebrix_tool::Record& r : ud.records)
        if (r.kind->form == nebrix_tool::ValueForm::Time && r.fields.contains("seconds"))
            seconds = r.fields["seconds"].get<uint32_t>();
    return seconds;
}

// Decrypts, reads the records and cuts the access unit out of one frame. `with_metas`
// false: a scan for the index, which needs only the timing and the access unit's kind.
std::optional<Unit> unpack(NebrixDemux* self, const ScanEvent& ev, bool with_metas, Timing& timing,
                           nebrix_gst::PresentationTimes& presentation) {
    State& s = *self->s;
    FrameHeader h;
    std::memcpy(&h, ev.bytes.data(), sizeof h);
    std::span<const uint8_t> bytes = ev.bytes;
    const char* encryption = "clear";
    if ((h.usFlags & 3) == 2) {
        const int32_t r = decrypt(self, bytes, s.clear);
        if (r == kNoKey) {
            if (with_metas) {
                DEMUX_WARNING(self, "offset %llu: frame %d: encrypted; set the key property to decrypt; skipped",
                              ull(ev.offset), h.iFrameNo);
                skipped(self);
            }
            return std::nullopt;
        }
        if (r != 0) {
            if (with_metas) {
                if (r == -4) {
                    GST_OBJECT_LOCK(self);
                    const guint64 n = ++s.wrong_key_frames;
                    ++s.skipped;
                    GST_OBJECT_UNLOCK(self);
                    DEMUX_WARNING(self, "offset %llu: frame %d: wrong key: the frame does not decrypt to a "
                                  "start code; skipped (%llu frame%s with the wrong key so far)",
                                  ull(ev.offset), h.iFrameNo, ull(n), n == 1 ? "" : "s");
                } else {
                    DEMUX_WARNING(self, "offset %llu: frame %d: %s; skipped", ull(ev.offset), h.iFrameNo,
                                  r == -104 ? "encrypted frame shorter than 96 bytes, cannot decrypt"
                                            : "cannot decrypt");
                    skipped(self);
                }
            }
            return std::nullopt;
        }
        bytes = s.clear;
        encryption = "decrypted";
    }
    const nebrix_tool::FrameUserData& ud = s.extractor->run(bytes, tool_encode(s.encode));
    const std::optional<uint32_t> seconds = time_record(ud);

    std::optional<VideoCodec> codec;
    if (s.encode != ENCODE_AUTO) codec = s.encode == ENCODE_H265 ? VideoCodec::H265 : VideoCodec::H264;
    const std::span<const uint8_t> payload = bytes.subspan(SA_FRAME_HEADER_LEN, h.uiPayloadLen);
    std::size_t size = 0;
    nebrix_tool::without_containers(payload, codec, [&](std::span<const uint8_t> piece) { size += piece.size(); });
    Unit unit;
    unit.buffer.reset(gst_buffer_new_allocate(nullptr, size, nullptr));
    GstMapInfo map;
    if (!gst_buffer_map(unit.buffer.get(), &map, GST_MAP_WRITE)) return std::nullopt;
    std::size_t at = 0;
    nebrix_tool::without_containers(payload, codec, [&](std::span<const uint8_t> piece) {
        std::memcpy(map.data + at, piece.data(), piece.size());
        at += piece.size();
    });
    const std::span<const uint8_t> unit_bytes(map.data, size);
    if (!s.codec) {
        // The containers tell the codec too, so the whole payload is looked at.
        s.codec = codec ? codec : nebrix_tool::guess_codec(payload);
        if (s.codec) GST_INFO_OBJECT(self, "%s stream", s.codec == VideoCodec::H265 ? "H.265" : "H.264");
    }
    if (s.codec) unit.random_access = describe(s, unit.buffer.get(), unit_bytes);
    gst_buffer_unmap(unit.buffer.get(), &map);

    GST_OBJECT_LOCK(self);
    const GstClockTime duration = frame_duration(s);
    GST_OBJECT_UNLOCK(self);
    const GstClockTime dts = timing.next(seconds, duration);
    unit.pts = dts;
    if (s.codec) {
        // Every unit goes through the picture order once the codec is known: held units keep
        // their place.
        if (!gst_buffer_map(unit.buffer.get(), &map, GST_MAP_READ)) return std::nullopt;
        unit.ordered = true;
        if (auto pts = presentation.next(*s.codec, std::span<const uint8_t>(map.data, map.size), dts, duration)) {
            unit.pts = *pts;
            s.delayed = true;
        }
        gst_buffer_unmap(unit.buffer.get(), &map);
    }
    GstBuffer* b = unit.buffer.get();
    GST_BUFFER_PTS(b) = unit.pts;
    GST_BUFFER_DTS(b) = dts;
    GST_BUFFER_DURATION(b) = duration;
    GST_BUFFER_OFFSET(b) = ev.offset;
    if (with_metas) {
        nebrix_gst::FrameFields f;
        f.offset = ev.offset;
        f.frame_no = h.iFrameNo;
        f.encryption = encryption;
        f.user_data = &ud;
        nebrix_gst::add_frame_metas(b, f);
    }
    return unit;
}

// While frames are read in order from the start, their random-access points go into the
// index, so that later seeks need not read them again.
void index_unit(State& s, const Placed& p) {
    if (p.unit.random_access) s.index.push_back({p.offset, p.unit.pts, p.before, p.presentation_before});
    s.indexed_until = p.offset + p.size;
    s.indexed_end = std::max(s.indexed_end, p.unit.pts + GST_BUFFER_DURATION(p.unit.buffer.get()));
    s.indexed_timing = p.after;
    s.indexed_presentation = p.presentation_after;
}

void index_frame(State& s, const Placed& p) {
    if (s.pull && p.offset == s.indexed_until) index_unit(s, p);
}

// The bytes a skipped stretch or truncated end takes (a truncated frame's length is what
// its header says, more than the stream holds).
uint64_t skipped_bytes(const ScanEvent& ev) { return ev.type == ScanEvent::Invalid ? ev.length : ev.available; }

// Indexes a unit (its time known) and sends it, or holds it while the codec is not known.
GstFlowReturn send(NebrixDemux* self, Placed&& p) {
    State& s = *self->s;
    index_frame(s, p);
    Unit& u = p.unit;
    if (s.pull && s.segment.stop != static_cast<guint64>(-1) && u.pts != GST_CLOCK_TIME_NONE &&
        u.pts >= s.segment.stop)
        return GST_FLOW_EOS;
    if (!s.codec) {
        s.held.push_back(std::move(u.buffer));
        if (s.held.size() < kHeldMax) return GST_FLOW_OK;
        DEMUX_WARNING(self, "offset %llu: the NAL headers of %zu frames tell H.264 from H.265 by none; "
                      "taking H.264 (set the encode property)",
                      ull(p.offset), s.held.size());
        s.codec = VideoCodec::H264;
    }
    describe_held(s);
    GstFlowReturn ret = GST_FLOW_OK;
    for (BufferPtr& b : s.held)
        if (ret == GST_FLOW_OK) ret = push_unit(self, std::move(b));
    s.held.clear();
    if (u.buffer && ret == GST_FLOW_OK) ret = push_unit(self, std::move(u.buffer));
    return ret;
}

GstFlowReturn handle_event(NebrixDemux* self, const ScanEvent& ev) {
    State& s = *self->s;
    if (ev.type != ScanEvent::Frame) {
        report_event(self, ev);
        if (s.pull && ev.offset == s.indexed_until) s.indexed_until = ev.offset + skipped_bytes(ev);
        return GST_FLOW_OK;
    }
    Placed p;
    p.before = s.timing;
    p.presentation_before = s.presentation.position();
    std::optional<Unit> u = unpack(self, ev, true, s.timing, s.presentation);
    if (!u) {
        if (s.pull && ev.offset == s.indexed_until) s.indexed_until = ev.offset + ev.bytes.size();
        return GST_FLOW_OK;
    }
    p.unit = std::move(*u);
    p.offset = ev.offset;
    p.size = ev.bytes.size();
    p.after = s.timing;
    p.presentation_after = s.presentation.position();
    return place(s.presentation, s.waiting, std::move(p), [self](Placed&& r) { return send(self, std::move(r)); });
}

GstFlowReturn drain(NebrixDemux* self, bool at_end) {
    State& s = *self->s;
    ScanEvent ev;
    GstFlowReturn ret = GST_FLOW_OK;
    while (ret == GST_FLOW_OK && s.scanner.next(ev, at_end)) ret = handle_event(self, ev);
    if (at_end && ret == GST_FLOW_OK && !s.waiting.empty()) {
        s.presentation.release_all();
        ret = deliver(s.presentation.released(), s.waiting, [self](Placed&& r) { return send(self, std::move(r)); });
    }
    if (at_end && ret == GST_FLOW_OK && !s.held.empty()) {
        if (!s.codec) s.codec = VideoCodec::H264;
        describe_held(s);
        for (BufferPtr& b : s.held)
            if (ret == GST_FLOW_OK) ret = push_unit(self, std::move(b));
        s.held.clear();
    }
    return ret;
}

void push_eos(NebrixDemux* self) {
    State& s = *self->s;
    push_prelude(self);
    GstEvent* eos = gst_event_new_eos();
    if (s.segment_seqnum) gst_event_set_seqnum(eos, s.segment_seqnum);
    gst_pad_push_event(self->srcpad, eos);
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    NebrixDemux* self = NEBRIX_DEMUX(parent);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    self->s->scanner.push(std::span<const uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return drain(self, false);
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    NebrixDemux* self = NEBRIX_DEMUX(parent);
    State& s = *self->s;
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_EOS:
            drain(self, true);
            if (!s.codec && !s.stream_started) {
                // Nothing came out: the stream held no readable frame.
                GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("no readable frame in the stream"), (nullptr));
            }
            push_eos(self);
            gst_event_unref(event);
            return TRUE;
        case GST_EVENT_FLUSH_STOP:
            reset_stream(s, 0);
            s.timing = Timing{};
            s.segment_pending = true;
            return gst_pad_event_default(pad, parent, event);
        case GST_EVENT_SEGMENT:
        case GST_EVENT_CAPS:
        case GST_EVENT_STREAM_START:
            // The source pad sends its own.
            gst_event_unref(event);
            return TRUE;
        default: return gst_pad_event_default(pad, parent, event);
    }
}

// ---- pull mode ----

// Every frame of the file was read in order: the duration is known.
void complete_index(NebrixDemux* self) {
    State& s = *self->s;
    s.index_complete = true;
    GST_OBJECT_LOCK(self);
    s.known_end = s.indexed_end;
    const bool changed = s.answered && *s.answered != s.indexed_end;
    GST_OBJECT_UNLOCK(self);
    if (changed) gst_element_post_message(GST_ELEMENT(self), gst_message_new_duration_changed(GST_OBJECT(self)));
}

// Reads frames from `entry` on without pushing them, adding random-access points to the
// index, until the index holds a point after `target` or the file ends.
void scan_for(NebrixDemux* self, GstClockTime target) {
    State& s = *self->s;
    FrameScanner scanner;
    scanner.reset(s.indexed_until);
    uint64_t offset = s.indexed_until;
    Timing timing = s.indexed_timing;
    // The parameter sets of where the stream is read now (a stream's sets are its own
    // throughout), the picture order of where the index ends.
    nebrix_gst::PresentationTimes presentation = s.presentation;
    presentation.restore(s.indexed_presentation);
    std::vector<Placed> waiting;
    auto ready = [&s](Placed&& p) {
        index_unit(s, p);
        return GST_FLOW_OK;
    };
    bool at_end = false;
    while (!s.index_complete) {
        if (!s.index.empty() && s.index.back().pts > target) return;
        ScanEvent ev;
        if (!scanner.next(ev, at_end)) {
            if (at_end) {
                presentation.release_all();
                deliver(presentation.released(), waiting, ready);
                complete_index(self);
                return;
            }
            GstBuffer* buf = nullptr;
            GstFlowReturn r = gst_pad_pull_range(self->sinkpad, offset, kPullChunk, &buf);
            if (r == GST_FLOW_EOS || (r == GST_FLOW_OK && gst_buffer_get_size(buf) == 0)) {
                if (buf) gst_buffer_unref(buf);
                at_end = true;
                continue;
            }
            if (r != GST_FLOW_OK) return;
            GstMapInfo map;
            if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
                scanner.push(std::span<const uint8_t>(map.data, map.size));
                offset += map.size;
                gst_buffer_unmap(buf, &map);
            }
            gst_buffer_unref(buf);
            continue;
        }
        // Units that wait for their times are indexed with them; the index ends in front.
        if (ev.type != ScanEvent::Frame) {
            if (waiting.empty()) s.indexed_until = ev.offset + skipped_bytes(ev);
            continue;
        }
        Placed p;
        p.before = timing;
        p.presentation_before = presentation.position();
        std::optional<Unit> u = unpack(self, ev, false, timing, presentation);
        if (!u) {
            if (waiting.empty()) {
                s.indexed_until = ev.offset + ev.bytes.size();
                s.indexed_timing = timing;
                s.indexed_presentation = presentation.position();
            }
            continue;
        }
        p.unit = std::move(*u);
        p.offset = ev.offset;
        p.size = ev.bytes.size();
        p.after = timing;
        p.presentation_after = presentation.position();
        place(presentation, waiting, std::move(p), ready);
    }
}

void loop(GstPad* pad) {
    NebrixDemux* self = NEBRIX_DEMUX(GST_PAD_PARENT(pad));
    State& s = *self->s;
    GstBuffer* buf = nullptr;
    GstFlowReturn ret = gst_pad_pull_range(pad, s.pull_offset, kPullChunk, &buf);
    if (ret == GST_FLOW_OK && gst_buffer_get_size(buf) == 0) {
        gst_buffer_unref(buf);
        ret = GST_FLOW_EOS;
    }
    if (ret == GST_FLOW_OK) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
            s.scanner.push(std::span<const uint8_t>(map.data, map.size));
            s.pull_offset += map.size;
            gst_buffer_unmap(buf, &map);
        }
        gst_buffer_unref(buf);
        ret = drain(self, false);
    } else if (ret == GST_FLOW_EOS) {
        ret = drain(self, true);
        if (ret == GST_FLOW_OK) ret = GST_FLOW_EOS;
        if (s.pull && s.scanner.offset() == s.indexed_until) complete_index(self);
    }
    if (ret == GST_FLOW_OK) return;
    GST_DEBUG_OBJECT(self, "pausing: %s", gst_flow_get_name(ret));
    gst_pad_pause_task(pad);
    if (ret == GST_FLOW_EOS) {
        if (!s.codec && !s.stream_started)
            GST_ELEMENT_ERROR(self, STREAM, DEMUX, ("no readable frame in the stream"), (nullptr));
        push_eos(self);
    } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(self, ret);
        push_eos(self);
    }
}

// Bytes [offset, offset + size) of the file, fewer at its end; nothing when upstream fails.
std::optional<std::vector<uint8_t>> pull_bytes(NebrixDemux* self, uint64_t offset, uint64_t size) {
    std::vector<uint8_t> out;
    while (out.size() < size) {
        GstBuffer* buf = nullptr;
        const guint ask = static_cast<guint>(std::min<uint64_t>(size - out.size(), kPullChunk * 4));
        const GstFlowReturn r = gst_pad_pull_range(self->sinkpad, offset + out.size(), ask, &buf);
        if (r == GST_FLOW_EOS) break;
        if (r != GST_FLOW_OK) return std::nullopt;
        GstMapInfo map;
        const bool mapped = gst_buffer_map(buf, &map, GST_MAP_READ);
        const std::size_t got = mapped ? map.size : 0;
        if (mapped) {
            out.insert(out.end(), map.data, map.data + map.size);
            gst_buffer_unmap(buf, &map);
        }
        gst_buffer_unref(buf);
        if (got == 0) break;
    }
    return out;
}

struct FrameMark {
    int32_t frame_no;
    std::optional<uint32_t> seconds;
};

// The frames in `bytes` as the resynchronising scanner finds them, with their time records
// (decrypted with the key set now); `at_end`: the bytes run to the end of the file. Stops
// after a frame with a time record when `to_time`, or after `most` frames.
std::vector<FrameMark> frame_marks(NebrixDemux* self, std::span<const uint8_t> bytes, bool at_end, bool to_time,
                                   std::size_t most) {
    FrameScanner scanner;
    scanner.reset(0);
    scanner.push(bytes);
    nebrix_tool::Extractor extractor;
    std::vector<uint8_t> clear;
    std::vector<FrameMark> marks;
    GST_OBJECT_LOCK(self);
    const Encode encode = self->s->encode;
    GST_OBJECT_UNLOCK(self);
    ScanEvent ev;
    while (marks.size() < most && scanner.next(ev, at_end)) {
        if (ev.type != ScanEvent::Frame) continue;
        FrameHeader h;
        std::memcpy(&h, ev.bytes.data(), sizeof h);
        std::span<const uint8_t> frame = ev.bytes;
        if ((h.usFlags & 3) == 2) {
            if (decrypt(self, frame, clear) != 0) {
                marks.push_back({h.iFrameNo, std::nullopt});
                continue;
            }
            frame = clear;
        }
        marks.push_back({h.iFrameNo, time_record(extractor.run(frame, tool_encode(encode)))});
        if (to_time && marks.back().seconds) break;
    }
    if (!clear.empty()) explicit_bzero(clear.data(), clear.size());
    return marks;
}

// The decoding time of the file's last frame, as reading it in order would give it, from
// the frames at its start and at its end: the time records' seconds since the first
// record (and the frames after the last second began), else the frame numbers.
std::optional<GstClockTime> last_decoding_time(NebrixDemux* self, GstClockTime duration) {
    gint64 size = 0;
    if (!gst_pad_peer_query_duration(self->sinkpad, GST_FORMAT_BYTES, &size) || size <= 0) return std::nullopt;
    const auto total = static_cast<uint64_t>(size);
    const std::optional<std::vector<uint8_t>> head = pull_bytes(self, 0, std::min(total, kEndWindow));
    if (!head) return std::nullopt;
    // The timing counts from the first frame with a time record.
    const std::vector<FrameMark> first = frame_marks(self, *head, head->size() == total, true, 64);
    if (first.empty()) return std::nullopt;
    std::vector<FrameMark> last;
    for (uint64_t window = kEndWindow; last.empty() && window <= kEndWindowMost; window *= 8) {
        const uint64_t from = total > window ? total - window : 0;
        const std::optional<std::vector<uint8_t>> tail = pull_bytes(self, from, total - from);
        if (!tail) return std::nullopt;
        last = frame_marks(self, *tail, true, false, SIZE_MAX);
        if (from == 0) break;
    }
    if (last.empty()) return std::nullopt;
    const FrameMark& end = last.back();
    const auto timed = std::find_if(first.begin(), first.end(), [](const FrameMark& m) { return m.seconds.has_value(); });
    const auto dur = static_cast<int64_t>(duration);
    if (end.seconds && timed != first.end() && *end.seconds >= *timed->seconds) {
        std::size_t run = last.size() - 1;
        while (run > 0 && last[run - 1].seconds == end.seconds) --run;
        const int64_t at = (timed - first.begin()) * dur +
                           (int64_t{*end.seconds} - int64_t{*timed->seconds}) * static_cast<int64_t>(GST_SECOND) +
                           static_cast<int64_t>(last.size() - 1 - run) * dur;
        return static_cast<GstClockTime>(at);
    }
    const int64_t frames = int64_t{end.frame_no} - int64_t{first.front().frame_no};
    if (frames < 0) return std::nullopt;
    return static_cast<GstClockTime>(frames * dur);
}

// Where the file's pictures end: known when it was read whole, else from its last frame.
std::optional<GstClockTime> presentation_end(NebrixDemux* self) {
    State& s = *self->s;
    GST_OBJECT_LOCK(self);
    std::optional<GstClockTime> end = s.known_end, last = s.estimated_last;
    const GstClockTime duration = frame_duration(s);
    GST_OBJECT_UNLOCK(self);
    if (!end) {
        if (!last) last = last_decoding_time(self, duration);
        if (!last) return std::nullopt;
        end = *last + duration + (s.delayed ? nebrix_gst::PresentationTimes::kDelayFrames * duration : 0);
    }
    GST_OBJECT_LOCK(self);
    s.estimated_last = last;
    s.answered = end;
    GST_OBJECT_UNLOCK(self);
    return end;
}

gboolean do_seek(NebrixDemux* self, GstEvent* event) {
    State& s = *self->s;
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);
    if (format != GST_FORMAT_TIME || rate <= 0) {
        GST_DEBUG_OBJECT(self, "only forward seeks in time");
        return FALSE;
    }
    const guint32 seqnum = gst_event_get_seqnum(event);
    const bool flush = flags & GST_SEEK_FLAG_FLUSH;
    if (flush) {
        GstEvent* e = gst_event_new_flush_start();
        gst_event_set_seqnum(e, seqnum);
        gst_pad_push_event(self->srcpad, e);
    } else {
        gst_pad_pause_task(self->sinkpad);
    }
    GST_PAD_STREAM_LOCK(self->sinkpad);

    GstSegment seg = s.segment;
    gboolean update = FALSE;
    gst_segment_do_seek(&seg, rate, format, flags, start_type, start, stop_type, stop, &update);
    const GstClockTime target = seg.start;
    scan_for(self, target);
    // The random-access point at or in front of the target.
    const IndexEntry* at = nullptr;
    for (const IndexEntry& e : s.index)
        if (e.pts <= target) at = &e;
    std::optional<nebrix_gst::PresentationTimes::Position> order;
    if (at) {
        s.pull_offset = at->offset;
        s.timing = at->before;
        order = at->presentation_before;
        if (flags & GST_SEEK_FLAG_KEY_UNIT) {
            seg.start = at->pts;
            seg.time = at->pts;
        }
    } else {
        s.pull_offset = 0;
        s.timing = Timing{};
    }
    seg.position = seg.start;
    reset_stream(s, s.pull_offset);
    // From a point read before, the pictures are shown at the times they had then.
    if (order) s.presentation.restore(*order);
    s.segment = seg;
    s.segment_pending = true;
    s.segment_seqnum = seqnum;
    GST_DEBUG_OBJECT(self, "seek to %" GST_TIME_FORMAT ": from offset %llu", GST_TIME_ARGS(target),
                     ull(s.pull_offset));
    if (flush) {
        GstEvent* e = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(e, seqnum);
        gst_pad_push_event(self->srcpad, e);
    }
    gst_pad_start_task(self->sinkpad, reinterpret_cast<GstTaskFunction>(loop), self->sinkpad, nullptr);
    GST_PAD_STREAM_UNLOCK(self->sinkpad);
    return TRUE;
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
    NebrixDemux* self = NEBRIX_DEMUX(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        gboolean ok = FALSE;
        if (self->s->pull)
            ok = do_seek(self, event);
        else
            ok = gst_pad_push_event(self->sinkpad, gst_event_ref(event));
        gst_event_unref(event);
        return ok;
    }
    return gst_pad_event_default(pad, parent, event);
}

gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    NebrixDemux* self = NEBRIX_DEMUX(parent);
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_SEEKING: {
            GstFormat fmt;
            gst_query_parse_seeking(query, &fmt, nullptr, nullptr, nullptr);
            if (fmt != GST_FORMAT_TIME) return FALSE;
            gst_query_set_seeking(query, fmt, self->s->pull, 0, -1);
            return TRUE;
        }
        case GST_QUERY_DURATION: {
            GstFormat fmt;
            gst_query_parse_duration(query, &fmt, nullptr);
            if (fmt != GST_FORMAT_TIME || !self->s->pull) return gst_pad_query_default(pad, parent, query);
            const std::optional<GstClockTime> end = presentation_end(self);
            if (!end) return FALSE;
            gst_query_set_duration(query, fmt, static_cast<gint64>(*end));
            return TRUE;
        }
        case GST_QUERY_POSITION: {
            GstFormat fmt;
            gst_query_parse_position(query, &fmt, nullptr);
            if (fmt != GST_FORMAT_TIME || self->s->segment.format != GST_FORMAT_TIME) return FALSE;
            gst_query_set_position(query, fmt, static_cast<gint64>(self->s->segment.position));
            return TRUE;
        }
        default: return gst_pad_query_default(pad, parent, query);
    }
}

gboolean sink_activate(GstPad* pad, GstObject*) {
    GstQuery* q = gst_query_new_scheduling();
    bool pull = false;
    if (gst_pad_peer_query(pad, q))
        pull = gst_query_has_scheduling_mode_with_flags(q, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(q);
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean sink_activate_mode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    NebrixDemux* self = NEBRIX_DEMUX(parent);
    if (mode == GST_PAD_MODE_PUSH) {
        self->s->pull = false;
        return TRUE;
    }
    if (mode != GST_PAD_MODE_PULL) return FALSE;
    if (active) {
        self->s->pull = true;
        self->s->pull_offset = 0;
        return gst_pad_start_task(pad, reinterpret_cast<GstTaskFunction>(loop), pad, nullptr);
    }
    return gst_pad_stop_task(pad);
}

// Everything of a run, kept from the settings.
void restart(NebrixDemux* self) {
    State& s = *self->s;
    reset_stream(s, 0);
    s.codec.reset();
    s.describer.reset();
    s.timing = Timing{};
    s.stream_started = s.caps_sent = false;
    s.segment_pending = true;
    s.segment_seqnum = 0;
    gst_segment_init(&s.segment, GST_FORMAT_TIME);
    s.pull_offset = 0;
    s.index.clear();
    s.indexed_until = 0;
    s.indexed_timing = Timing{};
    s.indexed_presentation = {};
    s.presentation = nebrix_gst::PresentationTimes{};
    s.index_complete = false;
    s.indexed_end = 0;
    s.delayed = false;
    GST_OBJECT_LOCK(self);
    s.wrong_key_frames = s.skipped = 0;
    s.known_end.reset();
    s.estimated_last.reset();
    s.answered.reset();
    GST_OBJECT_UNLOCK(self);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    NebrixDemux* self = NEBRIX_DEMUX(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) restart(self);
    if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
        GST_OBJECT_LOCK(self);
        const std::size_t n = self->s->key.size();
        GST_OBJECT_UNLOCK(self);
        if (n > 16) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("key: a key is 1 to 16 bytes of text"), (nullptr));
            return GST_STATE_CHANGE_FAILURE;
        }
    }
    GstStateChangeReturn ret = GST_ELEMENT_CLASS(nebrix_demux_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        State& s = *self->s;
        s.held.clear();
        s.scanner.reset(0);
        if (!s.clear.empty()) explicit_bzero(s.clear.data(), s.clear.size());
    }
    return ret;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    NebrixDemux* self = NEBRIX_DEMUX(object);
    State& s = *self->s;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_KEY: {
            const gchar* k = g_value_get_string(value);
            if (!s.key.empty()) explicit_bzero(s.key.data(), s.key.size());
            s.key.assign(k ? k : "");
            break;
        }
        case PROP_ENCODE: s.encode = static_cast<Encode>(g_value_get_enum(value)); break;
        case PROP_FRAMERATE:
            s.fps_n = gst_value_get_fraction_numerator(value);
            s.fps_d = gst_value_get_fraction_denominator(value);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    NebrixDemux* self = NEBRIX_DEMUX(object);
    State& s = *self->s;
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_ENCODE: g_value_set_enum(value, s.encode); break;
        case PROP_FRAMERATE: gst_value_set_fraction(value, s.fps_n, s.fps_d); break;
        case PROP_WRONG_KEY_FRAMES: g_value_set_uint64(value, s.wrong_key_frames); break;
        case PROP_SKIPPED: g_value_set_uint64(value, s.skipped); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
    NebrixDemux* self = NEBRIX_DEMUX(object);
    std::destroy_at(self->s);
    g_free(self->s);
    G_OBJECT_CLASS(nebrix_demux_parent_class)->finalize(object);
}

}  // namespace

static void nebrix_demux_class_init(NebrixDemuxClass* klass) {
    GST_DEBUG_CATEGORY_INIT(nebrix_demux_debug, "nebrixdemux", 0, "device frames demuxer");
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gobject->set_property = set_property;
    gobject->get_property = get_property;
    gobject->finalize = finalize;
    // Write only: gst-inspect-1.0 and deep-notify have no way to show the key.
    g_object_class_install_property(
        gobject, PROP_KEY,
        g_param_spec_string("key", "Key", "Text key (1 to 16 bytes) that decrypts encrypted frames",
                            nullptr,
                            static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS |
                                                     GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        gobject, PROP_ENCODE,
        g_param_spec_enum("encode", "Encode", "Whose user-data containers and which caps: H.264, H.265 or told from the stream",
                          encode_get_type(), ENCODE_AUTO,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                   GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        gobject, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Frame rate",
                                "Frames per second for the timestamps of frames without a time record",
                                1, 1000, 1000, 1, 25, 1,
                                static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                         GST_PARAM_MUTABLE_READY)));
    g_object_class_install_property(
        gobject, PROP_WRONG_KEY_FRAMES,
        g_param_spec_uint64("wrong-key-frames", "Wrong-key frames",
                            "Encrypted frames skipped because the key does not decrypt them", 0,
                            G_MAXUINT64, 0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject, PROP_SKIPPED,
        g_param_spec_uint64("skipped", "Skipped",
                            "Invalid stretches, truncated and undecryptable frames skipped", 0,
                            G_MAXUINT64, 0,
                            static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
    gst_type_mark_as_plugin_api(encode_get_type(), static_cast<GstPluginAPIFlags>(0));

    element->change_state = change_state;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "Nebrix frame demuxer", "Codec/Demuxer",
        "Reads device frame files and streams: decrypts, removes the user-data containers, "
        "puts the records on the access units as metadata",
        "Nebrix developers <dev@nebrix.invalid>");
}

static void nebrix_demux_init(NebrixDemux* self) {
    self->s = static_cast<State*>(g_malloc(sizeof(State)));
    std::construct_at(self->s);
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(self->sinkpad, sink_activate);
    gst_pad_set_activatemode_function(self->sinkpad, sink_activate_mode);
    gst_pad_set_chain_function(self->sinkpad, chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->srcpad, src_event);
    gst_pad_set_query_function(self->srcpad, src_query);
    gst_pad_use_fixed_caps(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
    gst_segment_init(&self->s->segment, GST_FORMAT_TIME);
}

// Device frame files: frames back to back from the first byte, each header valid by the
// library's rule. A few frames in a row make it certain; one valid header that ends where
// the data ends, likely. Raw H.264 and H.265 start with a start code, which no valid header
// does (its frame length would be far above the largest frame).
#include "elements.h"
#include "frame_reader.h"
#include "nebrix/stream.h"

namespace {

constexpr int kFramesForCertainty = 3;

uint32_t frame_len(const guint8* head) {
    const guint8* p = head + offsetof(FrameHeader, uiFrameLen);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void find(GstTypeFind* tf, gpointer) {
    const guint64 length = gst_type_find_get_length(tf);
    guint64 offset = 0;
    int frames = 0;
    while (frames < kFramesForCertainty) {
        const guint8* head = gst_type_find_peek(tf, static_cast<gint64>(offset), SA_FRAME_HEADER_LEN);
        if (!head) break;
        if (!nebrix_tool::valid_frame_header(head)) {
            if (frames == 0) return;
            break;
        }
        ++frames;
        offset += frame_len(head);
        if (length && offset == length) break;
    }
    if (frames == 0) return;
    GstTypeFindProbability p = GST_TYPE_FIND_POSSIBLE;
    if (frames >= kFramesForCertainty)
        p = GST_TYPE_FIND_MAXIMUM;
    else if (length && offset == length)
        p = frames > 1 ? GST_TYPE_FIND_NEARLY_CERTAIN : GST_TYPE_FIND_LIKELY;
    GstCaps* caps = gst_caps_new_empty_simple("application/x-nebrix-frames");
    gst_type_find_suggest(tf, p, caps);
    gst_caps_unref(caps);
}

}  // namespace

gboolean nebrix_typefind_register(GstPlugin* plugin) {
    GstCaps* caps = gst_caps_new_empty_simple("application/x-nebrix-frames");
    gboolean ok = gst_type_find_register(plugin, "application/x-nebrix-frames", GST_RANK_PRIMARY, find,
                                         "frames", caps, nullptr, nullptr);
    gst_caps_unref(caps);
    return ok;
}

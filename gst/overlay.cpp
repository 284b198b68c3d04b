// nebrixoverlay: draws what the device saw on the decoded picture, as `nebrix snapshot`
// draws it: the region boxes in the snapshot's colours (regions first, then scaled regions),
// each plate text beside its box, the time in the bottom-left corner with the plates that
// have no box above it. Boxes come from the region-of-interest metas ("region" and "plate"),
// the time from the records meta.
#include <algorithm>
#include <string>
#include <vector>

#include <cairo.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include "elements.h"
#include "overlay_draw.h"
#include "records_meta.h"

GST_DEBUG_CATEGORY_STATIC(nebrix_overlay_debug);
#define GST_CAT_DEFAULT nebrix_overlay_debug

// Holds no state of its own: what is drawn on a picture comes from that picture's buffer alone.
struct NebrixOverlay {
    GstVideoFilter parent;
};
struct NebrixOverlayClass {
    GstVideoFilterClass parent_class;
};

// Defines the nebrix_overlay_get_type() that elements.h declares, and ties in the class_init and
// init functions at the end.
G_DEFINE_TYPE(NebrixOverlay, nebrix_overlay, GST_TYPE_VIDEO_FILTER)

namespace {

#if G_BYTE_ORDER == G_LITTLE_ENDIAN
// Cairo's 32-bit pixels are native-endian words with alpha or the unused byte on top. In memory
// that is B, G, R, x on a little-endian host and x, R, G, B on a big-endian one, so cairo can draw
// without conversion.
#define OVERLAY_FORMATS "{ BGRx, BGRA }"
#else
#define OVERLAY_FORMATS "{ xRGB, ARGB }"
#endif

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(OVERLAY_FORMATS)));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(OVERLAY_FORMATS)));

using nebrix_tool::kPalette;
using nebrix_tool::Overlay;
using nebrix_tool::Rgb;

// Null when the meta carries no such parameter; callers then fall back on the records meta.
const GstStructure* nebrix_param(GstVideoRegionOfInterestMeta* roi) {
    return gst_video_region_of_interest_meta_get_param(roi, nebrix_gst::kRoiParamName);
}

// The metas of one roi type in the order they were made: by id (the demuxer numbers them,
// and copies keep the id), then by age.
std::vector<GstVideoRegionOfInterestMeta*> rois_of(GstBuffer* buffer, GQuark type) {
    std::vector<GstVideoRegionOfInterestMeta*> out;
    // The iterator keeps its place in here and must start from null.
    gpointer state = nullptr;
    GstMeta* m;
    while ((m = gst_buffer_iterate_meta_filtered(buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)))
        if (reinterpret_cast<GstVideoRegionOfInterestMeta*>(m)->roi_type == type)
            out.push_back(reinterpret_cast<GstVideoRegionOfInterestMeta*>(m));
    std::stable_sort(out.begin(), out.end(), [](GstVideoRegionOfInterestMeta* a, GstVideoRegionOfInterestMeta* b) {
        if (a->id != b->id) return a->id < b->id;
        return gst_meta_compare_seqnum(&a->meta, &b->meta) < 0;
    });
    return out;
}

// What the records meta says about the boxes (scaled or not, in the demuxer's order) and
// the plates: decoders copy region-of-interest metas without their parameters.
struct FromRecords {
    // One entry for each box, regions before scaled regions, so that index i belongs to the i-th
    // "region" meta.
    std::vector<bool> scaled;
    std::vector<std::string> plates;
    std::string time;
};

// Without the meta the result is empty, and entries of an unexpected type are passed over, so a
// damaged record costs only its own data.
FromRecords from_records(GstBuffer* buffer) {
    FromRecords f;
    GstCustomMeta* meta = gst_buffer_get_custom_meta(buffer, nebrix_gst::kRecordsMetaName);
    if (!meta) return f;
    const GValue* records = gst_structure_get_value(gst_custom_meta_get_structure(meta), "records");
    const guint n = records && GST_VALUE_HOLDS_ARRAY(records) ? gst_value_array_get_size(records) : 0;
    // Kept apart because the records may come in either order, while the boxes are numbered
    // regions first. Two regions and one scaled region give {false, false, true}.
    std::vector<bool> regions, scaled;
    for (guint i = 0; i < n; ++i) {
        const GValue* v = gst_value_array_get_value(records, i);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
        const GstStructure* r = gst_value_get_structure(v);
        const gchar* kind = gst_structure_get_string(r, "kind");
        if (!kind) continue;
        const std::string k = kind;
        if (k == "time") {
            // With several time records the last one that has a value wins.
            if (const gchar* value = gst_structure_get_string(r, "value")) f.time = value;
        } else if (k == "regions" || k == "scaled_regions" || k == "plates") {
            // Scaled regions also keep their list under "regions"; only the kind tells them apart.
            const GValue* list = gst_structure_get_value(r, k == "plates" ? "plates" : "regions");
            const guint m = list && GST_VALUE_HOLDS_ARRAY(list) ? gst_value_array_get_size(list) : 0;
            for (guint j = 0; j < m; ++j) {
                const GValue* item = gst_value_array_get_value(list, j);
                if (k == "plates") {
                    // An entry that is not a string still takes a slot, as empty text, to keep the
                    // later plates at their index.
                    f.plates.emplace_back(G_VALUE_HOLDS_STRING(item) && g_value_get_string(item) ? g_value_get_string(item) : "");
                } else if (GST_VALUE_HOLDS_ARRAY(item) && gst_value_array_get_size(item) == 4) {
                    (k == "regions" ? regions : scaled).push_back(k != "regions");
                }
            }
        }
    }
    f.scaled = regions;
    f.scaled.insert(f.scaled.end(), scaled.begin(), scaled.end());
    return f;
}

Overlay overlay_of(GstBuffer* buffer, int width, int height) {
    Overlay o;
    const FromRecords records = from_records(buffer);
    const std::vector<GstVideoRegionOfInterestMeta*> boxes = rois_of(buffer, g_quark_from_static_string("region"));
    // Boxes and flags are paired by index alone, which means something only when the counts agree.
    // Otherwise a box without parameters is taken to be in picture pixels.
    const bool boxes_match = boxes.size() == records.scaled.size();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        GstVideoRegionOfInterestMeta* roi = boxes[i];
        gint gw = 0, gh = 0;
        const GstStructure* p = nebrix_param(roi);
        if (p) {
            // Both grid sizes or neither: with one missing, the box is not scaled on either axis.
            if (!gst_structure_get_int(p, "grid-width", &gw) || !gst_structure_get_int(p, "grid-height", &gh)) gw = gh = 0;
        } else if (boxes_match && records.scaled[i]) {
            gw = nebrix_gst::kScaledGridWidth;
            gh = nebrix_gst::kScaledGridHeight;
        }
        // For example, a grid 100 wide on a picture 1920 wide gives sx = 19.2, and a box with x 10
        // and w 20 runs from 192 to 576. With no grid the factor is 1.
        const double sx = gw > 0 && gh > 0 ? static_cast<double>(width) / gw : 1;
        const double sy = gw > 0 && gh > 0 ? static_cast<double>(height) / gh : 1;
        // The colour follows the number of boxes so far and starts over when the palette runs out.
        const Rgb c = kPalette[o.boxes.size() % std::size(kPalette)];
        // The width and height become double before the addition, so the unsigned sum cannot wrap.
        o.boxes.push_back({roi->x * sx, roi->y * sy, (roi->x + static_cast<double>(roi->w)) * sx,
                           (roi->y + static_cast<double>(roi->h)) * sy, c});
    }
    // A plate's text comes from its own parameter first, then from the records if the counts
    // agree. Failing both it is empty, but the plate keeps its place in the list.
    const std::vector<GstVideoRegionOfInterestMeta*> plates = rois_of(buffer, g_quark_from_static_string("plate"));
    for (std::size_t i = 0; i < plates.size(); ++i) {
        const GstStructure* p = nebrix_param(plates[i]);
        const gchar* text = p ? gst_structure_get_string(p, "text") : nullptr;
        if (text)
            o.plates.emplace_back(text);
        else
            o.plates.push_back(plates.size() == records.plates.size() ? records.plates[i] : std::string());
    }
    o.time = records.time;
    return o;
}

// Draws straight into the decoded frame. Having nothing to draw, or a surface cairo refuses, is
// not a stream error: the picture passes on unchanged.
GstFlowReturn transform_frame_ip(GstVideoFilter* filter, GstVideoFrame* frame) {
    const int width = GST_VIDEO_FRAME_WIDTH(frame), height = GST_VIDEO_FRAME_HEIGHT(frame);
    Overlay o = overlay_of(frame->buffer, width, height);
    GST_LOG_OBJECT(filter, "%zu boxes, %zu plates, time \"%s\"", o.boxes.size(), o.plates.size(), o.time.c_str());
    if (o.boxes.empty() && o.plates.empty() && o.time.empty()) return GST_FLOW_OK;
    // Both formats have the same byte layout; this decides only whether cairo treats the top byte
    // as alpha.
    const bool alpha = GST_VIDEO_INFO_HAS_ALPHA(&frame->info);
    // The surface wraps the frame's own memory with its stride and copies nothing, so it must be
    // gone before the frame is unmapped.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)), alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24,
        width, height, GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        GST_WARNING_OBJECT(filter, "cannot draw on a %dx%d picture", width, height);
        // Cairo returns an error surface rather than null, and it is destroyed like any other.
        cairo_surface_destroy(surface);
        return GST_FLOW_OK;
    }
    cairo_t* c = cairo_create(surface);
    nebrix_tool::draw_overlay(c, o, width, height, nullptr);
    cairo_destroy(c);
    // Completes pending drawing into the frame's memory before the surface is let go.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return GST_FLOW_OK;
}

}  // namespace

static void nebrix_overlay_class_init(NebrixOverlayClass* klass) {
    // The category has to exist before the first log call; class_init runs ahead of any instance.
    GST_DEBUG_CATEGORY_INIT(nebrix_overlay_debug, "nebrixoverlay", 0, "device analytics overlay");
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "Nebrix analytics overlay", "Filter/Editor/Video",
        "Draws the device's region boxes, plate texts and time on the picture, as nebrix snapshot does",
        "Nebrix developers <dev@nebrix.invalid>");
    // Only the in-place method is set, so the base class passes one writable frame that is both
    // input and output.
    GST_VIDEO_FILTER_CLASS(klass)->transform_frame_ip = transform_frame_ip;
}

// The instance adds no fields to its parent, so there is nothing to set up.
static void nebrix_overlay_init(NebrixOverlay*) {}

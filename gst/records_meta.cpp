/*
 * Turns one frame's decoded user data into metadata on a GStreamer buffer. Each record is first
 * rendered as JSON and then converted recursively into GValues and GstStructures, so both kinds of
 * meta carry the same field names and value types. add_frame_metas fills the custom meta first,
 * then adds region-of-interest metas for boxes, and last those for plates. The order matters
 * because a plate finds its box by position in the list that the two box passes build up.
 */
#include "records_meta.h"

#include <algorithm>
#include <limits>

#include <gst/video/video.h>

#include "bytes.h"

namespace nebrix_gst {

namespace {

using Json = nlohmann::ordered_json;
using nebrix_tool::FrameUserData;
using nebrix_tool::fragment_name;
using nebrix_tool::Record;
using nebrix_tool::record_json;
using nebrix_tool::selection_name;
using nebrix_tool::ValueForm;

// Declared early because object_structure and json_to_value call each other for nested objects.
void json_to_value(const Json& j, GValue* v);

// Picks the narrowest of two types by value, so one field can change type between frames:
// 2147483647 becomes an int, 2147483648 an int64. Readers must accept both.
void integer_value(int64_t n, GValue* v) {
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
        g_value_init(v, G_TYPE_INT);
        g_value_set_int(v, static_cast<int>(n));
    } else {
        g_value_init(v, G_TYPE_INT64);
        g_value_set_int64(v, n);
    }
}

GstStructure* object_structure(const char* name, const Json& j) {
    GstStructure* s = gst_structure_new_empty(name);
    for (auto& [k, item] : j.items()) {
        GValue v = G_VALUE_INIT;
        json_to_value(item, &v);
        // The structure takes over the contents of v, so v is not unset here.
        gst_structure_take_value(s, k.c_str(), &v);
    }
    return s;
}

void json_to_value(const Json& j, GValue* v) {
    switch (j.type()) {
        case Json::value_t::boolean:
            g_value_init(v, G_TYPE_BOOLEAN);
            g_value_set_boolean(v, j.get<bool>());
            return;
        case Json::value_t::number_integer: integer_value(j.get<int64_t>(), v); return;
        case Json::value_t::number_unsigned: {
            uint64_t n = j.get<uint64_t>();
            // Unsigned values that fit an int64 go through integer_value, so a number gets the
            // same type whether the JSON holds it as signed or unsigned; only larger ones become
            // uint64.
            if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                integer_value(static_cast<int64_t>(n), v);
            } else {
                g_value_init(v, G_TYPE_UINT64);
                g_value_set_uint64(v, n);
            }
            return;
        }
        case Json::value_t::number_float:
            g_value_init(v, G_TYPE_DOUBLE);
            g_value_set_double(v, j.get<double>());
            return;
        case Json::value_t::string: {
            // Device texts are bytes; structures hold UTF-8, so foreign bytes become U+FFFD
            // as in inspect's JSON.
            const std::string& text = j.get_ref<const std::string&>();
            g_value_init(v, G_TYPE_STRING);
            g_value_take_string(v, g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
            return;
        }
        case Json::value_t::array:
            g_value_init(v, GST_TYPE_ARRAY);
            for (const Json& item : j) {
                GValue e = G_VALUE_INIT;
                json_to_value(item, &e);
                gst_value_array_append_and_take_value(v, &e);
            }
            return;
        case Json::value_t::object:
            g_value_init(v, GST_TYPE_STRUCTURE);
            g_value_take_boxed(v, object_structure("object", j));
            return;
        default:
            // Null and other kinds without a counterpart become an empty string, which keeps the
            // field present.
            g_value_init(v, G_TYPE_STRING);
            g_value_set_string(v, "");
            return;
    }
}

// The parameter structure of a region-of-interest meta: the record's fields.
GstStructure* roi_param(const Record& r, const Json& extra) {
    Json j = record_json(r);
    // An extra replaces a record field of the same name; new names go at the end.
    for (auto& [k, v] : extra.items()) j[k] = v;
    return object_structure(kRoiParamName, j);
}

struct Box {
    guint x, y, w, h;
    bool scaled;
};

// Needs an array of at least four entries, which the caller checks. Corners may come in either
// order: [100, 80, 20, 200] gives x 20, y 80, width 80, height 120. An entry that is not a number
// counts as 0.
Box box_of(const Json& region, bool scaled) {
    auto at = [&](std::size_t i) { return region[i].is_number() ? region[i].get<int64_t>() : 0; };
    const int64_t x1 = at(0), y1 = at(1), x2 = at(2), y2 = at(3);
    auto u = [](int64_t v) { return static_cast<guint>(std::clamp<int64_t>(v, 0, 0xFFFFFFFF)); };
    return {u(std::min(x1, x2)), u(std::min(y1, y2)), u(std::max(x1, x2) - std::min(x1, x2)),
            u(std::max(y1, y2) - std::min(y1, y2)), scaled};
}

}  // namespace

void register_records_meta() {
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        static const gchar* tags[] = {nullptr};
        gst_meta_register_custom(kRecordsMetaName, tags, nullptr, nullptr, nullptr);
        g_once_init_leave(&once, 1);
    }
}

void add_frame_metas(GstBuffer* buffer, const FrameFields& frame) {
    register_records_meta();
    // user_data is null by default in FrameFields, so the caller must set it.
    const FrameUserData& ud = *frame.user_data;

    GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, kRecordsMetaName);
    GstStructure* s = gst_custom_meta_get_structure(meta);
    // The arguments are variadic and get no conversion to the type named, hence the explicit cast
    // for the 64-bit offset.
    gst_structure_set(s, "offset", G_TYPE_UINT64, static_cast<guint64>(frame.offset), "frame_no",
                      G_TYPE_INT, frame.frame_no, "encryption", G_TYPE_STRING, frame.encryption,
                      "selection", G_TYPE_STRING, selection_name(ud.selection), nullptr);
    // These fields, like "fragment" below, are absent rather than empty when they do not apply, so
    // readers must test for them.
    if (ud.selection != FrameUserData::Selection::None)
        gst_structure_set(s, "encode", G_TYPE_STRING, nebrix_tool::encode_name(ud.encode),
                          "result", G_TYPE_INT, ud.result, nullptr);
    if (ud.fragment != FrameUserData::Fragment::None)
        gst_structure_set(s, "fragment", G_TYPE_STRING, fragment_name(ud.fragment), nullptr);
    // Added even when the frame has no records, as an empty array.
    GValue records = G_VALUE_INIT;
    g_value_init(&records, GST_TYPE_ARRAY);
    for (const Record& r : ud.records) {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_STRUCTURE);
        g_value_take_boxed(&v, object_structure("record", record_json(r)));
        gst_value_array_append_and_take_value(&records, &v);
    }
    gst_structure_take_value(s, "records", &records);

    // Boxes in the order a snapshot draws them: regions first, then scaled regions; plate i
    // goes with box i.
    std::vector<Box> boxes;
    const GQuark region_type = g_quark_from_static_string("region");
    const GQuark plate_type = g_quark_from_static_string("plate");
    auto add_boxes = [&](ValueForm form) {
        for (const Record& r : ud.records) {
            if (r.kind->form != form || !r.fields.contains("regions")) continue;
            const bool scaled = form == ValueForm::ScaledRegions;
            // Counts within one record, while the id counts across the frame: records with 2 and 1
            // regions give ids 0, 1, 2 and indexes 0, 1, 0. A malformed region uses up neither
            // number.
            int index = 0;
            for (const Json& region : r.fields["regions"]) {
                if (!region.is_array() || region.size() != 4) continue;
                Box b = box_of(region, scaled);
                GstVideoRegionOfInterestMeta* roi =
                    gst_buffer_add_video_region_of_interest_meta_id(buffer, region_type, b.x, b.y, b.w, b.h);
                // Taken before the push, so the id equals the box's place in boxes, the same
                // number a plate reports as "box".
                roi->id = static_cast<gint>(boxes.size());
                Json extra;
                extra["region"] = region;
                extra["index"] = index++;
                if (scaled) {
                    extra["grid-width"] = kScaledGridWidth;
                    extra["grid-height"] = kScaledGridHeight;
                }
                // The meta owns the parameter structure from here on.
                gst_video_region_of_interest_meta_add_param(roi, roi_param(r, extra));
                boxes.push_back(b);
            }
        }
    };
    add_boxes(ValueForm::Regions);
    add_boxes(ValueForm::ScaledRegions);
    // Runs on across records, as box numbers do. With two regions, one scaled region and four
    // plates, plates 0 and 1 take the regions, plate 2 the scaled region, and plate 3 an all-zero
    // rectangle.
    std::size_t plate_no = 0;
    for (const Record& r : ud.records) {
        if (r.kind->form != ValueForm::Plates || !r.fields.contains("plates")) continue;
        int index = 0;
        for (const Json& plate : r.fields["plates"]) {
            Box b = plate_no < boxes.size() ? boxes[plate_no] : Box{0, 0, 0, 0, false};
            GstVideoRegionOfInterestMeta* roi =
                gst_buffer_add_video_region_of_interest_meta_id(buffer, plate_type, b.x, b.y, b.w, b.h);
            roi->id = static_cast<gint>(plate_no);
            Json extra;
            extra["text"] = plate;
            extra["index"] = index++;
            // A missing "box" tells readers that the rectangle is only a placeholder. The grid
            // size is repeated for a scaled box because the plate's coordinates are then on that
            // grid too.
            if (plate_no < boxes.size()) {
                extra["box"] = static_cast<int>(plate_no);
                if (b.scaled) {
                    extra["grid-width"] = kScaledGridWidth;
                    extra["grid-height"] = kScaledGridHeight;
                }
            }
            gst_video_region_of_interest_meta_add_param(roi, roi_param(r, extra));
            ++plate_no;
        }
    }
}

}  // namespace nebrix_gst

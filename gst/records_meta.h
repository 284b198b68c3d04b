// The metadata nebrixdemux puts on each access unit: every user-data record of the frame in
// one custom meta ("NebrixRecordsMeta": the frame's fields and a "records" array of one
// structure per record, with the field names of `nebrix inspect --json`), and the regions,
// scaled regions and plates as region-of-interest metas that other elements understand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "records.h"

namespace nebrix_gst {

inline constexpr const char* kRecordsMetaName = "NebrixRecordsMeta";
// The parameter structure of the region-of-interest metas.
inline constexpr const char* kRoiParamName = "nebrix-record";
// Scaled regions are stored on this grid; their metas carry it as "grid-width" and
// "grid-height" so that an element that knows the picture can scale them.
inline constexpr int kScaledGridWidth = 176;
inline constexpr int kScaledGridHeight = 144;

// Registers the custom meta once; safe to call from any thread.
void register_records_meta();

struct FrameFields {
    uint64_t offset = 0;
    int32_t frame_no = 0;
    const char* encryption = "clear";  // as inspect names it: clear, decrypted
    const nebrix_tool::FrameUserData* user_data = nullptr;
};

// Adds the records meta and the region-of-interest metas to a writable buffer.
void add_frame_metas(GstBuffer* buffer, const FrameFields& frame);

}  // namespace nebrix_gst

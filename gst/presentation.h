// Presentation timestamps of H.264 streams with reordered pictures (B-frames): frames come
// in decoding order, one time each; a picture is shown at the time of its group's IDR
// picture plus its picture order count in frame steps. All presentation times lie a fixed
// two frames behind, so that no picture is shown before it is decoded; a stream reordered
// deeper than that is shown no earlier than it is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <gst/gst.h>

#include "video_stream.h"

namespace nebrix_gst {

class PresentationTimes {
public:
    static constexpr int kDelayFrames = 2;

    // `unit`: an H.264 access unit in decoding order; `dts` its decoding time. Nothing when
    // the stream gives no picture order (no parameter sets yet, poc_type 1 and 2, which
    // need no reordering or are rare).
    std::optional<GstClockTime> next(std::span<const uint8_t> unit, GstClockTime dts, GstClockTime duration);
    // After a seek to an IDR picture: nothing of the groups before counts.
    void reset() { *this = PresentationTimes{}; }

private:
    std::optional<int64_t> picture_order(std::span<const uint8_t> unit, bool& idr);

    nebrix_tool::H264Headers headers_;
    int64_t prev_msb_ = 0;
    uint32_t prev_lsb_ = 0;
    bool group_ = false;         // an IDR picture was seen
    GstClockTime group_time_ = 0;
    int64_t group_poc_ = 0;
    int64_t step_ = 2;           // picture order counts per frame: 2 (frames), 1 for some encoders
};

}  // namespace nebrix_gst

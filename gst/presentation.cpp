#include "presentation.h"

#include <algorithm>

namespace nebrix_gst {

std::optional<int64_t> PresentationTimes::picture_order(std::span<const uint8_t> unit, bool& idr) {
    nebrix_tool::NalWalker walker(unit);
    nebrix_tool::NalUnit nal;
    std::optional<nebrix_tool::H264Headers::Slice> slice;
    while (walker.next(nal)) {
        const std::span<const uint8_t> n = unit.subspan(nal.header, nal.end - nal.header);
        if (n.empty()) continue;
        const unsigned type = n[0] & 0x1F;
        if (type == 7 || type == 8) headers_.parameter_set(n);
        if (!slice && (type == 1 || type == 5)) slice = headers_.slice(n);
    }
    if (!slice || !slice->parsed || slice->poc_type != 0 || slice->poc_lsb_bits == 0) return std::nullopt;
    idr = slice->idr;
    if (idr) prev_msb_ = prev_lsb_ = 0;
    // The most significant part from the last reference picture's (8.2.1.1).
    const int64_t max_lsb = int64_t{1} << slice->poc_lsb_bits;
    const int64_t lsb = slice->poc_lsb, prev = prev_lsb_;
    int64_t msb = prev_msb_;
    if (lsb < prev && prev - lsb >= max_lsb / 2)
        msb += max_lsb;
    else if (lsb > prev && lsb - prev > max_lsb / 2)
        msb -= max_lsb;
    if (slice->nal_ref_idc != 0) {
        prev_msb_ = msb;
        prev_lsb_ = static_cast<uint32_t>(lsb);
    }
    return msb + lsb + std::min<int64_t>(0, slice->delta_poc_bottom);
}

std::optional<GstClockTime> PresentationTimes::next(std::span<const uint8_t> unit, GstClockTime dts,
                                                    GstClockTime duration) {
    bool idr = false;
    const std::optional<int64_t> poc = picture_order(unit, idr);
    if (!poc) return std::nullopt;
    if (idr || !group_) {
        group_ = true;
        group_time_ = dts;
        group_poc_ = *poc;
        step_ = 2;
    }
    if ((*poc - group_poc_) % 2 != 0) step_ = 1;
    // Leading pictures of an open group sort before its first; they are not shown earlier.
    const int64_t frames = std::max<int64_t>(0, (*poc - group_poc_) / step_);
    const GstClockTime shown = group_time_ + static_cast<GstClockTime>(frames + kDelayFrames) * duration;
    return std::max(shown, dts);
}

}  // namespace nebrix_gst

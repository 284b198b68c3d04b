#include "presentation.h"

#include <algorithm>

namespace nebrix_gst {

std::optional<int64_t> PresentationTimes::h264_order(std::span<const uint8_t> unit, bool& idr) {
    nebrix_tool::NalWalker walker(unit);
    nebrix_tool::NalUnit nal;
    std::optional<nebrix_tool::H264Headers::Slice> slice;
    while (walker.next(nal)) {
        const std::span<const uint8_t> n = unit.subspan(nal.header, nal.end - nal.header);
        if (n.empty()) continue;
        const unsigned type = n[0] & 0x1F;
        if (type == 7 || type == 8) h264_.parameter_set(n);
        if (!slice && (type == 1 || type == 5)) slice = h264_.slice(n);
    }
    if (!slice || !slice->parsed || slice->poc_type != 0 || slice->poc_lsb_bits == 0) return std::nullopt;
    idr = slice->idr;
    if (idr) p_.prev_msb = p_.prev_lsb = 0;
    // The most significant part from the last reference picture's (8.2.1.1).
    const int64_t max_lsb = int64_t{1} << slice->poc_lsb_bits;
    const int64_t lsb = slice->poc_lsb, prev = p_.prev_lsb;
    int64_t msb = p_.prev_msb;
    if (lsb < prev && prev - lsb >= max_lsb / 2)
        msb += max_lsb;
    else if (lsb > prev && lsb - prev > max_lsb / 2)
        msb -= max_lsb;
    if (slice->nal_ref_idc != 0) {
        p_.prev_msb = msb;
        p_.prev_lsb = static_cast<uint32_t>(lsb);
    }
    return msb + lsb + std::min<int64_t>(0, slice->delta_poc_bottom);
}

std::optional<GstClockTime> PresentationTimes::next(nebrix_tool::VideoCodec codec, std::span<const uint8_t> unit,
                                                    GstClockTime dts, GstClockTime duration) {
    const bool h265 = codec == nebrix_tool::VideoCodec::H265;
    last_held_ = false;
    duration_ = duration;
    bool begins = false;
    unsigned type = 0;
    std::optional<int64_t> poc;
    if (h265) {
        if (auto picture = h265_.next(unit)) {
            poc = picture->poc;
            begins = picture->restart;
            type = picture->nal_type;
        }
    } else {
        poc = h264_order(unit, begins);
    }
    if (p_.group && p_.last_dts != GST_CLOCK_TIME_NONE && dts != GST_CLOCK_TIME_NONE) {
        const int64_t jump = static_cast<int64_t>(dts) - static_cast<int64_t>(p_.last_dts + duration);
        p_.group_time = static_cast<GstClockTime>(std::max<int64_t>(0, static_cast<int64_t>(p_.group_time) + jump));
    }
    p_.last_dts = dts;
    if (!holding_.empty()) {
        // Leading pictures (RADL 6, 7; RASL 8, 9) and units without a picture order stay
        // behind the IRAP picture. RASL pictures of an IRAP picture that starts the count
        // are not shown: they do not count.
        const bool leading = poc && type >= 6 && type <= 9;
        if ((leading || !poc) && holding_.size() < kMostHeld) {
            holding_.push_back({leading && type <= 7 ? poc : std::nullopt, dts});
            last_held_ = true;
            return dts;
        }
        settle();
    }
    if (!poc) return std::nullopt;
    if (begins || !p_.group) {
        p_.group = true;
        p_.group_time = dts;
        p_.group_poc = *poc;
        // H.265 counts pictures, one a frame.
        p_.step = h265 ? 1 : 2;
    }
    if (!h265 && (*poc - p_.group_poc) % 2 != 0) p_.step = 1;
    const GstClockTime t = shown(*poc, dts);
    // BLA_W_LP, BLA_W_RADL, IDR_W_RADL and CRA pictures may have RADL pictures behind them;
    // IDR_N_LP and BLA_N_LP have none.
    if (h265 && begins && (type == 16 || type == 17 || type == 19 || type == 21)) {
        holding_.push_back({*poc, dts});
        last_held_ = true;
    }
    return t;
}

GstClockTime PresentationTimes::shown(int64_t poc, GstClockTime dts) const {
    // Pictures that sort before the first of their count are not shown earlier than it.
    const int64_t frames = std::max<int64_t>(0, (poc - p_.group_poc) / p_.step);
    return std::max(p_.group_time + static_cast<GstClockTime>(frames + kDelayFrames) * duration_, dts);
}

int64_t PresentationTimes::first_held_poc() const {
    int64_t first = p_.group_poc;
    for (const Held& h : holding_)
        if (h.poc) first = std::min(first, *h.poc);
    return first;
}

void PresentationTimes::settle() {
    // The first leading picture is shown where the IRAP picture would have been.
    p_.group_poc = first_held_poc();
    for (const Held& h : holding_) released_.push_back(h.poc ? shown(*h.poc, h.dts) : h.dts);
    holding_.clear();
}

PresentationTimes::Position PresentationTimes::position() const {
    Position p = p_;
    if (!holding_.empty()) p.group_poc = first_held_poc();
    p.h265 = h265_.state();
    return p;
}

void PresentationTimes::restore(const Position& p) {
    p_ = p;
    h265_.restore(p.h265);
    holding_.clear();
    released_.clear();
    last_held_ = false;
}

}  // namespace nebrix_gst

/*
 * Cuts H.264 and H.265 byte streams into NAL units and access units and reads just enough of their
 * headers to describe each unit. NalReader finds NAL units in a file descriptor's bytes,
 * UnitCutter decides where one picture's unit ends, and UnitReader joins both and hands out whole
 * units. NalWalker and UnitDescriber do the same for bytes already in memory. Slice headers can be
 * read only with the parameter sets they refer to, so the header classes keep state and must see
 * NAL units in stream order.
 */
#include "video_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace nebrix_tool {

namespace {

// Reads bits of a NAL unit's payload, skipping the emulation-prevention byte of every
// 00 00 03. Reads past the end give zero bits and set `overrun`.
class BitReader {
public:
    // Only the span is kept, so the bytes must outlive the reader.
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    // Bits come out highest first; bit_ counts those still unread in cur_, and 0 makes the next
    // call load a byte.
    unsigned bit() {
        if (bit_ == 0) {
            if (!load()) {
                overrun = true;
                return 0;
            }
        }
        --bit_;
        return (cur_ >> bit_) & 1;
    }
    // ue(v): at most 31 leading zero bits; longer runs are not a number of this syntax.
    std::optional<uint32_t> ue() {
        // Example: the bits 00101 have two leading zeros, then v goes from 1 over 2 to 5, and the
        // result is 4.
        int zeros = 0;
        while (bit() == 0) {
            if (overrun || ++zeros > 31) return std::nullopt;
        }
        // With 31 zeros v reaches at most 2^32 - 1, so the result after subtracting 1 fits 32
        // bits.
        uint64_t v = 1;
        for (int i = 0; i < zeros; ++i) v = v << 1 | bit();
        if (overrun) return std::nullopt;
        return static_cast<uint32_t>(v - 1);
    }
    // n is at most 32; with more, the first bits would be shifted out. Past the end it still
    // returns a number, so callers look at `overrun`.
    uint32_t bits(unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = v << 1 | bit();
        return v;
    }
    std::optional<int32_t> se() {
        auto k = ue();
        if (!k) return std::nullopt;
        // The codes 1, 2, 3, 4 stand for 1, -1, 2, -2: for k = 4, v is 5 / 2 = 2 and the even code
        // makes it -2. The sum is 64-bit so that adding 1 cannot wrap.
        const int64_t v = (int64_t{*k} + 1) / 2;
        return static_cast<int32_t>(*k % 2 ? v : -v);
    }
    // A byte of an SEI message (the payloads are byte aligned).
    std::optional<uint8_t> byte() {
        auto v = static_cast<uint8_t>(bits(8));
        if (overrun) return std::nullopt;
        return v;
    }
    // Once set it stays set, so a parser may read several fields in a row and check a single time
    // at the end.
    bool overrun = false;

private:
    // Drops the 03 of 00 00 03, so the bytes 00 00 03 01 are read as 00 00 01. The zero count
    // starts again after a dropped byte, because the following byte may open a new 00 00 03 run.
    bool load() {
        if (pos_ >= bytes_.size()) return false;
        uint8_t b = bytes_[pos_++];
        if (b == 3 && zeros_ >= 2) {
            zeros_ = 0;
            if (pos_ >= bytes_.size()) return false;
            b = bytes_[pos_++];
        }
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        cur_ = b;
        bit_ = 8;
        return true;
    }

    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    int zeros_ = 0;
    uint8_t cur_ = 0;
    int bit_ = 0;
};

// The recovery point message among the SEI messages of `rbsp` (payload type 6): its first
// field, a count in ue(v) (H.264) or se(v) (H.265).
std::optional<int32_t> recovery_point(std::span<const uint8_t> rbsp, VideoCodec codec) {
    BitReader r(rbsp);
    // Each message: type and size as runs of 0xFF plus a last byte, then the payload.
    for (int messages = 0; messages < 64; ++messages) {
        // A value of 260 is coded as FF 05, since 255 + 5 = 260; any byte other than FF ends the
        // number.
        auto number = [&r]() -> std::optional<uint32_t> {
            uint32_t v = 0;
            for (;;) {
                auto b = r.byte();
                if (!b) return std::nullopt;
                v += *b;
                if (*b != 0xFF) return v;
                // The cap ends an overlong run of FF bytes long before the sum could wrap.
                if (v > (1u << 24)) return std::nullopt;
            }
        };
        auto type = number();
        if (!type || *type == 0x80) return std::nullopt;  // the end: rbsp trailing bits
        auto size = number();
        if (!size) return std::nullopt;
        if (*type == 6) {
            if (codec == VideoCodec::H264) {
                auto cnt = r.ue();
                if (!cnt || *cnt > INT32_MAX) return std::nullopt;
                return static_cast<int32_t>(*cnt);
            }
            return r.se();
        }
        // Skipping goes through the reader, not by moving a position, because the size does not
        // count emulation-prevention bytes.
        for (uint32_t i = 0; i < *size; ++i)
            if (!r.byte()) return std::nullopt;
    }
    return std::nullopt;
}

// Classifies by the low five bits of the one-byte header. Only slices, which set vcl, make a unit
// hold a picture; starts_unit marks types that cannot follow a picture's slices within the same
// unit.
NalInfo h264_info(std::span<const uint8_t> nal) {
    NalInfo info;
    if (nal.empty() || (nal[0] & 0x80)) return info;  // no header, or the forbidden bit
    const unsigned type = nal[0] & 0x1F;
    switch (type) {
        case 1:    // non-IDR slice
        case 2:    // slice data partition A
        case 5: {  // IDR slice
            info.vcl = true;
            BitReader r(nal.subspan(1));
            auto first_mb = r.ue();
            info.first_slice = first_mb && *first_mb == 0;
            // slice_type 2, 4, 7, 9: I and SI slices.
            auto slice_type = r.ue();
            // Types 5 to 9 repeat 0 to 4 for pictures whose slices are all alike, so the remainder
            // by 5 folds them: 7 gives 2 (I) and 9 gives 4 (SI).
            info.intra = type == 5 || (slice_type && (*slice_type % 5 == 2 || *slice_type % 5 == 4));
            info.random_access = type == 5;
            return info;
        }
        case 3:  // partitions B and C continue their slice
        case 4: info.vcl = true; return info;
        case 6:  // SEI
            info.starts_unit = true;
            info.recovery = recovery_point(nal.subspan(1), VideoCodec::H264);
            return info;
        case 7:   // sequence parameter set
        case 8:   // picture parameter set
        case 9:   // access unit delimiter
        case 15:  // subset sequence parameter set
        case 16:
        case 17:
        case 18: info.starts_unit = true; return info;
        // A prefix NAL unit belongs to the slice behind it, so it does not decide by itself;
        // UnitCutter remembers its position until that slice shows whether a new picture begins.
        case 14: info.starts_with_next = true; return info;
        default: return info;  // end of sequence or stream, filler, extensions, auxiliary slices
    }
}

NalInfo h265_info(std::span<const uint8_t> nal) {
    NalInfo info;
    if (nal.size() < 2 || (nal[0] & 0x80)) return info;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    // The layer id's six bits straddle the two header bytes. For 40 01 the type is 0x40 >> 1 = 32
    // (VPS) and the layer is 0.
    const unsigned layer = (nal[0] & 1u) << 5 | nal[1] >> 3;
    // NAL units of other layers belong to the base layer's access unit.
    if (layer != 0) return info;
    if (type <= 31) {
        info.vcl = true;
        // The slice header's first bit tells whether the segment opens a picture, so it can be
        // tested without a bit reader.
        info.first_slice = nal.size() > 2 && (nal[2] & 0x80);
        // Types 16 to 23 are the random access pictures. `intra` follows from the type alone here;
        // the slice type is not read.
        info.random_access = type >= 16 && type <= 23;
        info.intra = info.random_access;
        return info;
    }
    if (type == 39) info.recovery = recovery_point(nal.subspan(2), VideoCodec::H265);
    // VPS, SPS, PPS, delimiter, prefix SEI, reserved 41-44, unspecified 48-55.
    info.starts_unit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                       (type >= 48 && type <= 55);
    return info;
}

}  // namespace

std::string_view codec_name(VideoCodec codec) { return codec == VideoCodec::H265 ? "h265" : "h264"; }

// Searches for the 01 and then checks the two bytes before it, so memchr can run over most of the
// data. Returns the position of 00 00 01, or bytes.size() when there is none. For 00 00 00 01 it
// returns 1, and callers step back over the extra zero themselves.
std::size_t find_start_code(std::span<const uint8_t> bytes, std::size_t from) {
    const uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    // The 01 of a start code at `from` lies two bytes further, so nothing earlier needs a look.
    std::size_t i = from + 2;
    while (i < n) {
        const void* hit = std::memchr(p + i, 1, n - i);
        if (!hit) break;
        i = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - p);
        if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
        // The next 01 that can end a start code lies at least one byte further.
        ++i;
    }
    return n;
}

// next_ becomes the first start code, or the size when there is none, in which case next() returns
// false at once. leading_ counts the bytes in front of it.
NalWalker::NalWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {
    std::size_t sc = find_start_code(bytes, 0);
    next_ = sc > 0 && sc < bytes.size() && bytes[sc - 1] == 0 ? sc - 1 : sc;
    leading_ = next_;
}

// Each unit runs from its start code to the next one, and `end` becomes the next `begin`, so the
// units follow each other without gaps. Reading next_ + 2 is in range because a start code has at
// least three bytes.
bool NalWalker::next(NalUnit& nal) {
    if (next_ >= bytes_.size()) return false;
    nal.begin = next_;
    // The start code's 00 00 01 lies at begin or, for four bytes, one further.
    nal.header = bytes_[next_ + 2] == 1 ? next_ + 3 : next_ + 4;
    // The search starts at the header, so a start code right behind another gives an empty unit
    // with end equal to header; callers have to expect empty spans.
    std::size_t sc = find_start_code(bytes_, nal.header);
    // A zero byte right in front of 00 00 01 makes it a four-byte start code.
    nal.end = sc < bytes_.size() && sc > nal.header && bytes_[sc - 1] == 0 ? sc - 1 : sc;
    next_ = nal.end;
    return true;
}

NalInfo nal_info(VideoCodec codec, std::span<const uint8_t> nal) {
    return codec == VideoCodec::H264 ? h264_info(nal) : h265_info(nal);
}

bool is_userdata_container(std::span<const uint8_t> nal, std::optional<VideoCodec> codec) {
    auto payload_type = [](uint8_t b) { return b == 0xF0 || b == 0xF1; };
    if (codec != VideoCodec::H265 && nal.size() >= 2 && nal[0] == 0x06 && payload_type(nal[1]))
        return true;
    return codec != VideoCodec::H264 && nal.size() >= 3 && nal[0] == 0x4E && nal[1] == 0x01 &&
           payload_type(nal[2]);
}

// Keeps the few fields that slice() needs, under the set's id; a later set with the same id
// replaces the earlier one. A return before the store leaves the old entry in place.
void H264Headers::parameter_set(std::span<const uint8_t> nal) {
    if (nal.empty()) return;
    const unsigned type = nal[0] & 0x1F;
    BitReader r(nal.subspan(1));
    if (type == 8) {
        // Initialisers in one declaration run from left to right, so the ids are read in the order
        // the stream has them.
        auto pps_id = r.ue(), sps_id = r.ue();
        if (!pps_id || !sps_id || *pps_id >= pps_.size() || *sps_id >= sps_.size()) return;
        r.bit();  // entropy_coding_mode_flag
        Pps p;
        p.sps_id = *sps_id;
        p.bottom_field_poc = r.bit();
        // A set that ran out of bits is stored as not valid, so slices that refer to it stay
        // unparsed.
        p.valid = !r.overrun;
        pps_[*pps_id] = p;
        return;
    }
    if (type != 7) return;
    const unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level_idc
    auto sps_id = r.ue();
    if (!sps_id || *sps_id >= sps_.size()) return;
    Sps s;
    // These profiles carry chroma format, bit depths and scaling lists before the frame number
    // size; in others that size follows at once. A profile missing here would shift every later
    // field.
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
        case 138: case 139: case 134: case 135: {
            auto chroma = r.ue();
            if (!chroma || *chroma > 3) return;
            if (*chroma == 3) s.separate_colour_plane = r.bit();
            if (!r.ue() || !r.ue()) return;  // bit depths
            r.bit();                         // qpprime_y_zero_transform_bypass_flag
            if (r.bit()) {                   // seq_scaling_matrix_present_flag
                // There are six 4x4 lists, then two 8x8 ones, or six with 4:4:4 chroma.
                const int lists = *chroma == 3 ? 12 : 8;
                for (int i = 0; i < lists; ++i) {
                    if (!r.bit()) continue;
                    int last = 8, next = 8;
                    // The lists are read only to get past them. Once `next` is 0 the rest of the
                    // list repeats the last value and no more deltas are coded, so reading on
                    // would eat other fields.
                    for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0; ++j) {
                        auto delta = r.se();
                        if (!delta) return;
                        next = (last + *delta + 256) % 256;
                        last = next == 0 ? last : next;
                    }
                }
            }
            break;
        }
        default: break;
    }
    auto frame_num = r.ue(), poc_type = r.ue();
    if (!frame_num || *frame_num > 12 || !poc_type || *poc_type > 2) return;
    // Coded as the size minus 4, so the accepted 0 to 12 give 4 to 16 bits.
    s.frame_num_bits = *frame_num + 4;
    s.poc_type = *poc_type;
    if (s.poc_type == 0) {
        auto lsb = r.ue();
        if (!lsb || *lsb > 12) return;
        s.poc_lsb_bits = *lsb + 4;
    } else if (s.poc_type == 1) {
        s.delta_poc_always_zero = r.bit();
        if (!r.se() || !r.se()) return;
        auto cycle = r.ue();
        if (!cycle || *cycle > 255) return;
        // The offsets are not kept, but must be read to reach the fields behind them.
        for (uint32_t i = 0; i < *cycle; ++i)
            if (!r.se()) return;
    }
    if (!r.ue()) return;  // max_num_ref_frames
    r.bit();              // gaps_in_frame_num_value_allowed_flag
    if (!r.ue() || !r.ue()) return;  // picture size
    // When this is false, slice headers carry a field flag, which slice() must then read.
    s.frame_mbs_only = r.bit();
    s.valid = !r.overrun;
    sps_[*sps_id] = s;
}

// Returns nothing when even the first two fields cannot be read. Otherwise it returns what it got,
// with `parsed` set only if the parameter sets were known and the bits sufficed; first_mb, idr,
// nal_ref_idc and intra are usable either way.
std::optional<H264Headers::Slice> H264Headers::slice(std::span<const uint8_t> nal) const {
    if (nal.empty()) return std::nullopt;
    Slice s;
    const unsigned type = nal[0] & 0x1F;
    s.nal_ref_idc = (nal[0] >> 5) & 3;
    s.idr = type == 5;
    BitReader r(nal.subspan(1));
    auto first_mb = r.ue(), slice_type = r.ue();
    if (!first_mb || !slice_type) return std::nullopt;
    s.first_mb = *first_mb;
    // slice_type 2, 4, 7, 9: I and SI slices.
    s.intra = s.idr || *slice_type % 5 == 2 || *slice_type % 5 == 4;
    auto pps_id = r.ue();
    if (!pps_id || *pps_id >= pps_.size() || !pps_[*pps_id].valid) return s;
    const Pps& pps = pps_[*pps_id];
    // The index needs no check here: parameter_set() stored the PPS only after checking its
    // sps_id.
    const Sps& sps = sps_[pps.sps_id];
    if (!sps.valid) return s;
    s.pps_id = *pps_id;
    // The fields from here on have no markers; each is present or sized as the parameter sets say,
    // and one wrong width would garble all that follow.
    if (sps.separate_colour_plane) r.bits(2);
    s.frame_num = r.bits(sps.frame_num_bits);
    s.max_frame_num_log2 = sps.frame_num_bits;
    if (!sps.frame_mbs_only) {
        s.field = r.bit();
        if (s.field) s.bottom = r.bit();
    }
    if (s.idr) {
        auto id = r.ue();
        if (!id) return s;
        s.idr_pic_id = *id;
    }
    s.poc_type = sps.poc_type;
    if (sps.poc_type == 0) {
        s.poc_lsb = r.bits(sps.poc_lsb_bits);
        s.poc_lsb_bits = sps.poc_lsb_bits;
        // The bottom field's offset is coded only for whole frames, and only if the PPS announces
        // it.
        if (pps.bottom_field_poc && !s.field) {
            auto d = r.se();
            if (!d) return s;
            s.delta_poc_bottom = *d;
        }
    } else if (sps.poc_type == 1 && !sps.delta_poc_always_zero) {
        auto d0 = r.se();
        if (!d0) return s;
        s.delta_poc[0] = *d0;
        if (pps.bottom_field_poc && !s.field) {
            auto d1 = r.se();
            if (!d1) return s;
            s.delta_poc[1] = *d1;
        }
    }
    s.parsed = !r.overrun;
    return s;
}

namespace {

// NAL unit header of H.265: type, and whether it belongs to the base layer.
unsigned h265_type(std::span<const uint8_t> nal) { return (nal[0] >> 1) & 0x3F; }
// Also checks that both header bytes exist, so it has to come before h265_type(), which reads the
// first byte unchecked.
bool h265_base_layer(std::span<const uint8_t> nal) {
    return nal.size() >= 2 && !(nal[0] & 0x80) && ((nal[0] & 1u) << 5 | nal[1] >> 3) == 0;
}

// profile_tier_level(1, max_sub_layers_minus1): only skipped.
void skip_profile_tier_level(BitReader& r, unsigned max_sub_layers_minus1) {
    r.bits(32);  // profile space, tier, profile idc, 24 of the compatibility flags
    r.bits(32);  // the last 8 compatibility flags, source flags and 20 constraint bits
    r.bits(32);  // 23 constraint bits, the inbld flag, level idc
    // The caller refuses more than 6 sub-layers, which keeps the indexes inside these arrays.
    bool profile[8] = {}, level[8] = {};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        profile[i] = r.bit();
        level[i] = r.bit();
    }
    // Padding fills the flags up to eight pairs: with 2 sub-layers, two pairs are flags and six
    // are skipped, 16 bits in all.
    if (max_sub_layers_minus1 > 0)
        for (unsigned i = max_sub_layers_minus1; i < 8; ++i) r.bits(2);
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer's profile takes 88 bits, read in parts because bits() gives at most 32 at a
        // time.
        if (profile[i]) {
            r.bits(32);
            r.bits(32);
            r.bits(24);
        }
        if (level[i]) r.bits(8);
    }
}

}  // namespace

// Like the H.264 one, keeps only what slice() needs, from SPS (33) and PPS (34) of the base layer.
// The SPS is read no further than the size of the order count's low bits.
void H265Headers::parameter_set(std::span<const uint8_t> nal) {
    if (!h265_base_layer(nal)) return;
    const unsigned type = h265_type(nal);
    BitReader r(nal.subspan(2));
    if (type == 34) {
        auto pps_id = r.ue(), sps_id = r.ue();
        if (!pps_id || !sps_id || *pps_id >= pps_.size() || *sps_id >= sps_.size()) return;
        Pps p;
        p.sps_id = *sps_id;
        r.bit();  // dependent_slice_segments_enabled_flag
        p.output_flag_present = r.bit();
        // Slice headers carry this many extra bits before the slice type; slice() skips them.
        p.extra_slice_header_bits = r.bits(3);
        p.valid = !r.overrun;
        pps_[*pps_id] = p;
        return;
    }
    if (type != 33) return;
    r.bits(4);  // sps_video_parameter_set_id
    const unsigned sub_layers = r.bits(3);
    if (sub_layers > 6) return;
    r.bit();  // sps_temporal_id_nesting_flag
    skip_profile_tier_level(r, sub_layers);
    auto sps_id = r.ue(), chroma = r.ue();
    if (!sps_id || *sps_id >= sps_.size() || !chroma || *chroma > 3) return;
    Sps s;
    if (*chroma == 3) s.separate_colour_plane = r.bit();
    if (!r.ue() || !r.ue()) return;  // picture size
    if (r.bit()) {                   // conformance_window_flag
        for (int i = 0; i < 4; ++i)
            if (!r.ue()) return;
    }
    if (!r.ue() || !r.ue()) return;  // bit depths
    auto lsb = r.ue();
    if (!lsb || *lsb > 12) return;
    s.poc_lsb_bits = *lsb + 4;
    s.valid = !r.overrun;
    sps_[*sps_id] = s;
}

std::optional<H265Headers::Slice> H265Headers::slice(std::span<const uint8_t> nal) const {
    // The low three bits hold the temporal id plus 1; 0 is not allowed there and would wrap in the
    // subtraction below.
    if (!h265_base_layer(nal) || (nal[1] & 7) == 0) return std::nullopt;
    Slice s;
    s.nal_type = h265_type(nal);
    if (s.nal_type > 31) return std::nullopt;
    s.temporal_id = (nal[1] & 7) - 1u;
    BitReader r(nal.subspan(2));
    s.first_slice = r.bit();
    if (s.nal_type >= 16 && s.nal_type <= 23) r.bit();  // no_output_of_prior_pics_flag
    auto pps_id = r.ue();
    if (r.overrun) return std::nullopt;
    // Only a picture's first segment is read up to the order count. Others come back with type and
    // temporal id filled in but `parsed` false.
    if (!s.first_slice || !pps_id || *pps_id >= pps_.size() || !pps_[*pps_id].valid) return s;
    const Pps& pps = pps_[*pps_id];
    const Sps& sps = sps_[pps.sps_id];
    if (!sps.valid) return s;
    s.pps_id = *pps_id;
    r.bits(pps.extra_slice_header_bits);  // slice_reserved_flag
    if (!r.ue()) return s;                 // slice_type
    if (pps.output_flag_present) r.bit();  // pic_output_flag
    if (sps.separate_colour_plane) r.bits(2);
    s.poc_lsb_bits = sps.poc_lsb_bits;
    // IDR pictures (19, 20) carry no order count: theirs is 0.
    if (s.nal_type != 19 && s.nal_type != 20) s.poc_lsb = r.bits(sps.poc_lsb_bits);
    s.parsed = !r.overrun;
    return s;
}

// Works out the picture order count of the unit's picture. The stream sends only the low bits; the
// high part is carried over from an earlier reference picture in state_, so units must come in
// decoding order. Returns nothing when no slice could be parsed, and then the count state stays as
// it was.
std::optional<H265PictureOrder::Picture> H265PictureOrder::next(std::span<const uint8_t> unit) {
    NalWalker walker(unit);
    NalUnit nal;
    std::optional<Picture> picture;
    bool end_of_sequence = false;
    while (walker.next(nal)) {
        const std::span<const uint8_t> n = unit.subspan(nal.header, nal.end - nal.header);
        if (!h265_base_layer(n)) continue;
        const unsigned type = h265_type(n);
        if (type == 33 || type == 34) headers_.parameter_set(n);
        if (type == 36) end_of_sequence = true;  // end of sequence: the next IRAP starts anew
        // After the first parsed slice the loop goes on only for parameter sets and an end of
        // sequence mark.
        if (picture || type > 31) continue;
        const std::optional<H265Headers::Slice> slice = headers_.slice(n);
        if (!slice || !slice->parsed) continue;
        const bool irap = type >= 16 && type <= 23;
        // IDR (19, 20) and BLA (16 to 18) pictures, and the first IRAP picture of a sequence.
        const bool restart = irap && (type <= 20 || state_.first);
        if (irap) state_.first = false;
        const int64_t max_lsb = int64_t{1} << slice->poc_lsb_bits;
        const int64_t lsb = slice->poc_lsb, prev = state_.prev_lsb;
        int64_t msb = 0;
        if (!restart) {
            msb = state_.prev_msb;
            // Picks the high part that brings the count closest to the reference. With 4 bits
            // (max_lsb 16), prev 14 and lsb 1, the drop of 13 is at least 8, so msb grows by 16
            // and the count is 17. A jump up from 1 to 15 lowers msb by 16 instead.
            if (lsb < prev && prev - lsb >= max_lsb / 2)
                msb += max_lsb;
            else if (lsb > prev && lsb - prev > max_lsb / 2)
                msb -= max_lsb;
        }
        // The next picture's reference: temporal id 0, not RADL (6, 7), RASL (8, 9) or a
        // sub-layer non-reference picture (even types up to 14).
        const bool sub_layer_non_ref = type <= 14 && type % 2 == 0;
        if (slice->temporal_id == 0 && !(type >= 6 && type <= 9) && !sub_layer_non_ref) {
            // Pictures that a decoder may drop must not become the reference, or the count would
            // depend on whether they were received.
            state_.prev_msb = msb;
            state_.prev_lsb = static_cast<uint32_t>(lsb);
        }
        picture = Picture{msb + lsb, restart, type};
    }
    // Set after the loop, so the mark affects the next unit and not the picture it follows.
    if (end_of_sequence) state_.first = true;
    return picture;
}

// Tells whether `cur` opens a new picture, given the slice just before it in the stream. The order
// of the tests matters: the first two need only fields that an unparsed slice has too.
bool H264Headers::new_picture(const Slice& prev, const Slice& cur) {
    // Within a picture the first macroblock grows from slice to slice, so an equal or smaller one
    // means a new picture.
    if (cur.first_mb <= prev.first_mb) return true;
    // Only a change between zero and non-zero counts: reference values 1 and 2 may occur in one
    // picture, 0 and 1 may not.
    if ((prev.nal_ref_idc == 0) != (cur.nal_ref_idc == 0) || prev.idr != cur.idr) return true;
    if (!prev.parsed || !cur.parsed) return false;
    if (prev.frame_num != cur.frame_num || prev.pps_id != cur.pps_id || prev.field != cur.field ||
        (prev.field && prev.bottom != cur.bottom))
        return true;
    if (prev.idr && prev.idr_pic_id != cur.idr_pic_id) return true;
    if (prev.poc_type == 0 && cur.poc_type == 0 &&
        (prev.poc_lsb != cur.poc_lsb || prev.delta_poc_bottom != cur.delta_poc_bottom))
        return true;
    return prev.poc_type == 1 && cur.poc_type == 1 &&
           (prev.delta_poc[0] != cur.delta_poc[0] || prev.delta_poc[1] != cur.delta_poc[1]);
}

// Takes the NAL units in order, `begin` being the start code's offset in the stream. A unit is
// known to be complete only when the NAL unit behind it arrives; that one already belongs to the
// new unit. The last unit is therefore not returned but left in current().
std::optional<AccessUnit> UnitCutter::next(uint64_t begin, std::span<const uint8_t> nal) {
    if (!open_) {
        cur_ = AccessUnit{};
        cur_.offset = begin;
        // Starts as true because each slice is ANDed in; one slice that is not intra makes it
        // false for good.
        cur_.intra = true;
        open_ = true;
    }
    NalInfo info = nal_info(codec_, nal);
    std::optional<H264Headers::Slice> slice;
    if (codec_ == VideoCodec::H264 && !nal.empty()) {
        const unsigned type = nal[0] & 0x1F;
        // Stored before later slices are read, since their headers are laid out by these sets.
        if (type == 7 || type == 8) h264_.parameter_set(nal);
        if (type == 1 || type == 2 || type == 5) slice = h264_.slice(nal);
    }
    bool first = info.first_slice;
    // For H.264 the comparison with the previous slice replaces the first_mb == 0 test, so a
    // boundary is seen even when a picture's first slice was lost.
    if (slice) first = !last_slice_ || H264Headers::new_picture(*last_slice_, *slice);

    std::optional<uint64_t> cut;
    if (info.vcl) {
        // The cut goes to a remembered prefix unit if there is one: with a prefix at 5000 and its
        // slice at 5020, the new unit starts at 5000. If the slice continues the picture, the
        // remembered position is dropped and nothing is cut.
        if (first && cur_.picture) cut = pending_ ? *pending_ : begin;
        pending_.reset();
    } else if (info.starts_unit && cur_.picture) {
        cut = pending_ ? *pending_ : begin;
        pending_.reset();
    } else if (info.starts_with_next && cur_.picture && !pending_) {
        pending_ = begin;
    }
    std::optional<AccessUnit> complete;
    if (cut) {
        complete = cur_;
        // The old unit ends exactly where the new one starts, so no byte of the stream falls
        // between units.
        complete->size = static_cast<std::size_t>(*cut - cur_.offset);
        cur_ = AccessUnit{};
        cur_.offset = *cut;
        cur_.intra = true;
        // The new unit must not be compared with a slice of the old one.
        last_slice_.reset();
    }
    // Done after the cut so that a message which itself opens a unit is filed with the new one.
    // The first one in a unit stays.
    if (info.recovery && !cur_.recovery) cur_.recovery = info.recovery;
    if (info.vcl) {
        const bool was_picture = cur_.picture;
        cur_.picture = true;
        cur_.random_access = cur_.random_access || info.random_access;
        cur_.intra = cur_.intra && (slice ? slice->intra : info.intra);
        if (slice) {
            // The frame number comes from the unit's first slice only, and only if that could be
            // parsed.
            if (!was_picture && slice->parsed) {
                cur_.frame_num = slice->frame_num;
                cur_.frame_num_bits = slice->max_frame_num_log2;
            }
            last_slice_ = slice;
        }
    }
    return complete;
}

// Fills in the same facts as UnitCutter for a unit whose bounds are known already. The parameter
// sets stay in h264_ between calls, so units should be described in stream order; `offset` is not
// set here.
AccessUnit UnitDescriber::describe(std::span<const uint8_t> unit) {
    AccessUnit au;
    au.size = unit.size();
    au.intra = true;
    NalWalker walker(unit);
    NalUnit nal;
    while (walker.next(nal)) {
        std::span<const uint8_t> n = unit.subspan(nal.header, nal.end - nal.header);
        NalInfo info = nal_info(codec_, n);
        if (info.recovery && !au.recovery) au.recovery = info.recovery;
        std::optional<H264Headers::Slice> slice;
        if (codec_ == VideoCodec::H264 && !n.empty()) {
            const unsigned type = n[0] & 0x1F;
            if (type == 7 || type == 8) h264_.parameter_set(n);
            if (type == 1 || type == 2 || type == 5) slice = h264_.slice(n);
        }
        if (!info.vcl) continue;
        if (slice && slice->parsed && !au.picture) {
            au.frame_num = slice->frame_num;
            au.frame_num_bits = slice->max_frame_num_log2;
        }
        au.picture = true;
        au.random_access = au.random_access || info.random_access;
        au.intra = au.intra && (slice ? slice->intra : info.intra);
    }
    // Without a slice nothing has cleared the initial true.
    if (!au.picture) au.intra = false;
    return au;
}

// base_ is the stream offset of buf_[0], so both move together. Spans handed out before point into
// buf_ and are no longer valid afterwards.
void NalReader::drop_to(uint64_t offset) {
    if (offset <= base_) return;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(offset - base_, buf_.size()));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    base_ += n;
}

bool NalReader::fill() {
    // Bytes nobody keeps go, once they are worth moving the rest for; in front of the first
    // start code the last three looked at stay, as the zero of a four-byte start code.
    const uint64_t keep = next_ ? std::min(keep_, *next_) : std::max(base_, searched_ > 3 ? searched_ - 3 : 0);
    // Waiting until at least half can go means that no more bytes are moved than dropped, which
    // keeps the total copying in proportion to the input.
    if (keep > base_ && keep - base_ >= buf_.size() / 2) drop_to(keep);
    // Appends one read of up to chunk_ bytes and cuts the buffer back to what came. The end of the
    // input counts as success and sets eof_; false means a read error, with errno kept in error_.
    const std::size_t old = buf_.size();
    buf_.resize(old + chunk_);
    for (;;) {
        ssize_t n = ::read(fd_, buf_.data() + old, chunk_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            buf_.resize(old);
            return false;
        }
        buf_.resize(old + static_cast<std::size_t>(n));
        if (n == 0) eof_ = true;
        peak_ = std::max(peak_, buf_.size());
        return true;
    }
}

// Looks for the first start code and notes whether only zero bytes precede it. True with next_
// still empty means that the input ended without one; false is a read error.
bool NalReader::find_first() {
    // Positions are kept as stream offsets and converted on each use, because fill() may drop
    // bytes in front and so change base_.
    auto rel = [this](uint64_t a) { return static_cast<std::size_t>(a - base_); };
    for (;;) {
        const std::size_t from = rel(searched_);
        const std::size_t sc = find_start_code(buf_, from);
        if (sc < buf_.size()) {
            const std::size_t at = sc > 0 && buf_[sc - 1] == 0 ? sc - 1 : sc;
            for (std::size_t i = from; i < at; ++i) leading_zeros_ = leading_zeros_ && buf_[i] == 0;
            next_ = base_ + at;
            leading_ = *next_;
            searched_ = *next_;
            return true;
        }
        // A start code may begin in the last two bytes.
        const std::size_t checked = eof_ ? buf_.size() : std::max(from, buf_.size() > 2 ? buf_.size() - 2 : 0);
        for (std::size_t i = from; i < checked; ++i) leading_zeros_ = leading_zeros_ && buf_[i] == 0;
        // The search resumes here after the next read, so each leading byte is tested once.
        searched_ = base_ + checked;
        if (eof_) {
            leading_ = end();
            return true;
        }
        if (!fill()) return false;
    }
}

// False means a read error; true with `got` false means the end. The span points into the buffer
// and holds only until the reader reads or drops bytes again.
bool NalReader::next(bool& got, uint64_t& begin, std::span<const uint8_t>& nal) {
    got = false;
    if (!next_) {
        if (!find_first()) return false;
        if (!next_) return true;
    }
    auto rel = [this](uint64_t a) { return static_cast<std::size_t>(a - base_); };
    // Four bytes are enough to tell a three-byte start code from a four-byte one; at the end of
    // the input three may have to do.
    while (end() - *next_ < 4 && !eof_)
        if (!fill()) return false;
    if (*next_ >= end()) return true;
    // next_ is where a start code begins: 00 00 01, or 00 00 00 01.
    const uint64_t header = *next_ + (buf_[rel(*next_) + 2] == 1 ? 3 : 4);
    uint64_t from = std::max(searched_, header);
    std::size_t sc;
    for (;;) {
        sc = find_start_code(buf_, rel(from));
        if (sc < buf_.size() || eof_) break;
        // Goes back two bytes, since 00 00 may end this read and 01 begin the next, but not in
        // front of the header, where the unit's own start code would be found.
        from = std::max(header, end() > 2 ? end() - 2 : 0);
        if (!fill()) return false;
    }
    const std::size_t h = rel(header);
    // A zero byte right in front of 00 00 01 makes it a four-byte start code.
    const std::size_t nal_end = sc < buf_.size() && sc > h && buf_[sc - 1] == 0 ? sc - 1 : sc;
    got = true;
    begin = *next_;
    nal = std::span<const uint8_t>(buf_).subspan(h, nal_end - h);
    next_ = base_ + nal_end;
    // The next unit's start code is known already, so the next call starts its search from there.
    searched_ = *next_;
    return true;
}

// Hands out units one step late: a finished unit waits in done_ until the next is finished or the
// input ends, because bytes without a picture at the very end still join it. `bytes` points into
// the reader's buffer and holds until the next call.
UnitReader::Result UnitReader::next(AccessUnit& unit, std::span<const uint8_t>& bytes,
                                    std::size_t most) {
    // The unit handed out last is the caller's no more.
    nals_.keep_from(done_ ? done_->offset : cutter_.current().offset);
    for (;;) {
        if (!ready_.empty()) {
            unit = ready_.front();
            ready_.pop_front();
            bytes = nals_.bytes(unit.offset, unit.offset + unit.size);
            return Result::Unit;
        }
        if (ended_) return Result::End;
        bool got = false;
        uint64_t begin = 0;
        std::span<const uint8_t> nal;
        if (!nals_.next(got, begin, nal)) return Result::ReadError;
        if (!got) {
            ended_ = true;
            if (!any_) return Result::End;
            AccessUnit last = cutter_.current();
            last.size = static_cast<std::size_t>(nals_.end() - last.offset);
            if (!last.picture && done_) {
                // Units touch each other, so adding the size is enough to take in what trails the
                // last picture, such as a lone SEI.
                done_->size += last.size;
                ready_.push_back(*done_);
            } else {
                if (!last.picture) last.intra = false;
                // The waiting unit comes first in the stream and so goes first into the queue.
                if (done_) ready_.push_back(*done_);
                ready_.push_back(last);
            }
            done_.reset();
            continue;
        }
        any_ = true;
        if (std::optional<AccessUnit> complete = cutter_.next(begin, nal)) {
            // Handed out once the unit behind it is known to hold a picture, or at the end.
            if (done_) ready_.push_back(*done_);
            done_ = complete;
            continue;
        }
        // Checked after each NAL unit that did not complete a unit, so that a stream without
        // boundaries cannot grow the buffer for ever. The unit returned then gives its offset, but
        // its size is not worked out.
        if (nals_.position() - cutter_.current().offset > most) {
            unit = cutter_.current();
            return Result::TooLarge;
        }
    }
}

// The first NAL unit that codec_of_nal() can place decides; those it cannot place are passed over.
std::optional<VideoCodec> guess_codec(std::span<const uint8_t> bytes) {
    NalWalker walker(bytes);
    NalUnit nal;
    while (walker.next(nal))
        if (auto c = codec_of_nal(bytes.subspan(nal.header, nal.end - nal.header))) return c;
    return std::nullopt;
}

// Judges by the header bytes alone. The H.265 test comes first because it looks at two bytes, the
// H.264 one at a single byte.
std::optional<VideoCodec> codec_of_nal(std::span<const uint8_t> h) {
    {
        if (h.empty()) return std::nullopt;
        if (is_userdata_container(h, VideoCodec::H264)) return VideoCodec::H264;
        if (is_userdata_container(h, VideoCodec::H265)) return VideoCodec::H265;
        // H.265 in the base layer with temporal id 0: VPS, SPS, PPS, delimiter, prefix and
        // suffix SEI, IDR and CRA slices.
        if (h.size() >= 2 && (h[0] & 0x81) == 0 && h[1] == 0x01) {
            // The mask above has ruled out the forbidden bit and the layer's top bit, so a shift
            // gives the type: 26 01 is 0x26 >> 1 = 19, an IDR slice.
            const unsigned type = h[0] >> 1;
            if ((type >= 32 && type <= 35) || type == 39 || type == 40 || (type >= 19 && type <= 21))
                return VideoCodec::H265;
        }
        // H.264: SPS and PPS (with a reference idc), delimiter, IDR slices.
        switch (h[0]) {
            // The low five bits are the type and the two above them the reference idc: 0x67 is
            // type 7 with idc 3, 0x48 type 8 with idc 2. 0x28 is not listed; it also begins an
            // H.265 slice of type 20.
            case 0x27: case 0x47: case 0x67:
            case 0x48: case 0x68:
            case 0x09:
            case 0x25: case 0x45: case 0x65: return VideoCodec::H264;
            default: break;
        }
    }
    return std::nullopt;
}

}  // namespace nebrix_tool

#include "video_stream.h"

#include <cstring>

namespace nebrix_tool {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Reads bits of a NAL unit's payload, skipping the emulation-prevention byte of every
// 00 00 03. Reads past the end give zero bits and set `overrun`.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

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
        int zeros = 0;
        while (bit() == 0) {
            if (overrun || ++zeros > 31) return std::nullopt;
        }
        uint64_t v = 1;
        for (int i = 0; i < zeros; ++i) v = v << 1 | bit();
        if (overrun) return std::nullopt;
        return static_cast<uint32_t>(v - 1);
    }
    bool overrun = false;

private:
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
            info.intra = type == 5 || (slice_type && (*slice_type % 5 == 2 || *slice_type % 5 == 4));
            info.random_access = type == 5;
            return info;
        }
        case 3:  // partitions B and C continue their slice
        case 4: info.vcl = true; return info;
        case 6:   // SEI
        case 7:   // sequence parameter set
        case 8:   // picture parameter set
        case 9:   // access unit delimiter
        case 15:  // subset sequence parameter set
        case 16:
        case 17:
        case 18: info.starts_unit = true; return info;
        case 14: info.starts_with_next = true; return info;
        default: return info;  // end of sequence or stream, filler, extensions, auxiliary slices
    }
}

NalInfo h265_info(std::span<const uint8_t> nal) {
    NalInfo info;
    if (nal.size() < 2 || (nal[0] & 0x80)) return info;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    const unsigned layer = (nal[0] & 1u) << 5 | nal[1] >> 3;
    // NAL units of other layers belong to the base layer's access unit.
    if (layer != 0) return info;
    if (type <= 31) {
        info.vcl = true;
        info.first_slice = nal.size() > 2 && (nal[2] & 0x80);
        info.random_access = type >= 16 && type <= 23;
        info.intra = info.random_access;
        return info;
    }
    // VPS, SPS, PPS, delimiter, prefix SEI, reserved 41-44, unspecified 48-55.
    info.starts_unit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                       (type >= 48 && type <= 55);
    return info;
}

}  // namespace

std::string_view codec_name(VideoCodec codec) { return codec == VideoCodec::H265 ? "h265" : "h264"; }

std::size_t find_start_code(std::span<const uint8_t> bytes, std::size_t from) {
    const uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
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

NalWalker::NalWalker(std::span<const uint8_t> bytes) : bytes_(bytes) {
    std::size_t sc = find_start_code(bytes, 0);
    next_ = sc > 0 && sc < bytes.size() && bytes[sc - 1] == 0 ? sc - 1 : sc;
    leading_ = next_;
}

bool NalWalker::next(NalUnit& nal) {
    if (next_ >= bytes_.size()) return false;
    nal.begin = next_;
    // The start code's 00 00 01 lies at begin or, for four bytes, one further.
    nal.header = bytes_[next_ + 2] == 1 ? next_ + 3 : next_ + 4;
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

CutResult cut_access_units(std::span<const uint8_t> stream, VideoCodec codec) {
    CutResult out;
    NalWalker walker(stream);
    out.leading = walker.leading();
    for (std::size_t i = 0; i < out.leading && i < stream.size(); ++i)
        if (stream[i] != 0) out.leading_zeros = false;

    AccessUnit cur;
    bool open = false;
    std::size_t pending = kNone;  // an H.264 prefix NAL unit that may open the next unit
    auto close = [&](std::size_t end) {
        cur.size = end - cur.offset;
        out.units.push_back(cur);
        cur = AccessUnit{};
        cur.offset = end;
    };
    NalUnit nal;
    while (walker.next(nal)) {
        if (!open) {
            cur.offset = nal.begin;
            cur.intra = true;
            open = true;
        }
        NalInfo info = nal_info(codec, stream.subspan(nal.header, nal.end - nal.header));
        std::size_t cut = kNone;
        if (info.vcl) {
            if (info.first_slice && cur.picture) cut = pending != kNone ? pending : nal.begin;
            pending = kNone;
        } else if (info.starts_unit && cur.picture) {
            cut = pending != kNone ? pending : nal.begin;
            pending = kNone;
        } else if (info.starts_with_next && cur.picture && pending == kNone) {
            pending = nal.begin;
        }
        if (cut != kNone) {
            close(cut);
            cur.intra = true;
        }
        if (info.vcl) {
            cur.picture = true;
            cur.random_access = cur.random_access || info.random_access;
            cur.intra = cur.intra && info.intra;
        }
    }
    if (!open) {
        out.error = CutResult::Error::NoStartCode;
        return out;
    }
    if (!cur.picture) cur.intra = false;
    close(stream.size());
    // A unit without a picture can only be the last (everything before the first picture
    // joins the first unit): it goes with the picture in front of it.
    if (out.units.size() > 1 && !out.units.back().picture) {
        std::size_t extra = out.units.back().size;
        out.units.pop_back();
        out.units.back().size += extra;
    }
    if (!out.units.front().picture) out.error = CutResult::Error::NoPicture;
    return out;
}

AccessUnit describe_unit(std::span<const uint8_t> unit, VideoCodec codec) {
    AccessUnit au;
    au.size = unit.size();
    au.intra = true;
    NalWalker walker(unit);
    NalUnit nal;
    while (walker.next(nal)) {
        NalInfo info = nal_info(codec, unit.subspan(nal.header, nal.end - nal.header));
        if (!info.vcl) continue;
        au.picture = true;
        au.random_access = au.random_access || info.random_access;
        au.intra = au.intra && info.intra;
    }
    if (!au.picture) au.intra = false;
    return au;
}

std::optional<VideoCodec> guess_codec(std::span<const uint8_t> bytes) {
    NalWalker walker(bytes);
    NalUnit nal;
    while (walker.next(nal)) {
        std::span<const uint8_t> h = bytes.subspan(nal.header, nal.end - nal.header);
        if (h.empty()) continue;
        if (is_userdata_container(h, VideoCodec::H264)) return VideoCodec::H264;
        if (is_userdata_container(h, VideoCodec::H265)) return VideoCodec::H265;
        // H.265 in the base layer with temporal id 0: VPS, SPS, PPS, delimiter, prefix and
        // suffix SEI, IDR and CRA slices.
        if (h.size() >= 2 && (h[0] & 0x81) == 0 && h[1] == 0x01) {
            const unsigned type = h[0] >> 1;
            if ((type >= 32 && type <= 35) || type == 39 || type == 40 || (type >= 19 && type <= 21))
                return VideoCodec::H265;
        }
        // H.264: SPS and PPS (with a reference idc), delimiter, IDR slices.
        switch (h[0]) {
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

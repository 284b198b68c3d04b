// H.264 and H.265 Annex-B byte streams: NAL units behind start codes, access units, the
// device's user-data containers among them, and a guess at the codec from the NAL headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nebrix_tool {

enum class VideoCodec { H264, H265 };

std::string_view codec_name(VideoCodec codec);

// One NAL unit of a byte stream. `begin` is where its start code begins (the zero byte of
// a four-byte start code included), `header` the first byte after the start code, `end` the
// begin of the next start code or the end of the bytes. Zero bytes between a NAL unit's data
// and the next start code belong to the NAL unit in front of them.
struct NalUnit {
    std::size_t begin = 0;
    std::size_t header = 0;
    std::size_t end = 0;
};

// The first start code (00 00 01) at or after `from`, as the offset of its 01 byte minus
// two; bytes.size() when there is none.
std::size_t find_start_code(std::span<const uint8_t> bytes, std::size_t from);

// Walks the NAL units of a byte stream in order. Bytes in front of the first start code
// belong to no NAL unit (leading()).
class NalWalker {
public:
    explicit NalWalker(std::span<const uint8_t> bytes);
    bool next(NalUnit& nal);
    // Bytes before the first start code.
    std::size_t leading() const { return leading_; }

private:
    std::span<const uint8_t> bytes_;
    std::size_t next_;  // where the next NAL unit's start code begins
    std::size_t leading_;
};

// What a NAL unit is, read from its header and the first bits of its payload (with
// emulation-prevention bytes skipped).
struct NalInfo {
    bool vcl = false;              // a slice (segment) of a picture
    bool first_slice = false;      // vcl: starts at the picture's first macroblock (H.264) or
                                   // has first_slice_segment_in_pic_flag (H.265)
    bool starts_unit = false;      // non-VCL: opens a new access unit after a picture
                                   // (delimiter, parameter set, prefix SEI, ...)
    bool starts_with_next = false; // H.264 prefix NAL unit: opens a unit if a first slice follows
    bool random_access = false;    // vcl: IDR (H.264), IRAP (H.265)
    bool intra = false;            // vcl: an I or SI slice (H.264), or an IRAP (H.265)
    // SEI: the recovery point message's recovery_frame_cnt (H.264) or recovery_poc_cnt (H.265).
    std::optional<int32_t> recovery;
};
NalInfo nal_info(VideoCodec codec, std::span<const uint8_t> nal);

// True when the NAL unit is one of the device's user-data containers: an H.264 SEI (header
// 06) or H.265 prefix SEI (header 4E 01) whose first byte is the payload type 0xF0 or 0xF1.
bool is_userdata_container(std::span<const uint8_t> nal, std::optional<VideoCodec> codec);

// The slice header fields of H.264 that tell the first slice of a new picture, and the
// parameter sets they need. Ids past the standard's ranges and sets that do not parse are
// left unknown; slices that name an unknown set yield only what needs no set.
class H264Headers {
public:
    struct Slice {
        bool parsed = false;  // the fields below first_mb and type are known
        uint32_t first_mb = 0;
        unsigned nal_ref_idc = 0;
        bool idr = false;
        bool intra = false;
        uint32_t pps_id = 0;
        uint32_t frame_num = 0;
        unsigned max_frame_num_log2 = 0;
        bool field = false, bottom = false;
        uint32_t idr_pic_id = 0;
        unsigned poc_type = 0;
        uint32_t poc_lsb = 0;
        unsigned poc_lsb_bits = 0;  // of the sequence parameter set, poc_type 0
        int32_t delta_poc_bottom = 0;
        int32_t delta_poc[2] = {0, 0};
    };

    // Reads a sequence or picture parameter set; other NAL units are ignored.
    void parameter_set(std::span<const uint8_t> nal);
    // A slice (types 1, 2, 5); nothing when its first fields do not parse.
    std::optional<Slice> slice(std::span<const uint8_t> nal) const;
    // The first VCL NAL unit of a new primary picture, by the standard's rules (frame_num,
    // pic_parameter_set_id, field flags, nal_ref_idc, POC fields, IDR flag, idr_pic_id),
    // and a first_mb_in_slice that does not increase (slices in order, as cameras send them).
    static bool new_picture(const Slice& prev, const Slice& cur);

private:
    struct Sps {
        bool valid = false;
        bool separate_colour_plane = false;
        unsigned frame_num_bits = 0;
        bool frame_mbs_only = true;
        unsigned poc_type = 0;
        unsigned poc_lsb_bits = 0;
        bool delta_poc_always_zero = false;
    };
    struct Pps {
        bool valid = false;
        uint32_t sps_id = 0;
        bool bottom_field_poc = false;
    };
    std::vector<Sps> sps_ = std::vector<Sps>(32);
    std::vector<Pps> pps_ = std::vector<Pps>(256);
};

// The H.265 fields that place a picture in output order, and the parameter sets they need:
// the first slice segment of a picture up to slice_pic_order_cnt_lsb. Only the base layer
// counts; sets of other layers, ids past the standard's ranges and sets that do not parse
// are left unknown.
class H265Headers {
public:
    struct Slice {
        bool parsed = false;  // poc_lsb and poc_lsb_bits are known
        unsigned nal_type = 0;
        unsigned temporal_id = 0;
        bool first_slice = false;
        uint32_t pps_id = 0;
        uint32_t poc_lsb = 0;       // 0 for IDR pictures, which carry none
        unsigned poc_lsb_bits = 0;  // of the sequence parameter set
    };

    // Reads a sequence or picture parameter set; other NAL units are ignored.
    void parameter_set(std::span<const uint8_t> nal);
    // A slice segment of the base layer (types 0 to 31); nothing for other NAL units and
    // headers whose first fields do not parse. Only a picture's first slice segment is read
    // past its type.
    std::optional<Slice> slice(std::span<const uint8_t> nal) const;

private:
    struct Sps {
        bool valid = false;
        bool separate_colour_plane = false;
        unsigned poc_lsb_bits = 0;
    };
    struct Pps {
        bool valid = false;
        uint32_t sps_id = 0;
        bool output_flag_present = false;
        unsigned extra_slice_header_bits = 0;
    };
    std::vector<Sps> sps_ = std::vector<Sps>(16);
    std::vector<Pps> pps_ = std::vector<Pps>(64);
};

// PicOrderCntVal of H.265 pictures in decoding order: the most significant part carried on
// from the last picture of temporal id 0 that is no leading or sub-layer non-reference
// picture, and started again at an IRAP picture with NoRaslOutputFlag (IDR, BLA, the first
// picture and the first after an end of sequence).
class H265PictureOrder {
public:
    struct Picture {
        int64_t poc = 0;
        bool restart = false;  // an IRAP picture with NoRaslOutputFlag: the count began anew
        unsigned nal_type = 0;  // of its first slice segment
    };
    // What follows one picture to the next, without the parameter sets (small, to be kept
    // with the random-access points of a file).
    struct State {
        bool first = true;  // the next IRAP picture begins a coded video sequence
        int64_t prev_msb = 0;
        uint32_t prev_lsb = 0;
    };

    // `unit`: an access unit in decoding order. Nothing when it holds no first slice
    // segment whose header parses with the parameter sets seen so far.
    std::optional<Picture> next(std::span<const uint8_t> unit);
    State state() const { return state_; }
    // The parameter sets seen stay.
    void restore(const State& s) { state_ = s; }

private:
    H265Headers headers_;
    State state_;
};

struct AccessUnit {
    uint64_t offset = 0;  // of its first start code
    std::size_t size = 0;
    bool picture = false;        // holds a slice
    bool random_access = false;  // an IDR (H.264) or IRAP (H.265) picture: decoding starts here
    bool intra = false;          // every slice is intra coded
    // A recovery point SEI: pictures are whole again this many frames (H.264 frame_num
    // steps) or pictures (H.265 POC steps) on.
    std::optional<int32_t> recovery;
    // H.264: the frame_num of its first slice, with the number of bits it takes.
    std::optional<uint32_t> frame_num;
    unsigned frame_num_bits = 0;
};

// Decides, NAL unit by NAL unit, where access units begin: at an access unit delimiter, at a
// parameter set, SEI or other unit-opening NAL unit after a picture, or at the first slice
// of a new picture. NAL units before the first picture join the first unit.
class UnitCutter {
public:
    explicit UnitCutter(VideoCodec codec) : codec_(codec) {}
    // `nal`: the NAL unit from its header on; `begin`: where its start code begins. When a
    // new access unit begins here (or at an H.264 prefix NAL unit in front of it), the unit
    // in front of it, complete.
    std::optional<AccessUnit> next(uint64_t begin, std::span<const uint8_t> nal);
    // The unit being cut (its offset, and what its NAL units so far hold).
    const AccessUnit& current() const { return cur_; }

private:
    VideoCodec codec_;
    H264Headers h264_;
    AccessUnit cur_;
    bool open_ = false;
    std::optional<uint64_t> pending_;  // an H.264 prefix NAL unit that may open the next unit
    std::optional<H264Headers::Slice> last_slice_;  // of the current unit
};

// What an access unit holds, NAL unit by NAL unit, with the parameter sets seen in units
// before it.
class UnitDescriber {
public:
    explicit UnitDescriber(VideoCodec codec) : codec_(codec) {}
    AccessUnit describe(std::span<const uint8_t> unit);

private:
    VideoCodec codec_;
    H264Headers h264_;
};

// Reads the NAL units of a byte stream from a descriptor through a buffer that holds the
// bytes from the one given to keep_from() on (and the NAL unit being read), so memory is
// bounded by what the caller keeps, not by the stream.
class NalReader {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    explicit NalReader(int fd, std::size_t chunk = kChunk) : fd_(fd), chunk_(chunk) {}
    // False on a read error (errno in error()); otherwise true, with `got` false at the end.
    // `nal` is the NAL unit from its header on, valid until the next call.
    bool next(bool& got, uint64_t& begin, std::span<const uint8_t>& nal);
    // Bytes from `offset` on stay readable by bytes() (offset at or after the last keep_from).
    void keep_from(uint64_t offset) { keep_ = offset; }
    std::span<const uint8_t> bytes(uint64_t from, uint64_t to) const {
        return std::span<const uint8_t>(buf_).subspan(static_cast<std::size_t>(from - base_),
                                                      static_cast<std::size_t>(to - from));
    }
    // Bytes in front of the first start code (known once the first NAL unit was read), and
    // whether they are all zero (allowed before a start code).
    uint64_t leading() const { return leading_; }
    bool leading_zeros() const { return leading_zeros_; }
    uint64_t end() const { return base_ + buf_.size(); }
    // Where the NAL unit after the last one read begins.
    uint64_t position() const { return next_ ? *next_ : end(); }
    int error() const { return error_; }
    // The most bytes held at once so far.
    std::size_t peak() const { return peak_; }

private:
    bool fill();        // reads one more chunk; false on a read error
    bool find_first();  // the first start code; false on a read error
    void drop_to(uint64_t offset);

    int fd_;
    std::size_t chunk_;
    std::vector<uint8_t> buf_;
    uint64_t base_ = 0;               // stream offset of buf_[0]
    std::optional<uint64_t> next_;    // where the next NAL unit's start code begins
    uint64_t searched_ = 0;           // no start code begins before this (past next_'s header)
    uint64_t keep_ = 0;
    uint64_t leading_ = 0;
    bool leading_zeros_ = true;
    bool eof_ = false;
    int error_ = 0;
    std::size_t peak_ = 0;
};

// Cuts a byte stream read from a descriptor into access units as it is read; memory holds
// two access units and a read chunk. A unit without a picture can only come last (everything
// before the first picture joins the first unit): it goes with the picture in front of it.
class UnitReader {
public:
    UnitReader(int fd, VideoCodec codec, std::size_t chunk = NalReader::kChunk)
        : nals_(fd, chunk), cutter_(codec) {}
    enum class Result { Unit, End, ReadError, TooLarge };
    // Unit: `unit` and `bytes` (valid until the next call) hold the next access unit.
    // TooLarge: an access unit of more than `most` bytes at unit.offset.
    Result next(AccessUnit& unit, std::span<const uint8_t>& bytes, std::size_t most);
    const NalReader& nals() const { return nals_; }
    // Whether a start code was found at all.
    bool any() const { return any_; }

private:
    NalReader nals_;
    UnitCutter cutter_;
    std::optional<AccessUnit> done_;  // complete, handed out when the one behind it is known
    std::deque<AccessUnit> ready_;
    bool any_ = false;
    bool ended_ = false;
};

// The codec whose NAL headers the bytes show first (parameter sets, delimiters, IDR slices,
// the containers); nothing when no NAL header decides it.
std::optional<VideoCodec> guess_codec(std::span<const uint8_t> bytes);
// The same for one NAL unit (from its header on).
std::optional<VideoCodec> codec_of_nal(std::span<const uint8_t> nal);

// Calls `keep` with the stretches of `payload` that are not user-data containers, in order:
// every NAL unit is looked at, wherever the device put its containers. A container takes
// the zero bytes behind it along; bytes in front of the first start code are kept.
// `codec` narrows the containers to one codec's pattern; nothing takes both.
template <class F>
void without_containers(std::span<const uint8_t> payload, std::optional<VideoCodec> codec,
                        F&& keep);

// ---- inline ----

template <class F>
void without_containers(std::span<const uint8_t> payload, std::optional<VideoCodec> codec,
                        F&& keep) {
    NalWalker walker(payload);
    NalUnit nal;
    std::size_t kept_from = 0;  // start of the stretch not yet handed to `keep`
    while (walker.next(nal)) {
        if (!is_userdata_container(payload.subspan(nal.header, nal.end - nal.header), codec))
            continue;
        if (nal.begin > kept_from) keep(payload.subspan(kept_from, nal.begin - kept_from));
        kept_from = nal.end;
    }
    if (payload.size() > kept_from) keep(payload.subspan(kept_from));
}

}  // namespace nebrix_tool

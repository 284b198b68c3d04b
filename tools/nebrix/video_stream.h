// H.264 and H.265 Annex-B byte streams: NAL units behind start codes, access units, the
// device's user-data containers among them, and a guess at the codec from the NAL headers.
#pragma once

#include <cstddef>
#include <cstdint>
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
    bool first_slice = false;      // vcl: the first slice of its picture
    bool starts_unit = false;      // non-VCL: opens a new access unit after a picture
                                   // (delimiter, parameter set, prefix SEI, ...)
    bool starts_with_next = false; // H.264 prefix NAL unit: opens a unit if a first slice follows
    bool random_access = false;    // vcl: IDR (H.264), IRAP (H.265)
    bool intra = false;            // vcl: an I or SI slice (H.264), or an IRAP (H.265)
};
NalInfo nal_info(VideoCodec codec, std::span<const uint8_t> nal);

// True when the NAL unit is one of the device's user-data containers: an H.264 SEI (header
// 06) or H.265 prefix SEI (header 4E 01) whose first byte is the payload type 0xF0 or 0xF1.
bool is_userdata_container(std::span<const uint8_t> nal, std::optional<VideoCodec> codec);

struct AccessUnit {
    std::size_t offset = 0;  // of its first start code
    std::size_t size = 0;
    bool picture = false;        // holds a slice
    bool random_access = false;  // an IDR (H.264) or IRAP (H.265) picture: decoding starts here
    bool intra = false;          // every slice is intra coded
};

struct CutResult {
    enum class Error { None, NoStartCode, NoPicture };
    Error error = Error::None;
    std::vector<AccessUnit> units;
    std::size_t leading = 0;       // bytes in front of the first start code, left out
    bool leading_zeros = true;     // those bytes are all zero (allowed before a start code)
};

// Cuts a byte stream into access units: a unit starts at an access unit delimiter, at a
// parameter set, SEI or other unit-opening NAL unit after a picture, or at the first slice
// of a new picture. NAL units before the first picture join the first unit.
CutResult cut_access_units(std::span<const uint8_t> stream, VideoCodec codec);

// What the access unit holds, NAL unit by NAL unit.
AccessUnit describe_unit(std::span<const uint8_t> unit, VideoCodec codec);

// The codec whose NAL headers the bytes show first (parameter sets, delimiters, IDR slices,
// the containers); nothing when no NAL header decides it.
std::optional<VideoCodec> guess_codec(std::span<const uint8_t> bytes);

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

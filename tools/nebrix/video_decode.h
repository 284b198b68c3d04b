// Decodes pictures of H.264 and H.265 access units with libavcodec and converts them to
// 32-bit RGB with libswscale. Only in builds that have both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "video_stream.h"

namespace nebrix_tool {

// Rows of 32-bit pixels 0x00RRGGBB in native byte order (cairo's RGB24).
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;  // bytes per row
    std::vector<uint8_t> pixels;
};

// The conversion from the decoder's pictures: bilinear, accurate rounding, full chroma
// interpolation (no scaling happens; these settle how chroma is upsampled).
inline constexpr int kRgbConversionFlags = 2 /* SWS_BILINEAR */ | 0x40000 /* SWS_ACCURATE_RND */ |
                                           0x2000 /* SWS_FULL_CHR_H_INT */;

// Hands out the units to decode in order: the next unit and its index; false at the end.
using UnitSource = std::function<bool(std::span<const uint8_t>& unit, int64_t& index)>;

struct Decoded {
    std::optional<RgbPicture> picture;
    // False when the decoder marked the picture corrupt: decoding started where not all of
    // it could be made (before an intra refresh completed, references missing).
    bool whole = true;
};

// Feeds the units one packet each (pts = index), every picture shown
// (AV_CODEC_FLAG2_SHOW_ALL): the picture of unit `target` and whether it is whole. No
// picture (with `error` set) when it did not come out.
Decoded decode_picture(VideoCodec codec, const UnitSource& next, int64_t target, std::string& error);

}  // namespace nebrix_tool

/*
 * Builds a StreamInfo from three 16-bit descriptor words and two frame header fields, then copies
 * out as much as the caller's length admits. The first failed check decides the error code.
 */
#include <algorithm>

#include "stream/frame_header.h"

using nbx::stream::HeaderView;
using nbx::stream::IsValidFrameHeader;
using nbx::stream::load_u16;

extern "C" NBX_API int32_t SA_GetStreamInfo(const void* descriptor, int32_t descriptor_len,
                                            const void* header, int32_t /*unused*/, void* out,
                                            int32_t out_len) {
    if (!out) return -1;
    if (!header) return -2;
    if (!IsValidFrameHeader(header)) return -3;
    if (!descriptor) return -4;
    if (descriptor_len < SA_STREAM_DESCRIPTOR_MIN) return -5;

    const auto* desc = static_cast<const uint8_t*>(descriptor);
    HeaderView h{static_cast<const uint8_t*>(header)};
    StreamInfo info{};
    info.iDescWord1 = load_u16(desc + 2);
    info.iDescWord2 = load_u16(desc + 4);
    info.iFrameParam = static_cast<int32_t>(h.frame_param());
    info.iFrameAttr = h.frame_attr();
    info.iAlwaysOne = 1;
    // Word 0 sits at offset 20, so a shorter out_len drops it while the call still returns 0.
    info.iDescWord0 = load_u16(desc);
    info.iAlwaysZero = 0;
    // At most one record, and nothing for a negative length.
    std::size_t n = std::clamp<int32_t>(out_len, 0, sizeof(StreamInfo));
    std::memcpy(out, &info, n);
    return 0;
}

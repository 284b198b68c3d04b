// The frame header checks that every frame operation applies before touching a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nebrix/stream.h"

// The readers below address fields through offsetof, so a moved or resized member stops the build
// here instead of silently shifting what is read from a frame.
static_assert(sizeof(FrameHeader) == 32);
static_assert(offsetof(FrameHeader, aucHead) == 0);
static_assert(offsetof(FrameHeader, uiFrameLen) == 4);
static_assert(offsetof(FrameHeader, ucFrameAttr) == 8);
static_assert(offsetof(FrameHeader, aucSpare) == 9);
static_assert(offsetof(FrameHeader, iFrameNo) == 12);
static_assert(offsetof(FrameHeader, uiFrameParam) == 16);
static_assert(offsetof(FrameHeader, uiPayloadLen) == 20);
static_assert(offsetof(FrameHeader, usExtCount) == 24);
static_assert(offsetof(FrameHeader, usExtUnitLen) == 26);
static_assert(offsetof(FrameHeader, usSpare) == 28);
static_assert(offsetof(FrameHeader, usFlags) == 30);
// SA_GetStreamInfo copies this record out as raw bytes, possibly cut short, so the member offsets
// are part of what callers see.
static_assert(sizeof(StreamInfo) == 28);
static_assert(offsetof(StreamInfo, iDescWord1) == 0);
static_assert(offsetof(StreamInfo, iDescWord2) == 4);
static_assert(offsetof(StreamInfo, iFrameParam) == 8);
static_assert(offsetof(StreamInfo, iFrameAttr) == 12);
static_assert(offsetof(StreamInfo, iAlwaysOne) == 16);
static_assert(offsetof(StreamInfo, iDescWord0) == 20);
static_assert(offsetof(StreamInfo, iAlwaysZero) == 24);

namespace nbx::stream {

// The header is read in place from caller memory of any alignment; these read the
// little-endian fields without assuming an aligned FrameHeader.
inline uint16_t load_u16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t load_u32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline void store_u16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

// Borrows the pointer and checks nothing: the caller guarantees a readable header for as long as
// the view is used.
struct HeaderView {
    const uint8_t* p;
    uint32_t frame_len() const { return load_u32(p + offsetof(FrameHeader, uiFrameLen)); }
    uint8_t frame_attr() const { return p[offsetof(FrameHeader, ucFrameAttr)]; }
    int32_t frame_no() const {
        return static_cast<int32_t>(load_u32(p + offsetof(FrameHeader, iFrameNo)));
    }
    uint32_t frame_param() const { return load_u32(p + offsetof(FrameHeader, uiFrameParam)); }
    uint32_t payload_len() const { return load_u32(p + offsetof(FrameHeader, uiPayloadLen)); }
    uint16_t ext_count() const { return load_u16(p + offsetof(FrameHeader, usExtCount)); }
    uint16_t ext_unit_len() const { return load_u16(p + offsetof(FrameHeader, usExtUnitLen)); }
    uint16_t flags() const { return load_u16(p + offsetof(FrameHeader, usFlags)); }
};

// True when the header's own lengths add up. It knows nothing of the buffer's real size, which the
// caller has to check separately.
inline bool IsValidFrameHeader(const void* header) {
    HeaderView h{static_cast<const uint8_t*>(header)};
    uint32_t frame_len = h.frame_len();
    uint32_t payload_len = h.payload_len();
    if (frame_len > SA_MAX_FRAME_LEN || payload_len > SA_MAX_FRAME_LEN) return false;
    // The two bytes of the count are added: 0x0203 means 2 + 3 = 5 units. With 16 bytes per unit
    // and a payload of 1000, frame_len must be 1000 + 80 + 32 = 1112.
    uint32_t units = (h.ext_count() >> 8) + (h.ext_count() & 0xFFu);
    uint64_t expected = uint64_t{payload_len} + uint64_t{units} * h.ext_unit_len() + 32;
    return expected == frame_len;
}

inline bool IsEncryptFrameHeader(const void* header) {
    HeaderView h{static_cast<const uint8_t*>(header)};
    // Only the value 2 in the low two bits counts as encrypted: flags 6 passes, 1 and 3 do not.
    return (h.flags() & 3u) == 2u;
}

inline void ClearEncryptFrameHeader(void* header) {
    if (!header) return;
    auto* p = static_cast<uint8_t*>(header) + offsetof(FrameHeader, usFlags);
    // Both bits go to zero and the other fourteen stay, so 6 becomes 4.
    store_u16(p, static_cast<uint16_t>(load_u16(p) & ~3u));
}

}  // namespace nbx::stream

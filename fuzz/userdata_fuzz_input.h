// The input layout of fuzz_userdata, shared with the seed maker: 8 control bytes, then
// either one whole frame or up to four length-prefixed payloads fed as consecutive frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nbx::fuzz {

enum ControlFlags : uint8_t {
    kFixHeader = 1 << 0,   // make the header's lengths add up
    kMaskMode = 1 << 1,    // iTypeMask above 0
    kChunkShift = 2,       // bits 2-3: chunks - 1
    kNullOutput = 1 << 4,
    kCallback = 1 << 5,
    kNoFragBuf = 1 << 6,
    kShortParam = 1 << 7,  // a request shorter than 72 bytes
};

struct Control {
    uint8_t encode;   // 0: 21, 1: 22, 2: 23, 3: 41, else the byte as a signed number
    uint8_t flags;
    uint8_t type;     // 0-31 as is, 32-63: 255, else the byte as a signed number
    uint8_t mask[4];  // little-endian
    uint8_t lens;     // output and slot lengths
};
static_assert(sizeof(Control) == 8);

inline std::vector<uint8_t> make_input(const Control& c, const std::vector<std::vector<uint8_t>>& chunks) {
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&c),
                             reinterpret_cast<const uint8_t*>(&c) + sizeof c);
    if (chunks.size() == 1) {
        out.insert(out.end(), chunks[0].begin(), chunks[0].end());
        return out;
    }
    for (const auto& p : chunks) {
        out.push_back(static_cast<uint8_t>(p.size()));
        out.push_back(static_cast<uint8_t>(p.size() >> 8));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace nbx::fuzz

// The input layout of fuzz_userdata, shared with the seed maker: 12 control bytes, the
// fragment buffer's 52 bytes of fields when the control asks for them, the outputs' 10
// bytes when it asks for them, then either one whole frame or up to four (sixteen) chunks
// fed as frames, each a 16-bit length, the frame's 32-bit number (iFrameNo) and that many payload
// bytes. Everything little-endian.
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

enum EntryFlags : uint8_t {
    kPlainEntry = 1 << 0,  // SA_GetUserDataInfo instead of SA_GetUserDataInfoEx
    kNullFrame = 1 << 1,   // a null frame address
    kExtUnits = 1 << 2,    // headers the harness writes announce `ext` extension units
    kFragFields = 1 << 3,  // the fragment buffer starts with fields from the input
    kNullRequest = 1 << 4, // SA_GetUserDataInfoEx without a request
    kOutFields = 1 << 5,   // an OutControl follows (after the fragment buffer's fields)
    kManyChunks = 1 << 6,  // four times the chunks: up to 16 frames, a block in ten slots
};

struct Control {
    uint8_t encode;   // 0: 21, 1: 22, 2: 23, 3: 41, else the byte as a signed number
    uint8_t flags;    // ControlFlags
    uint8_t type;     // 0-31 as is, 32-63: 255, else the byte as a signed number
    uint8_t mask[4];  // little-endian
    uint8_t lens;     // output and slot lengths
    uint8_t entry;    // EntryFlags
    uint8_t ext[3];   // extension units: high count, low count, unit length
};
static_assert(sizeof(Control) == 12);

// The fragment buffer's fields before its slots: first and last frame number, fragment
// count, ten fragment lengths.
constexpr std::size_t kFragFieldsLen = 52;

// How the outputs are given, when not as by default: which output-table slots have no
// buffer, the capacities of those whose length is read, the LPR entry limit, and the byte
// every output starts filled with (so that a write where nothing belongs shows).
struct OutControl {
    uint8_t no_buffer[2];  // bit k: slot k of the table has none (little-endian)
    int8_t lpr_limit;      // times 2
    int8_t ts_old;         // capacity of the old VCA timestamp
    int8_t ts_new;         // of the new one
    int8_t attr_old;       // times 4: old target attributes (type selection of kind 13 too)
    int8_t attr_new;       // times 4
    int8_t wm_video;       // times 16
    int8_t wm_user;
    uint8_t fill;          // the outputs' first contents (the tables stay zero)
};
static_assert(sizeof(OutControl) == 10);

struct Chunk {
    int32_t frame_no;
    std::vector<uint8_t> payload;
};

inline void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The control, then the fragment fields and the output fields when the control's entry
// flags ask for them (kFragFields, kOutFields).
inline std::vector<uint8_t> control_bytes(const Control& c, const std::vector<uint8_t>& frag_fields,
                                          const OutControl* outs) {
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&c),
                             reinterpret_cast<const uint8_t*>(&c) + sizeof c);
    out.insert(out.end(), frag_fields.begin(), frag_fields.end());
    if (outs)
        out.insert(out.end(), reinterpret_cast<const uint8_t*>(outs),
                   reinterpret_cast<const uint8_t*>(outs) + sizeof *outs);
    return out;
}

// One whole frame, header included.
inline std::vector<uint8_t> make_input(const Control& c, const std::vector<uint8_t>& frame,
                                       const std::vector<uint8_t>& frag_fields = {},
                                       const OutControl* outs = nullptr) {
    std::vector<uint8_t> out = control_bytes(c, frag_fields, outs);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Chunks: payloads that the harness puts behind headers of its own with these numbers.
inline std::vector<uint8_t> make_input(const Control& c, const std::vector<Chunk>& chunks,
                                       const std::vector<uint8_t>& frag_fields = {},
                                       const OutControl* outs = nullptr) {
    std::vector<uint8_t> out = control_bytes(c, frag_fields, outs);
    for (const Chunk& ch : chunks) {
        put_le(out, static_cast<uint32_t>(ch.payload.size()), 2);
        put_le(out, static_cast<uint32_t>(ch.frame_no), 4);
        out.insert(out.end(), ch.payload.begin(), ch.payload.end());
    }
    return out;
}

}  // namespace nbx::fuzz

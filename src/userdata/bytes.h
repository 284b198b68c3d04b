// Little-endian access to caller memory of any alignment: output records, the output
// table and the fragment buffer arrive as plain addresses, so they are never touched
// through a typed pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream/frame_header.h"

namespace nbx::userdata {

using nbx::stream::load_u16;
using nbx::stream::load_u32;
using nbx::stream::store_u16;

inline int32_t load_i32(const void* p) { return static_cast<int32_t>(load_u32(p)); }

inline void store_u32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_i32(void* p, int32_t v) { store_u32(p, static_cast<uint32_t>(v)); }

template <class T>
inline T* load_ptr(const void* p) {
    T* v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
inline void store_ptr(void* p, T* v) {
    std::memcpy(p, &v, sizeof v);
}

inline uint8_t* at(void* base, std::size_t offset) { return static_cast<uint8_t*>(base) + offset; }

}  // namespace nbx::userdata

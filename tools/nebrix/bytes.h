// Little-endian reads and hex text for the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nebrix_tool {

using Bytes = std::vector<uint8_t>;

// Reads two bytes, which the caller must have: D3 FE gives 0xFED3.
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    // Widened before shifting: as a plain int, a p[3] of 0x80 or more shifted by 24 would run into
    // the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Hex digits in pairs; spaces are ignored. Nothing for odd or foreign characters.
inline std::optional<Bytes> from_hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // The first digit of a pair waits here, -1 when none does. "1 2" gives 0x12 because a space
    // inside a pair is skipped too; "123" ends with 3 waiting and gives nothing; empty text gives
    // an empty vector.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        int d = digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

// "0xFED3"
inline std::string tag_text(uint32_t tag) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s = "0x";
    // Four digits whatever the value: 1 gives 0x0001, and bits above the low 16 are dropped.
    for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kDigits[(tag >> shift) & 15]);
    return s;
}

// Bytes up to the first zero byte, as text.
inline std::string c_text(std::span<const uint8_t> bytes) {
    std::string s;
    // The span bounds the read, so a field filled to its last byte needs no zero.
    for (uint8_t b : bytes) {
        if (b == 0) break;
        s.push_back(static_cast<char>(b));
    }
    return s;
}

}  // namespace nebrix_tool

// A second, deliberately plain decoding of the old container under type selection, written
// from the format rather than from the library's code, for fuzz_userdata to hold the
// library's reports and outputs against. Only complete blocks ("TDST") are followed; for a
// fragment or a licence-plate record the reference says it does not know.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace nbx::fuzz::ref {

using Bytes = std::vector<uint8_t>;

struct Report {
    int32_t type;
    Bytes data;
    bool operator==(const Report&) const = default;
};

struct Record {
    uint16_t tag;
    int32_t at;   // data offset in the block
    int32_t len;
};

struct Walk {
    bool known = false;         // false: the reference does not follow this input
    int32_t rc = 0;
    std::vector<Report> reports;
    std::vector<Record> records;  // those let through, in order
    Bytes block;                  // the block without escapes, zero behind it
};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint32_t tag_for_type(int32_t type) {
    static constexpr uint16_t kTags[20] = {0xFED3, 0xFED1, 0xFED4, 0xFED2, 0x0001, 0xFEDA, 0xFED9,
                                           0xFED5, 0xFEDC, 0xFEDD, 0xFEDE, 0xFED3, 0xFEDF, 0xFEE0,
                                           0xFEE1, 0xFEE2, 0xFEE8, 0xFEE9, 0xFEE6, 0xFEE7};
    if (type == 255) return 0xFFFF;
    if (type >= 0 && type < 20) return kTags[type];
    return 0xFED3;
}

// The type code and reported length of a record that goes through; -1 for none. `has_out`:
// the caller gave an output, which caps the copies and so the reports.
inline int32_t report_of(uint16_t tag, int32_t len, bool has_out, int32_t& shown) {
    auto capped = [&](int32_t cap) { shown = has_out ? std::min(len, cap) : len; };
    shown = len;
    switch (tag) {
        case 0x0001: capped(64); return 4;
        case 0xFED1: case 0xFED4: case 0xFEE3: return -1;
        case 0xFED2: return 3;
        case 0xFED3: capped(4); return 0;
        case 0xFED8: return 11;
        case 0xFED9: capped(536); return 6;
        case 0xFEDA: capped(552); return 5;
        case 0xFEDC: capped(544); return 8;
        case 0xFEDD: capped(136); return 9;
        case 0xFEDE: capped(12); return 10;
        case 0xFEDF: return 12;
        case 0xFEE0: return 13;
        case 0xFEE2: return 15;
        default: return tag;
    }
}

// Type selection (a mask of 0 or less) of one frame, header checks already passed.
inline Walk type_selection(int32_t type, int32_t encode, const uint8_t* frame, int64_t frame_len,
                           bool has_out) {
    Walk w;
    w.known = true;
    static constexpr uint8_t k264[] = {0, 0, 0, 1, 0x06, 0xF0};
    static constexpr uint8_t k265[] = {0, 0, 0, 1, 0x4E, 0x01, 0xF0};
    const uint8_t* pat;
    int64_t pat_len;
    if (encode == 21 || encode == 22) pat = k264, pat_len = 6;
    else if (encode == 23) pat = k265, pat_len = 7;
    else { w.rc = -105; return w; }

    const int64_t payload_len = std::min<int64_t>(frame_len, le32(frame + 4)) - 32;
    const uint8_t* payload = frame + 32;
    if (payload_len <= 0) return w;
    int64_t at = -1;
    for (int64_t i = 0; i + pat_len <= std::min<int64_t>(payload_len, 64) && at < 0; ++i)
        if (std::memcmp(payload + i, pat, static_cast<std::size_t>(pat_len)) == 0) at = i;
    if (at < 0) return w;

    // The size field; one that the payload cuts short is refused like a bad size.
    int64_t pos = at + pat_len, size = 0;
    bool ended = false;
    for (int n = 0; n < 5 && pos < payload_len && !ended; ++n) {
        size += payload[pos];
        ended = payload[pos++] != 0xFF;
    }
    if (!ended || size < 9 || size > 1024) { w.rc = -105; return w; }

    // Escapes: a 03 behind two zeros is dropped; the stored span must lie in the payload.
    const uint8_t* stored = payload + pos;
    const int64_t avail = payload_len - pos;
    w.block.assign(10240 + 16, 0);
    int64_t zeros = 0, written = 0, read = 0;
    while (written < size) {
        if (read >= avail) { w.rc = -105; return w; }
        uint8_t b = stored[read++];
        if (zeros >= 2 && b == 3) { zeros = 0; continue; }
        zeros = b == 0 ? zeros + 1 : 0;
        w.block[static_cast<std::size_t>(written++)] = b;
    }
    const uint8_t* blk = w.block.data();
    if (std::memcmp(blk, "TDS", 3) != 0 || !std::strchr("TSCE", blk[3]) || blk[3] == 0) {
        w.rc = -105;
        return w;
    }
    if (blk[3] != 'T') { w.known = false; return w; }
    const uint16_t count = le16(blk + 4), data_len = le16(blk + 6);
    if (size != 1024 && data_len + 8 != size) { w.rc = -105; return w; }

    const uint32_t selected = tag_for_type(type);
    int64_t off = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 4 > size) break;
        uint16_t tag = le16(blk + off), len = le16(blk + off + 2);
        if (off + 4 + len > size) break;
        int32_t data_at = static_cast<int32_t>(off + 4);
        off += 4 + len;
        if (!(selected == 0xFFFF || tag == selected || (selected == 0xFED2 && tag == 0xFEE3)))
            continue;
        w.rc = tag == 0xFED1 || tag == 0xFED4 ? -105 : 0;
        if (tag == 0xFED5) { w.known = false; return w; }
        w.records.push_back({tag, data_at, len});
        int32_t shown;
        int32_t code = report_of(tag, len, has_out, shown);
        if (code >= 0) w.reports.push_back({code, Bytes(blk + data_at, blk + data_at + shown)});
    }
    w.reports.push_back({0xFFFFFF, {}});
    return w;
}

// What the simplest decoders leave in the output of type selection (not combined), applied
// to `out` in place; false for a kind the reference does not decode.
inline bool apply_outputs(const Walk& w, int32_t type, int32_t out_len, Bytes& out) {
    const uint8_t* blk = w.block.data();
    for (const Record& r : w.records) {
        const uint8_t* d = blk + r.at;
        switch (r.tag) {
            case 0xFED3: {
                if (out.size() < 16) return false;
                uint8_t four[4] = {};
                std::memcpy(four, d, static_cast<std::size_t>(std::min(r.len, 4)));
                const uint32_t secs = le32(four);
                // Days to a civil date, proleptic Gregorian, UTC.
                int64_t z = secs / 86400 + 719468;
                const int64_t rem = secs % 86400;
                const int64_t era = z / 146097, doe = z - era * 146097;
                const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
                const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
                const int64_t mp = (5 * doy + 2) / 153;
                const int64_t day = doy - (153 * mp + 2) / 5 + 1;
                const int64_t month = mp < 10 ? mp + 3 : mp - 9;
                const int64_t year = yoe + era * 400 + (month <= 2);
                const uint16_t f[6] = {static_cast<uint16_t>(year), static_cast<uint16_t>(month),
                                       static_cast<uint16_t>(day), static_cast<uint16_t>(rem / 3600),
                                       static_cast<uint16_t>(rem / 60 % 60), static_cast<uint16_t>(rem % 60)};
                std::memcpy(out.data(), f, 12);
                std::memcpy(out.data() + 12, &secs, 4);
                break;
            }
            case 0x0001: {
                if (out.size() < 72) return false;
                const int32_t n = std::min(r.len, 64), size = 72;
                std::memcpy(out.data(), &size, 4);
                std::memcpy(out.data() + 4, d, static_cast<std::size_t>(n));
                std::memcpy(out.data() + 68, &n, 4);
                break;
            }
            case 0xFEDC: {
                const int32_t n = std::min(r.len, 544);
                if (out.size() < static_cast<std::size_t>(n)) return false;
                std::memcpy(out.data(), d, static_cast<std::size_t>(n));
                break;
            }
            case 0xFEDF: {
                // The library caps the copy at the record too: a short record gives only its
                // own bytes, never the block's bytes behind it.
                const int32_t n = std::min({out_len, 4, r.len});
                if (n <= 0) break;
                if (out.size() < static_cast<std::size_t>(n)) return false;
                std::memcpy(out.data(), d, static_cast<std::size_t>(n));
                break;
            }
            case 0xFEDA: case 0xFED9: case 0xFEDD: case 0xFEDE: {
                const int32_t cap = r.tag == 0xFEDA ? 552 : r.tag == 0xFED9 ? 536 : r.tag == 0xFEDD ? 136 : 12;
                const int32_t n = std::min(r.len, cap);
                if (out.size() < static_cast<std::size_t>(n)) return false;
                std::memcpy(out.data(), d, static_cast<std::size_t>(n));
                break;
            }
            case 0xFED2: {
                // The list from the record's first 258 bytes, zeros past its end.
                if (out.size() < 514) return false;
                uint8_t head[258] = {};
                std::memcpy(head, d, static_cast<std::size_t>(std::min(r.len, 258)));
                const uint16_t n = std::min<uint16_t>(le16(head), 16);
                std::memcpy(out.data(), &n, 2);
                std::memcpy(out.data() + 2, head + 2, std::size_t{n} * 16);
                if (out_len >= 2568) {
                    // The library keeps the raw copy within the output length it was given.
                    const int32_t raw = std::min({r.len, 1024, out_len - 2568});
                    if (out.size() < 2568 + static_cast<std::size_t>(raw)) return false;
                    std::memcpy(out.data() + 2568, d, static_cast<std::size_t>(raw));
                    std::memcpy(out.data() + 2564, &raw, 4);
                }
                break;
            }
            case 0xFEE3: {
                // Entries on a 0 to 10000 range, put behind the first list's entries on the
                // 176 x 144 grid; the record's first 288 bytes, zeros past its end.
                if (out.size() < 514) return false;
                uint8_t head[288] = {};
                std::memcpy(head, d, static_cast<std::size_t>(std::min(r.len, 288)));
                const uint16_t unit = le16(head);
                if (unit == 0) break;
                const int32_t entries = std::min(r.len / unit, 16);
                uint16_t count = le16(out.data());
                for (int32_t i = 0; i < entries && count < 32; ++i, ++count) {
                    uint8_t e[16];
                    std::memcpy(e, head + 2 + i * 18, 16);
                    for (int k = 0; k < 4; ++k) {
                        uint32_t v = le16(e + 2 * k);
                        v = v * (k % 2 ? 144 : 176) / 10000;
                        e[2 * k] = static_cast<uint8_t>(v);
                        e[2 * k + 1] = static_cast<uint8_t>(v >> 8);
                    }
                    std::memcpy(out.data() + 2 + std::size_t{count} * 16, e, 16);
                }
                std::memcpy(out.data(), &count, 2);
                break;
            }
            default: return false;
        }
    }
    (void)type;
    return true;
}

// The combined record of iType 255: each kind at its place with its presence flag; the
// region lists, the VCA timestamp and the target attributes have no place in it.
inline bool apply_combined(const Walk& w, Bytes& out) {
    if (out.size() < 5237) return false;
    const uint8_t* blk = w.block.data();
    auto put = [&](std::size_t at, const uint8_t* d, int32_t n, std::size_t flag) {
        std::memcpy(out.data() + at, d, static_cast<std::size_t>(n));
        out[flag] = 1;
    };
    for (const Record& r : w.records) {
        const uint8_t* d = blk + r.at;
        switch (r.tag) {
            case 0xFED3: {
                Walk one;
                one.block = w.block;
                one.records = {r};
                Bytes rec(out.begin(), out.begin() + 16);
                if (!apply_outputs(one, 0, 0, rec)) return false;
                std::copy(rec.begin(), rec.end(), out.begin());
                out[2384] = 1;
                break;
            }
            case 0x0001: {
                const int32_t n = std::min(r.len, 64), size = 72;
                std::memcpy(out.data() + 16, &size, 4);
                std::memcpy(out.data() + 84, &n, 4);
                put(20, d, n, 2385);
                break;
            }
            case 0xFEDA: put(88, d, std::min(r.len, 552), 2388); break;
            case 0xFED9: put(640, d, std::min(r.len, 536), 2386); break;
            case 0xFEDD: put(3992, d, std::min(r.len, 136), 5219); break;
            case 0xFEDE: put(5224, d, std::min(r.len, 12), 5236); break;
            case 0xFEDC: {
                // A record too short for the kind or the text length has them as 0.
                const int32_t n = std::min(r.len, 544);
                const int32_t kind = n >= 4 ? static_cast<int32_t>(le32(d)) : 0;
                std::size_t at = kind == 1 ? 2904 : kind == 2 ? 3448 : kind == 4 ? 4128 : kind == 7 ? 4672 : 0;
                std::size_t flag = kind == 1 ? 5217 : kind == 2 ? 5218 : kind == 4 ? 5220 : 5221;
                if (!at) break;
                put(at, d, n, flag);
                if (kind == 7 && n >= 32) {
                    const int32_t text = static_cast<int32_t>(le32(d + 28));
                    if (text >= 1 && text <= 511) out[4704 + static_cast<std::size_t>(text)] = 0;
                }
                break;
            }
            default: break;  // reported only
        }
    }
    return true;
}

}  // namespace nbx::fuzz::ref

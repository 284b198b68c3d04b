// A second, deliberately plain decoding of user-data containers, written from the format
// rather than from the library's code, for fuzz_userdata to hold the library's result,
// reports and outputs against: type selection and mask selection, both containers, blocks
// split over frames. It decodes into byte images of the caller's outputs and fragment
// buffer: the harness hands it copies of what it gave the library and compares them
// afterwards.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nbx::fuzz::ref {

using Bytes = std::vector<uint8_t>;

struct Report {
    int32_t type;
    Bytes data;
    bool operator==(const Report&) const = default;
};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Writes into an output image; a write the caller's buffer could not hold is a fault of the
// harness's sizing or of this decoding, never something to pass over.
inline void put(Bytes& b, std::size_t at, const void* p, std::size_t n) {
    if (at + n > b.size()) __builtin_trap();
    if (n) std::memcpy(b.data() + at, p, n);
}
inline void put16(Bytes& b, std::size_t at, uint16_t v) {
    const uint8_t x[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    put(b, at, x, 2);
}
inline void put32(Bytes& b, std::size_t at, uint32_t v) {
    const uint8_t x[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    put(b, at, x, 4);
}
inline int32_t get32(const Bytes& b, std::size_t at) {
    if (at + 4 > b.size()) __builtin_trap();
    return static_cast<int32_t>(le32(b.data() + at));
}

// The first n bytes of a record, zeros where the record has ended: a decoder never reads
// the next record's bytes as its own.
inline Bytes head(const uint8_t* d, int32_t len, std::size_t n) {
    Bytes h(n, 0);
    std::memcpy(h.data(), d, std::min(n, static_cast<std::size_t>(std::max(len, 0))));
    return h;
}

// The slots of the output table, in table order.
enum SlotIndex {
    kOsd, kRegion, kAbsTime, kLpr, kDemographics, kVitalSigns, kLdc, kZFMark, kTsOld,
    kUserDefine, kAttrOld, kTsNew, kAttrNew, kWmVideo, kWmUser, kSlotCount
};

struct Slot {
    int32_t len = 0;
    Bytes* buf = nullptr;  // null: the slot has no buffer
};

// The caller's outputs as this decoding leaves them.
struct Outputs {
    // Type selection: the selected kind's record (the combined record for iType 255, the
    // output table for kind 13), null when there is none.
    Bytes* record = nullptr;
    int32_t record_len = 0;
    // Mask selection; under type selection of kind 13 the old target-attribute slot of the
    // table in `record`.
    Slot slots[kSlotCount];
    // Mask selection: the bytes after the new container, as a payload offset (-1: the table's
    // field is not written) and a length.
    int64_t remain_at = -1;
    int32_t remain_len = 0;
};

struct Query {
    int32_t type;
    int32_t encode;
    int32_t mask;
    const uint8_t* payload;
    int64_t payload_len;
    int32_t frame_no;             // the frame header's sequence number
    Bytes* frag = nullptr;        // the fragment buffer's 10292 bytes, or null for none
    int32_t frag_len = 0;         // iFragBufLen
};

struct Result {
    bool known = true;  // false: this decoding does not follow the input
    int32_t rc = 0;
    std::vector<Report> reports;
};

constexpr int32_t kBlockMax = 10240;
constexpr int32_t kOldBlockMax = 1024;

// The combined record's places (offset, presence flag).
constexpr std::size_t kAllAbsTime = 0, kAllAbsTimeFlag = 2384;
constexpr std::size_t kAllUser = 16, kAllUserFlag = 2385;
constexpr std::size_t kAllVital = 88, kAllVitalFlag = 2388;
constexpr std::size_t kAllDemo = 640, kAllDemoFlag = 2386;
constexpr std::size_t kAllLpr = 1176, kAllLprFlag = 2387;
constexpr std::size_t kAllLdc = 3992, kAllLdcFlag = 5219;
constexpr std::size_t kAllZF = 5224, kAllZFFlag = 5236;
constexpr std::size_t kAllSize = 5237;

inline uint32_t tag_for_type(int32_t type) {
    static constexpr uint16_t kTags[20] = {0xFED3, 0xFED1, 0xFED4, 0xFED2, 0x0001, 0xFEDA, 0xFED9,
                                           0xFED5, 0xFEDC, 0xFEDD, 0xFEDE, 0xFED3, 0xFEDF, 0xFEE0,
                                           0xFEE1, 0xFEE2, 0xFEE8, 0xFEE9, 0xFEE6, 0xFEE7};
    if (type == 255) return 0xFFFF;
    if (type >= 0 && type < 20) return kTags[type];
    return 0xFED3;
}

// The kind number whose mask bit lets a tag through, -1 for a tag without one. The
// watermark tags take the bits of their kinds' numbers, as the law-case tag does.
inline int kind_bit(uint16_t tag) {
    switch (tag) {
        case 0xFED3: return 0;
        case 0xFED1: return 1;
        case 0xFED4: return 2;
        case 0xFED2: case 0xFEE3: return 3;
        case 0x0001: return 4;
        case 0xFEDA: return 5;
        case 0xFED9: return 6;
        case 0xFED5: return 7;
        case 0xFEDC: return 8;
        case 0xFEDD: return 9;
        case 0xFEDE: return 10;
        case 0xFEDF: return 12;
        case 0xFEE0: return 13;
        case 0xFEE1: return 14;
        case 0xFEE2: return 15;
        case 0xFEE8: return 16;
        case 0xFEE9: return 17;
        case 0xFEE6: return 18;
        case 0xFEE7: return 19;
        case 0xFEEA: return 20;
        case 0xFEEB: return 21;
        case 0xFEE4: return 22;
        case 0xFEE5: return 23;
        case 0xFEEC: return 24;
        case 0xFEED: return 25;
        case 0xFEEE: return 26;
        case 0xFEEF: return 27;
        case 0xFEF1: return 28;
        case 0xFEF2: return 29;
        case 0xFEF3: return 30;
        default: return -1;
    }
}
inline bool in_mask(int32_t mask, uint16_t tag) {
    const int bit = kind_bit(tag);
    return mask >= 0 && bit >= 0 && (static_cast<uint32_t>(mask) >> bit & 1);
}

// Where one decoder writes: an image and the offset of the kind's record in it.
struct Dest {
    Bytes* b = nullptr;
    std::size_t at = 0;
    int32_t len = 0;        // the output length, for the kinds that consult it
    bool combined = false;  // b is the combined record
};

enum class Mode { Type, Old, New };

struct Walker {
    const Query& q;
    Outputs& o;
    std::vector<Report>& reports;
    Mode mode;
    bool combined;  // type selection of iType 255

    void report(int32_t type, const uint8_t* d, int32_t n) {
        reports.push_back({type, n > 0 ? Bytes(d, d + n) : Bytes{}});
    }

    // The output of a kind that has a place in the combined record (`all_at`, 0 for none).
    Dest record_dest(SlotIndex slot, std::size_t all_at, bool has_place) {
        if (mode != Mode::Type) return {o.slots[slot].buf, 0, o.slots[slot].len, false};
        if (!combined) return {o.record, 0, o.record_len, false};
        if (!has_place || !o.record) return {};
        return {o.record, all_at, 0, true};
    }
    // A kind whose output is a slot of the table (type selection: the caller's output read
    // as a table, nothing when combined).
    Slot* table_slot(SlotIndex slot) {
        if (mode == Mode::Type && (combined || !o.record)) return nullptr;
        return &o.slots[slot];
    }

    // A byte copy with a cap, at the kind's place; reported with what was copied when there
    // is an output, else with the whole record.
    void capped(int32_t type, const uint8_t* d, int32_t len, int32_t cap, SlotIndex slot,
                std::size_t all_at, std::size_t all_flag) {
        Dest t = record_dest(slot, all_at, true);
        int32_t n = len;
        if (t.b) {
            n = std::min(len, cap);
            put(*t.b, t.at, d, static_cast<std::size_t>(n));
            if (t.combined) (*t.b)[all_flag] = 1;
        }
        report(type, d, n);
    }

    void abs_time(const uint8_t* d, int32_t len) {
        Dest t = record_dest(kAbsTime, kAllAbsTime, true);
        int32_t n = len;
        if (t.b) {
            n = std::min(len, 4);
            const uint32_t secs = le32(head(d, n, 4).data());
            // Days to a civil date, proleptic Gregorian, UTC.
            const int64_t z = secs / 86400 + 719468, rem = secs % 86400;
            const int64_t era = z / 146097, doe = z - era * 146097;
            const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
            const int64_t mp = (5 * doy + 2) / 153;
            const int64_t day = doy - (153 * mp + 2) / 5 + 1;
            const int64_t month = mp < 10 ? mp + 3 : mp - 9;
            const int64_t year = yoe + era * 400 + (month <= 2);
            const int64_t f[6] = {year, month, day, rem / 3600, rem / 60 % 60, rem % 60};
            for (int i = 0; i < 6; ++i) put16(*t.b, t.at + 2 * i, static_cast<uint16_t>(f[i]));
            put32(*t.b, t.at + 12, secs);
            if (t.combined) (*t.b)[kAllAbsTimeFlag] = 1;
        }
        report(0, d, n);
    }

    void user_defined(const uint8_t* d, int32_t len) {
        Dest t = record_dest(kUserDefine, kAllUser, true);
        int32_t n = len;
        if (t.b) {
            n = std::min(len, 64);
            put32(*t.b, t.at, 72);
            put(*t.b, t.at + 4, d, static_cast<std::size_t>(n));
            put32(*t.b, t.at + 68, static_cast<uint32_t>(n));
            if (t.combined) (*t.b)[kAllUserFlag] = 1;
        }
        report(4, d, n);
    }

    void osd(const uint8_t* d, int32_t len) {
        Dest t = record_dest(kOsd, 0, true);
        int32_t n = len;
        if (t.b && !t.combined) {
            n = std::min(len, 544);
            put(*t.b, 0, d, static_cast<std::size_t>(n));
        } else if (t.b) {
            // Placed by the kind in its first field; a record too short to hold the kind or
            // the text length has them as 0.
            n = std::min(len, 544);
            const Bytes h = head(d, n, 32);
            const int32_t kind = n >= 4 ? static_cast<int32_t>(le32(h.data())) : 0;
            std::size_t at = 0, flag = 0;
            if (kind == 1) at = 2904, flag = 5217;
            if (kind == 2) at = 3448, flag = 5218;
            if (kind == 4) at = 4128, flag = 5220;
            if (kind == 7) at = 4672, flag = 5221;
            if (at) {
                put(*t.b, at, d, static_cast<std::size_t>(n));
                (*t.b)[flag] = 1;
                const int32_t text = static_cast<int32_t>(le32(h.data() + 28));
                if (kind == 7 && n >= 32 && text >= 1 && text <= 511)
                    (*t.b)[4672 + 32 + static_cast<std::size_t>(text)] = 0;
            }
        }
        report(8, d, n);
    }

    // Plates: a count, then count plates of (record length / count) bytes each, the
    // dividend being the whole record. A plate ends at the record's end at the latest, and
    // one that would start past it is neither stored nor reported.
    void lpr(const uint8_t* d, int32_t len) {
        const int32_t count = static_cast<int32_t>(le32(head(d, len, 4).data()));
        if (count <= 0) return;
        int32_t plate = len / count;
        auto within = [&](int32_t i, int32_t most) -> int32_t {
            const int64_t start = 4 + int64_t{i} * plate;
            return start >= len ? 0 : static_cast<int32_t>(std::min<int64_t>(most, len - start));
        };
        Dest t = record_dest(kLpr, kAllLpr, true);
        if (t.b) {
            if (t.combined) (*t.b)[kAllLprFlag] = 1;
            const int32_t limit = get32(*t.b, t.at + 4);
            if (limit <= 0) return;
            plate = std::min(plate, limit);
            put32(*t.b, t.at, static_cast<uint32_t>(count));
            for (int32_t i = 0; i < std::min(count, 10); ++i) {
                const int32_t n = within(i, std::min(plate, 120));
                if (n > 0) put(*t.b, t.at + 8 + std::size_t(i) * 120, d + 4 + int64_t{i} * plate,
                               static_cast<std::size_t>(n));
            }
        }
        for (int32_t i = 0; i < count && plate > 0; ++i) {
            const int32_t n = within(i, plate);
            if (n <= 0) break;
            report(7, d + 4 + int64_t{i} * plate, n);
        }
    }

    void vca_timestamp(const uint8_t* d, int32_t len) {
        Dest t = record_dest(kTsOld, 0, false);
        // A short record gives only its own bytes, never the block's bytes behind it.
        const int32_t n = std::min({t.len, 4, len});
        if (t.b && n > 0) put(*t.b, 0, d, static_cast<std::size_t>(n));
        report(12, d, len);
    }

    // Into a slot whose length is the capacity on entry and the bytes copied on return.
    void slot_copy(int32_t type, const uint8_t* d, int32_t len, SlotIndex index) {
        Slot* s = table_slot(index);
        if (s && s->buf) {
            const int32_t n = std::min(len, s->len);
            if (n > 0) put(*s->buf, 0, d, static_cast<std::size_t>(n));
            s->len = n;
        }
        report(type, d, len);
    }

    void region_list(const uint8_t* d, int32_t len) {
        Dest t = record_dest(kRegion, 0, false);
        if (t.b) {
            // The list from the record's first 258 bytes, zeros past its end.
            const Bytes h = head(d, len, 258);
            const uint16_t n = std::min<uint16_t>(le16(h.data()), 16);
            put16(*t.b, 0, n);
            put(*t.b, 2, h.data() + 2, std::size_t{n} * 16);
            if (t.len >= 2568) {
                // Kept within the output length the caller gave.
                const int32_t raw = std::min({len, 1024, t.len - 2568});
                put(*t.b, 2568, d, static_cast<std::size_t>(raw));
                put32(*t.b, 2564, static_cast<uint32_t>(raw));
            }
        }
        report(3, d, len);
    }

    // Entries on a 0 to 10000 range, appended on the 176 x 144 grid; the old form to the
    // first list (16 per record, 32 in all), the new form to the second (128).
    void scaled_region_list(const uint8_t* d, int32_t len, bool new_form) {
        Dest t = record_dest(kRegion, 0, false);
        if (!t.b) return;
        const std::size_t per = new_form ? 128 : 16, most = new_form ? 128 : 32;
        const std::size_t count_at = new_form ? 514 : 0, list_at = new_form ? 516 : 2;
        const Bytes h = head(d, len, 2 + per * 18);
        const uint16_t unit = le16(h.data());
        if (unit == 0) return;
        const std::size_t entries = std::min<std::size_t>(static_cast<std::size_t>(len / unit), per);
        if (count_at + 2 > t.b->size()) __builtin_trap();
        uint16_t count = le16(t.b->data() + count_at);
        for (std::size_t i = 0; i < entries && count < most; ++i, ++count) {
            uint8_t e[16];
            std::memcpy(e, h.data() + 2 + i * 18, 16);
            for (int k = 0; k < 4; ++k) {
                const uint32_t v = le16(e + 2 * k) * uint32_t{k % 2 ? 144u : 176u} / 10000;
                e[2 * k] = static_cast<uint8_t>(v);
                e[2 * k + 1] = static_cast<uint8_t>(v >> 8);
            }
            put(*t.b, list_at + std::size_t{count} * 16, e, 16);
        }
        put16(*t.b, count_at, count);
    }

    // Type selection and the old container.
    void dispatch_old(uint16_t tag, const uint8_t* d, int32_t len) {
        switch (tag) {
            case 0x0001: user_defined(d, len); break;
            case 0xFED1: case 0xFED4: break;  // no decoder, not reported
            case 0xFED2: region_list(d, len); break;
            case 0xFED3: abs_time(d, len); break;
            case 0xFED5: lpr(d, len); break;
            case 0xFED8: report(11, d, len); break;
            case 0xFED9: capped(6, d, len, 536, kDemographics, kAllDemo, kAllDemoFlag); break;
            case 0xFEDA: capped(5, d, len, 552, kVitalSigns, kAllVital, kAllVitalFlag); break;
            case 0xFEDC: osd(d, len); break;
            case 0xFEDD: capped(9, d, len, 136, kLdc, kAllLdc, kAllLdcFlag); break;
            case 0xFEDE: capped(10, d, len, 12, kZFMark, kAllZF, kAllZFFlag); break;
            case 0xFEDF: vca_timestamp(d, len); break;
            case 0xFEE0: slot_copy(13, d, len, kAttrOld); break;
            case 0xFEE2: report(15, d, len); break;
            case 0xFEE3: scaled_region_list(d, len, false); break;
            default: report(tag, d, len); break;
        }
    }

    // The new container's records (mask selection only).
    void dispatch_new(uint16_t tag, const uint8_t* d, int32_t len) {
        switch (tag) {
            case 0xFEDF: {
                // Into the new timestamp slot, unreported; its length stays.
                Slot& s = o.slots[kTsNew];
                const int32_t n = std::min({s.len, 4, len});
                if (s.buf && n > 0) put(*s.buf, 0, d, static_cast<std::size_t>(n));
                break;
            }
            case 0xFEE0: slot_copy(13, d, len, kAttrNew); break;
            case 0xFEE3: scaled_region_list(d, len, true); break;
            case 0xFEF1: report(28, d, len); break;
            case 0xFEF2: slot_copy(29, d, len, kWmVideo); break;
            case 0xFEF3: slot_copy(30, d, len, kWmUser); break;
            default: report(tag, d, len); break;
        }
    }

    bool lets_through(uint16_t tag) const {
        if (mode == Mode::Old) return q.type == 255 || in_mask(q.mask, tag);
        if (mode == Mode::New) return q.mask <= 0 || in_mask(q.mask, tag);
        const uint32_t selected = tag_for_type(q.type);
        return selected == 0xFFFF || tag == selected || (selected == 0xFED2 && tag == 0xFEE3);
    }

    // The records of a block, `bound` bytes of it, each let through to its decoder.
    int32_t walk(const uint8_t* blk, int64_t bound) {
        bound = std::min<int64_t>(bound, kBlockMax);
        const uint16_t count = le16(blk + 4);
        int32_t rc = 0;
        int64_t off = 8;
        for (uint32_t i = 0; i < count; ++i) {
            if (off + 4 > bound) break;
            const uint16_t tag = le16(blk + off), len = le16(blk + off + 2);
            if (off + 4 + len > bound) break;
            const uint8_t* d = blk + off + 4;
            off += 4 + len;
            if (!lets_through(tag)) continue;
            if (mode == Mode::New) {
                dispatch_new(tag, d, len);
                continue;
            }
            // Kinds without a decoder fail a type selection, unless a later record goes
            // through.
            if (mode == Mode::Type) rc = tag == 0xFED1 || tag == 0xFED4 ? -105 : 0;
            dispatch_old(tag, d, len);
        }
        reports.push_back({0xFFFFFF, {}});
        return rc;
    }
};

// The block without its escapes (a 03 behind two zeros is dropped), `size` bytes, into a
// zeroed working block; `span` is the stored bytes it took. False when the stored span would
// run past `avail`.
inline bool unescape(const uint8_t* stored, int64_t avail, int32_t size, Bytes& block, int32_t& span) {
    block.assign(kBlockMax + 16, 0);
    int64_t zeros = 0, written = 0, read = 0;
    while (written < size) {
        if (read >= avail) return false;
        const uint8_t b = stored[read++];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        block[static_cast<std::size_t>(written++)] = b;
    }
    span = static_cast<int32_t>(read);
    return true;
}

// The block header's flag: 0 "TDST", 1 "TDSS", 2 "TDSC", 3 "TDSE", -1 none of them.
inline int flag_of(const uint8_t* blk) {
    if (std::memcmp(blk, "TDS", 3) != 0) return -1;
    switch (blk[3]) {
        case 'T': return 0;
        case 'S': return 1;
        case 'C': return 2;
        case 'E': return 3;
        default: return -1;
    }
}

// The fragment buffer's fields: first and last frame number, fragment count, ten lengths,
// then ten slots of 1024 bytes.
constexpr std::size_t kFragFirst = 0, kFragLast = 4, kFragCount = 8, kFragLens = 12, kFragSlots = 52;
constexpr std::size_t kFragBufSize = kFragSlots + 10 * 1024;

// A block that is not complete ("TDSS", "TDSC", "TDSE": `flag` 1 to 3) goes through the
// fragment buffer: -106 when a piece was stored, -105 when it was refused (the buffer then
// as it was), 0 when a last piece completed the block, which then replaces `block` and
// `size`. Frame numbers are compared as numbers, without wrapping.
inline int32_t fragments(const Query& q, int flag, Bytes& block, int32_t& size) {
    if (!q.frag) return -105;
    Bytes& b = *q.frag;
    if (b.size() != kFragBufSize) __builtin_trap();
    const int64_t f = q.frame_no;
    const uint16_t count = le16(block.data() + 4), data_len = le16(block.data() + 6);
    if (flag == 1) {
        // A first piece from another frame starts over, clearing what the caller said.
        if (get32(b, kFragFirst) != f && q.frag_len > 0)
            std::fill(b.begin(), b.begin() + std::min<std::size_t>(static_cast<std::size_t>(q.frag_len), b.size()), 0);
        if (get32(b, kFragFirst) == 0) put32(b, kFragFirst, static_cast<uint32_t>(f));
        put32(b, kFragLast, static_cast<uint32_t>(f));
        put32(b, kFragCount, 1);
        put(b, kFragSlots, block.data(), static_cast<std::size_t>(size));
        put32(b, kFragLens, static_cast<uint32_t>(size));
        return -106;
    }
    // A piece claiming more than a slot holds is refused.
    if (data_len > 1024) return -105;
    if (flag == 2) {
        const int64_t d = f - get32(b, kFragFirst);
        if (d < 0 || d >= 10 || f - get32(b, kFragLast) != 1) return -105;
        put32(b, kFragLast, static_cast<uint32_t>(f));
        put32(b, kFragCount, count + 1u);
        // What the block does not hold of its uiDataLen comes as zeros.
        put(b, kFragSlots + static_cast<std::size_t>(d) * 1024, block.data() + 8, data_len);
        put32(b, kFragLens + static_cast<std::size_t>(d) * 4, data_len);
        return -106;
    }
    if (f != int64_t{get32(b, kFragLast)} + 1) return -105;
    // The buffer is the caller's: lengths no piece could have left, or a whole larger than
    // the working block, refuse the block.
    const int32_t slots = std::clamp(get32(b, kFragCount), 0, 10);
    Bytes whole;
    for (int32_t i = 0; i < slots; ++i) {
        const int32_t n = get32(b, kFragLens + std::size_t(i) * 4);
        if (n < 0 || n > 1024) return -105;
        const auto from = b.begin() + static_cast<std::ptrdiff_t>(kFragSlots + std::size_t(i) * 1024);
        whole.insert(whole.end(), from, from + n);
    }
    whole.insert(whole.end(), block.begin() + 8, block.begin() + 8 + data_len);
    if (whole.size() > static_cast<std::size_t>(kBlockMax)) return -105;
    block.assign(kBlockMax + 16, 0);
    std::copy(whole.begin(), whole.end(), block.begin());
    size = static_cast<int32_t>(whole.size());
    return 0;
}

// Type selection (a mask of 0 or less) of one frame whose header passed the checks.
inline Result type_selection(const Query& q, Outputs& o) {
    Result r;
    static constexpr uint8_t k264[] = {0, 0, 0, 1, 0x06, 0xF0};
    static constexpr uint8_t k265[] = {0, 0, 0, 1, 0x4E, 0x01, 0xF0};
    const uint8_t* pat;
    int64_t pat_len;
    if (q.encode == 21 || q.encode == 22) pat = k264, pat_len = 6;
    else if (q.encode == 23) pat = k265, pat_len = 7;
    else { r.rc = -105; return r; }

    const uint8_t* payload = q.payload;
    const int64_t payload_len = q.payload_len;
    if (payload_len <= 0) return r;
    int64_t at = -1;
    for (int64_t i = 0; i + pat_len <= std::min<int64_t>(payload_len, 64) && at < 0; ++i)
        if (std::memcmp(payload + i, pat, static_cast<std::size_t>(pat_len)) == 0) at = i;
    if (at < 0) return r;

    // The size field; one that the payload cuts short is refused like a bad size.
    int64_t pos = at + pat_len, size = 0;
    bool ended = false;
    for (int n = 0; n < 5 && pos < payload_len && !ended; ++n) {
        size += payload[pos];
        ended = payload[pos++] != 0xFF;
    }
    if (!ended || size < 9 || size > kOldBlockMax) { r.rc = -105; return r; }

    Bytes block;
    int32_t span;
    if (!unescape(payload + pos, payload_len - pos, static_cast<int32_t>(size), block, span)) {
        r.rc = -105;
        return r;
    }
    const int flag = flag_of(block.data());
    if (flag < 0) { r.rc = -105; return r; }
    int32_t whole = static_cast<int32_t>(size);
    if (flag != 0) {
        r.rc = fragments(q, flag, block, whole);
        if (r.rc != 0) return r;
    }
    // A reassembled block goes by its first piece's header and its whole size.
    const uint8_t* blk = block.data();
    if (whole != kOldBlockMax && le16(blk + 6) + 8 != whole) { r.rc = -105; return r; }

    Walker w{q, o, r.reports, Mode::Type, tag_for_type(q.type) == 0xFFFF};
    r.rc = w.walk(blk, whole);
    return r;
}

// The container start pattern for an encoding (0xF0 old, 0xF1 new); 0 bytes for none.
inline int64_t pattern_of(int32_t encode, uint8_t kind, uint8_t (&pat)[7]) {
    static constexpr uint8_t k264[] = {0, 0, 0, 1, 0x06};
    static constexpr uint8_t k265[] = {0, 0, 0, 1, 0x4E, 0x01};
    if (encode == 21 || encode == 22) {
        std::memcpy(pat, k264, 5);
        pat[5] = kind;
        return 6;
    }
    if (encode == 23) {
        std::memcpy(pat, k265, 6);
        pat[6] = kind;
        return 7;
    }
    return 0;
}

inline bool starts_with(const uint8_t* p, int64_t avail, const uint8_t* pat, int64_t n) {
    return avail >= n && std::memcmp(p, pat, static_cast<std::size_t>(n)) == 0;
}

// The SEI size field at p: bytes added up, each 0xFF going on; at most `most` bytes and
// never past `avail`. False when it does not end within them.
inline bool size_field(const uint8_t* p, int64_t avail, int64_t most, int64_t& size, int64_t& bytes) {
    size = 0;
    bytes = 0;
    while (bytes < most && bytes < avail) {
        const uint8_t b = p[bytes++];
        size += b;
        if (b != 0xFF) return true;
    }
    return false;
}

// One old container of mask selection, its block at payload offset `at`; `span` comes back
// as the stored bytes the block took (left as the size when they do not fit the payload).
inline int32_t old_container(const Query& q, Outputs& o, Result& r, int64_t at, int32_t size,
                             int32_t& span) {
    span = size;
    Bytes block;
    int32_t stored;
    if (!unescape(q.payload + at, q.payload_len - at, size, block, stored)) return -105;
    span = stored;
    const int flag = flag_of(block.data());
    if (flag < 0) return -105;
    // A complete block is checked and walked by its stored span, a reassembled one by its
    // whole size, which then stands for the size too.
    int32_t bound = stored;
    if (flag != 0) {
        if (int32_t rc = fragments(q, flag, block, size); rc != 0) return rc;
        bound = size;
    }
    const uint8_t* blk = block.data();
    if (bound != kOldBlockMax && le16(blk + 6) + 8 != size) return -105;
    Walker w{q, o, r.reports, Mode::Old, false};
    return w.walk(blk, bound);
}

// The new container at payload offset `at`.
inline int32_t new_container(const Query& q, Outputs& o, Result& r, int64_t at) {
    if (at > q.payload_len) return -101;
    const int64_t left = q.payload_len - at;
    uint8_t pat[7];
    const int64_t pat_len = pattern_of(q.encode, 0xF1, pat);
    if (pat_len == 0) return -105;
    const uint8_t* start = q.payload + at;
    if (!starts_with(start, left, pat, pat_len)) return 0;
    int64_t size, bytes;
    if (!size_field(start + pat_len, left - pat_len, INT64_MAX, size, bytes) || size >= left ||
        size < 9 || size > kBlockMax)
        return -105;
    const int64_t block_at = pat_len + bytes;
    Bytes block;
    int32_t span;
    if (!unescape(start + block_at, left - block_at, static_cast<int32_t>(size), block, span))
        return -105;
    const uint8_t* blk = block.data();
    const uint16_t data_len = le16(blk + 6);
    // Every flag is taken and walked as a complete block.
    if (flag_of(blk) < 0 || data_len > span || data_len > left) return -105;
    // The bytes after the container and its trailing byte; none when it ends the payload.
    const int64_t rest = left - block_at - span - 1;
    o.remain_at = rest > 0 ? at + block_at + span + 1 : q.payload_len;
    o.remain_len = rest > 0 ? static_cast<int32_t>(rest) : 0;
    Walker w{q, o, r.reports, Mode::New, false};
    return w.walk(blk, span);
}

// Mask selection (a mask above 0) of one frame whose header passed the checks: an old
// container at the payload's start and a new one behind it, or a new one alone.
inline Result mask_selection(const Query& q, Outputs& o) {
    Result r;
    if (q.encode == 41) return r;
    uint8_t old_pat[7];
    const int64_t pat_len = pattern_of(q.encode, 0xF0, old_pat);
    if (pat_len == 0) { r.rc = -105; return r; }
    const int64_t payload_len = std::max<int64_t>(q.payload_len, 0);
    if (starts_with(q.payload, payload_len, old_pat, pat_len)) {
        int64_t size, bytes;
        if (!size_field(q.payload + pat_len, payload_len - pat_len, 5, size, bytes) || size < 9 ||
            size > kOldBlockMax) {
            r.rc = -105;
            return r;
        }
        const int64_t at = pat_len + bytes;
        int32_t span;
        r.rc = old_container(q, o, r, at, static_cast<int32_t>(size), span);
        // Its result does not count.
        new_container(q, o, r, at + span + 1);
        return r;
    }
    uint8_t new_pat[7];
    pattern_of(q.encode, 0xF1, new_pat);
    if (starts_with(q.payload, payload_len, new_pat, pat_len)) {
        r.rc = new_container(q, o, r, 0);
        return r;
    }
    r.rc = -105;
    return r;
}

}  // namespace nbx::fuzz::ref

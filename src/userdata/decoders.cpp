#include "userdata/decoders.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "base/report.h"
#include "userdata/bytes.h"
#include "userdata/layout.h"

namespace nbx::userdata {

namespace {

// Bytes of the record from `offset` on, with everything past the record's end read as zero.
inline void read_zero_filled(const uint8_t* data, int32_t len, int64_t offset, uint8_t* to,
                             std::size_t n) {
    // The whole field there: one copy of a size the compiler knows.
    if (offset >= 0 && offset + static_cast<int64_t>(n) <= len) {
        std::memcpy(to, data + offset, n);
        return;
    }
    std::memset(to, 0, n);
    if (offset >= len) return;
    std::size_t have = static_cast<std::size_t>(len - offset);
    std::memcpy(to, data + offset, std::min(n, have));
}

// A record of 2 bytes yields those 2 bytes followed by two zero bytes, and an empty one yields 0,
// so callers need no length check of their own.
uint32_t read_u32_zero_filled(const uint8_t* data, int32_t len, int64_t offset) {
    uint8_t b[4];
    read_zero_filled(data, len, offset, b, sizeof b);
    return load_u32(b);
}

uint16_t read_u16_zero_filled(const uint8_t* data, int32_t len, int64_t offset) {
    uint8_t b[2];
    read_zero_filled(data, len, offset, b, sizeof b);
    return load_u16(b);
}

// Goes through a byte offset because the flag's position comes from a table row or a switch, not
// from a named member.
void set_flag(void* out, std::size_t offset) { *at(out, offset) = 1; }

// The slot is a byte offset into a UserDataOutTable, so the table must not be null. The pointer
// found there may be, and whoever uses it has to check.
void* slot_buf(void* table, std::size_t slot) {
    return load_ptr<void>(at(table, slot + offsetof(UserDataOutSlot, pvBuf)));
}
int32_t slot_len(void* table, std::size_t slot) {
    return load_i32(at(table, slot + offsetof(UserDataOutSlot, iLen)));
}

struct Ymdhms {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date, in UTC whatever the time zone.
// In unsigned 32-bit arithmetic: every value stays far within it for 32-bit seconds, and
// the divisions by constants cost less than in signed 64 bits.
Ymdhms break_down_utc(uint32_t seconds) {
    const uint32_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    const uint32_t z = days + 719468;
    const uint32_t era = z / 146097;
    const uint32_t doe = z - era * 146097;
    const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint32_t mp = (5 * doy + 2) / 153;
    const uint32_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint32_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint32_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
            static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

// The output a decoder writes to, as the dispatch (or a direct caller) chose it.
struct Target {
    void* out = nullptr;    // the kind's record
    int32_t len = 0;        // the output's length, for the kinds that consult it
    bool combined = false;  // out is a UserDataAllInfo
    void* table = nullptr;  // the output table, for the kinds that pick a slot in it
};

// Where a kind's output comes from.
enum class Place {
    None,    // nowhere: the kind is only reported
    Record,  // type selection: the caller's output, in combined mode the kind's place in the
             // combined record; mask selection: the kind's slot
    Alone,   // as Record with the output's length, but nothing in combined mode: the kind has
             // no place in the combined record
    Table,   // the output table itself (type selection: the caller's output read as one;
             // nothing in combined mode)
};

// Declared ahead because Run takes a Decoder and the Decoder in turn holds a Run.
struct Decoder;
using Run = void (*)(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                     const UserDataPara* para);

// One table row. The members from cap on have defaults, so a row for a kind that needs no cap or
// no place in the combined record can stop after run.
struct Decoder {
    uint16_t tag;
    const char* name;       // reports go out under this name
    const char* null_text;  // logged for a record without data; null: ignored silently
    int32_t type;           // the callback type code
    Place place;
    std::size_t slot;  // the kind's slot in the output table
    Run run;           // null: the tag is not decoded and not reported
    int32_t cap = 0;   // the most bytes copied
    std::size_t combined_at = 0, combined_flag = 0;  // place and presence flag when combined
};

// Stores the date fields and the raw seconds they came from. With an output the length is lowered
// to the cap before the callback sees it: a record of 8 bytes is reported with 4, but with 8 when
// there is no output.
void abs_time(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
              const UserDataPara* para) {
    if (t.out) {
        len = std::min(len, d.cap);
        uint32_t seconds = read_u32_zero_filled(data, len, 0);
        Ymdhms ymd = break_down_utc(seconds);
        // A combined output is the whole UserDataAllInfo, so the record lies at the kind's offset
        // in it; otherwise the output is the record itself.
        void* rec = at(t.out, t.combined ? d.combined_at : 0);
        store_u16(at(rec, offsetof(UserDataAbsTime, usYear)), static_cast<uint16_t>(ymd.year));
        store_u16(at(rec, offsetof(UserDataAbsTime, usMonth)), static_cast<uint16_t>(ymd.month));
        store_u16(at(rec, offsetof(UserDataAbsTime, usDay)), static_cast<uint16_t>(ymd.day));
        store_u16(at(rec, offsetof(UserDataAbsTime, usHour)), static_cast<uint16_t>(ymd.hour));
        store_u16(at(rec, offsetof(UserDataAbsTime, usMinute)), static_cast<uint16_t>(ymd.minute));
        store_u16(at(rec, offsetof(UserDataAbsTime, usSecond)), static_cast<uint16_t>(ymd.second));
        store_u32(at(rec, offsetof(UserDataAbsTime, uiSeconds)), seconds);
        if (t.combined) set_flag(t.out, d.combined_flag);
    }
    DevCallbackFunc(d.type, para, data, len);
}

// Wraps the bytes in a record that carries its own size and the length copied. Bytes of aucData
// beyond that length are left as they were, so readers must go by iDataLen.
void user_defined(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                  const UserDataPara* para) {
    if (t.out) {
        len = std::min(len, d.cap);
        void* rec = at(t.out, t.combined ? d.combined_at : 0);
        store_i32(at(rec, offsetof(UserDataUserDefine, iSize)), sizeof(UserDataUserDefine));
        std::memcpy(at(rec, offsetof(UserDataUserDefine, aucData)), data,
                    static_cast<std::size_t>(len));
        store_i32(at(rec, offsetof(UserDataUserDefine, iDataLen)), len);
        if (t.combined) set_flag(t.out, d.combined_flag);
    }
    DevCallbackFunc(d.type, para, data, len);
}

// A byte copy lowered to the cap, at the output's start or at the kind's place in the
// combined record; reported with the copied length when there is an output, else the record's.
void capped_copy(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                 const UserDataPara* para) {
    if (t.out) {
        len = std::min(len, d.cap);
        // The cast relies on decode having raised a negative length to 0. The copied length is not
        // stored in the output, and what lies beyond a short record stays unchanged.
        std::memcpy(at(t.out, t.combined ? d.combined_at : 0), data, static_cast<std::size_t>(len));
        if (t.combined) set_flag(t.out, d.combined_flag);
    }
    DevCallbackFunc(d.type, para, data, len);
}

// Outside combined mode this is a plain capped copy. In combined mode the record's own kind field
// picks one of four places, and a record of another kind is stored nowhere but still reported,
// with the lowered length.
void osd_ex(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
            const UserDataPara* para) {
    if (t.out && !t.combined) {
        len = std::min(len, d.cap);
        std::memcpy(t.out, data, static_cast<std::size_t>(len));
    } else if (t.out) {
        len = std::min(len, d.cap);
        // A record too short to hold a field does not have it: its kind or text length is 0.
        int32_t kind = len >= 4 ? load_i32(data + offsetof(UserDataOsdEx, iOsdKind)) : 0;
        // Offset 0 stands for no place found, so none of the four members chosen below may be the
        // first one of UserDataAllInfo.
        std::size_t place = 0, flag = 0;
        switch (kind) {
            case 1: place = offsetof(UserDataAllInfo, tOsdEx1); flag = offsetof(UserDataAllInfo, ucOsdEx1Flag); break;
            case 2: place = offsetof(UserDataAllInfo, tOsdEx2); flag = offsetof(UserDataAllInfo, ucOsdEx2Flag); break;
            case 4: place = offsetof(UserDataAllInfo, tOsdEx4); flag = offsetof(UserDataAllInfo, ucOsdEx4Flag); break;
            case 7: place = offsetof(UserDataAllInfo, tOsdEx7); flag = offsetof(UserDataAllInfo, ucOsdEx7Flag); break;
            default: break;
        }
        if (place) {
            std::memcpy(at(t.out, place), data, static_cast<std::size_t>(len));
            set_flag(t.out, flag);
            // Ends the copied text with a zero in the output, never in the input: a text length of
            // 10 clears aucText[10]. Lengths outside 1 to 511 leave the text as it was copied.
            if (kind == 7 && len >= 32) {
                int32_t text_len = load_i32(data + offsetof(UserDataOsdEx, iTextLen));
                if (text_len >= 1 && text_len <= 511)
                    *at(t.out, place + offsetof(UserDataOsdEx, aucText) + text_len) = 0;
            }
        }
    }
    DevCallbackFunc(d.type, para, data, len);
}

// The record is a 4-byte count followed by equally long plates. With 36 bytes and a count of 2,
// plate_len is 18: the first plate takes bytes 4 to 21, the second starts at 22 and is clipped to
// the 14 bytes left.
void lpr(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
         const UserDataPara* para) {
    int32_t count = static_cast<int32_t>(read_u32_zero_filled(data, len, 0));
    // The count is read as signed, so one with the top bit set is negative and stops here too, as
    // does an empty record, whose count reads as 0. This also keeps the division below from a zero
    // divisor.
    if (count <= 0) {
        NBX_REPORT_IN(d.name, "iNumOutputs <= 0");
        return;
    }
    // The dividend is the whole record, count field included, as devices have always been
    // read; plates are clipped at the record's end instead.
    int32_t plate_len = len / count;
    // Gives the bytes a plate really has, at most `most`, and 0 when it starts at or past the
    // record's end. The start is 64-bit because a large index times plate_len could overflow 32
    // bits. plate_len is captured by reference, so the offsets here agree with those the loops
    // compute.
    auto plate_bytes = [&](int32_t index, int32_t most) -> int32_t {
        int64_t start = 4 + int64_t{index} * plate_len;
        if (start >= len) return 0;
        return static_cast<int32_t>(std::min<int64_t>(most, len - start));
    };
    if (t.out) {
        void* rec = at(t.out, t.combined ? d.combined_at : 0);
        if (t.combined) set_flag(t.out, d.combined_flag);
        // An input held in the output record: the caller sets it before the call. With zero or
        // less, no plate is stored or reported, though in combined mode the presence flag is
        // already set.
        int32_t limit = load_i32(at(rec, offsetof(UserDataLprInfo, iEntryLimit)));
        if (limit <= 0) return;
        plate_len = std::min(plate_len, limit);
        // Stored as the record states it, while the loop below copies at most USERDATA_LPR_PLATES
        // plates, so the count can exceed the rows filled.
        store_i32(at(rec, offsetof(UserDataLprInfo, iNumOutputs)), count);
        for (int32_t i = 0; i < std::min(count, USERDATA_LPR_PLATES); ++i) {
            // Plates lie plate_len apart in the record but USERDATA_LPR_PLATE_LEN apart in the
            // output, so a copy is held to the smaller of the two and cannot run into the next
            // row.
            int32_t n = plate_bytes(i, std::min(plate_len, USERDATA_LPR_PLATE_LEN));
            if (n > 0)
                std::memcpy(at(rec, offsetof(UserDataLprInfo, aaucPlate) +
                                        std::size_t(i) * USERDATA_LPR_PLATE_LEN),
                            data + 4 + int64_t{i} * plate_len, static_cast<std::size_t>(n));
        }
    }
    // Plates that would start past the record's end (or carry no bytes at all) are not
    // reported, so a count far above the record's size cannot stall the caller.
    for (int32_t i = 0; i < count && plate_len > 0; ++i) {
        int32_t n = plate_bytes(i, plate_len);
        // Later plates start further on, so once one has no bytes left none after it can have any.
        if (n <= 0) break;
        DevCallbackFunc(d.type, para, data + 4 + int64_t{i} * plate_len, n);
    }
}

// Serves the kinds with Place::None: the target is ignored and the record goes out with its full
// length.
void report_only(const Decoder& d, const uint8_t* data, int32_t len, const Target&,
                 const UserDataPara* para) {
    DevCallbackFunc(d.type, para, data, len);
}

void vca_timestamp(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                   const UserDataPara* para) {
    if (t.out) {
        // Never more than the record holds: a short record copies only its own bytes.
        int32_t n = std::min({t.len, d.cap, len});
        // t.len is whatever capacity the caller gave; zero or a negative one must not reach the
        // cast. Unlike in capped_copy, the callback below still gets the record's full length.
        if (n > 0) std::memcpy(t.out, data, static_cast<std::size_t>(n));
    }
    DevCallbackFunc(d.type, para, data, len);
}

// The slot's length stays as the caller set it.
void vca_timestamp_new(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                       const UserDataPara*) {
    // Has no output but the slot's buffer and reports nothing, so without a table or a buffer the
    // record is dropped.
    if (!t.table) return;
    auto* buf = static_cast<uint8_t*>(slot_buf(t.table, d.slot));
    if (!buf) return;
    int32_t n = std::min({slot_len(t.table, d.slot), d.cap, len});
    if (n > 0) std::memcpy(buf, data, static_cast<std::size_t>(n));
}

// Into the slot of the kind's choice, whose length is the capacity on entry and the bytes
// copied on return.
void slot_copy(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
               const UserDataPara* para) {
    if (t.table) {
        if (auto* buf = static_cast<uint8_t*>(slot_buf(t.table, d.slot))) {
            int32_t n = std::min(len, slot_len(t.table, d.slot));
            if (n > 0) std::memcpy(buf, data, static_cast<std::size_t>(n));
            // Overwrites the capacity: a slot of 100 that takes a 40-byte record comes back as 40.
            // The caller has to set the length again before using the slot for another frame.
            store_i32(at(t.table, d.slot + offsetof(UserDataOutSlot, iLen)), n);
        }
    }
    DevCallbackFunc(d.type, para, data, len);
}

// Writes the record in two ways: as parsed regions in the first list, and as raw bytes, count
// field included, when the output is long enough to reach aucRaw.
void region_list(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
                 const UserDataPara* para) {
    if (t.out) {
        constexpr int kEntries = 16;
        int32_t n = read_u16_zero_filled(data, len, 0);
        int32_t count = std::min(n, kEntries);
        // Regions the record announces but does not hold come out as zeros: a count of 3 with
        // bytes for one region gives one real and two zero regions, and a stored count of 3.
        for (int32_t i = 0; i < count; ++i)
            read_zero_filled(data, len, 2 + int64_t{i} * sizeof(UserDataRegion),
                             at(t.out, offsetof(UserDataRegionList, atList1) +
                                           std::size_t(i) * sizeof(UserDataRegion)),
                             sizeof(UserDataRegion));
        // Replaces the first list's count, having filled the list from index 0, whereas a scaled
        // record of the old form appends to the same list. The order of the two therefore decides
        // what remains.
        store_u16(at(t.out, offsetof(UserDataRegionList, usCount1)), static_cast<uint16_t>(count));
        constexpr int32_t raw_at = offsetof(UserDataRegionList, aucRaw);
        // Keeps t.len - raw_at from going negative, which the cast would turn into a huge size.
        // With a shorter output iRawLen is not written.
        if (t.len >= raw_at) {
            // Within the output length the caller gave, even when that is less than the
            // whole record.
            int32_t raw = std::min({len, d.cap, t.len - raw_at});
            std::memcpy(at(t.out, raw_at), data, static_cast<std::size_t>(raw));
            store_i32(at(t.out, offsetof(UserDataRegionList, iRawLen)), raw);
        }
    }
    DevCallbackFunc(d.type, para, data, len);
}

// The old form appends to the first list, the new form to the second.
void scaled_region_list(const uint8_t* data, int32_t len, void* out, Form form) {
    if (!out) return;
    uint16_t unit = read_u16_zero_filled(data, len, 0);
    // The unit is the divisor below; an empty record reads as 0 and ends here as well.
    if (unit == 0) return;
    constexpr std::size_t kStride = 18;
    const bool old_form = form == Form::Old;
    const int32_t per_record = old_form ? 16 : USERDATA_REGION_LIST2_MAX;
    const uint32_t list_max = old_form ? USERDATA_REGION_LIST1_MAX : USERDATA_REGION_LIST2_MAX;
    const std::size_t count_at = old_form ? offsetof(UserDataRegionList, usCount1)
                                          : offsetof(UserDataRegionList, usCount2);
    const std::size_t list_at = old_form ? offsetof(UserDataRegionList, atList1)
                                         : offsetof(UserDataRegionList, atList2);
    // Appending starts from the count already in the output, so the caller must have set it, to 0
    // for an empty list, before the first record.
    uint32_t count = load_u16(at(out, count_at));
    // The unit only tells how many entries there are; their spacing is always kStride. A record of
    // 38 bytes with unit 18 has 2 entries, at offsets 2 and 20.
    int32_t entries = std::min(len / unit, per_record);
    for (int32_t i = 0; i < entries; ++i) {
        // Tested before each write, so a full list, or one whose incoming count is already too
        // high, gets no further entry.
        if (count >= list_max) break;
        uint8_t entry[sizeof(UserDataRegion)];
        read_zero_filled(data, len, 2 + int64_t{i} * kStride, entry, sizeof entry);
        // Scales the four fields in a local copy, as the input is const. The even fields use 176
        // and the odd ones 144, so 5000 becomes 88 or 72. Even 65535 * 176 fits in 32 bits, and
        // the quotient fits in 16.
        for (std::size_t f = 0; f < 4; ++f) {
            uint32_t v = load_u16(entry + 2 * f);
            uint32_t scale = (f % 2 == 0) ? 176 : 144;
            store_u16(entry + 2 * f, static_cast<uint16_t>(v * scale / 10000));
        }
        std::memcpy(at(out, list_at + count * sizeof(UserDataRegion)), entry, sizeof entry);
        ++count;
    }
    store_u16(at(out, count_at), static_cast<uint16_t>(count));
}
// Adapts the shared routine to the Run signature and fixes the form, since the table row alone
// tells which list is meant. Neither form is reported to the callback.
void scaled_old(const Decoder&, const uint8_t* data, int32_t len, const Target& t,
                const UserDataPara*) {
    scaled_region_list(data, len, t.out, Form::Old);
}
void scaled_new(const Decoder&, const uint8_t* data, int32_t len, const Target& t,
                const UserDataPara*) {
    scaled_region_list(data, len, t.out, Form::New);
}

// The two texts differ only in the parameter name they quote; each row names the one that its
// public function uses.
constexpr const char* kInBuf = "_pvInBuf == NULL";
constexpr const char* kUDData = "_pUDData == NULL";

#define NBX_SLOT(field) offsetof(UserDataOutTable, field)
#define NBX_ALL(field) offsetof(UserDataAllInfo, field)

// The old container's records, and those of type selection.
constexpr Decoder kOldDecoders[] = {
    {USERDATA_TAG_USER_DEFINED, "GetUserDefineData", kInBuf, USERDATA_KIND_USER_DEFINED,
     Place::Record, NBX_SLOT(tUserDefine), user_defined, USERDATA_USER_DEFINED_MAX,
     NBX_ALL(tUserDefine), NBX_ALL(ucUserDefineFlag)},
    {USERDATA_TAG_REGION_LIST, "GetRegionList", nullptr, USERDATA_KIND_REGION_LIST, Place::Alone,
     NBX_SLOT(tRegionList), region_list, USERDATA_REGION_RAW_MAX},
    {USERDATA_TAG_ABSOLUTE_TIME, "GetFrameAbsoluteTime", kInBuf, USERDATA_KIND_ABSOLUTE_TIME,
     Place::Record, NBX_SLOT(tAbsTime), abs_time, 4, NBX_ALL(tAbsTime), NBX_ALL(ucAbsTimeFlag)},
    {USERDATA_TAG_LPR, "GetLPRInfo", kInBuf, USERDATA_KIND_LPR, Place::Record, NBX_SLOT(tLpr),
     lpr, 0, NBX_ALL(tLpr), NBX_ALL(ucLprFlag)},
    {USERDATA_TAG_VCA_SRC_VIDEO, "GetVcaSrcVideo", kInBuf, USERDATA_KIND_VCA_SRC_VIDEO,
     Place::None, 0, report_only},
    {USERDATA_TAG_DEMOGRAPHICS, "GetDemographicsInfo", kInBuf, USERDATA_KIND_DEMOGRAPHICS,
     Place::Record, NBX_SLOT(tDemographics), capped_copy, USERDATA_DEMOGRAPHICS_LEN,
     NBX_ALL(aucDemographics), NBX_ALL(ucDemographicsFlag)},
    {USERDATA_TAG_VITAL_SIGNS, "GetVitalSignData", kInBuf, USERDATA_KIND_VITAL_SIGNS,
     Place::Record, NBX_SLOT(tVitalSigns), capped_copy, USERDATA_VITAL_SIGNS_LEN,
     NBX_ALL(aucVitalSigns), NBX_ALL(ucVitalSignsFlag)},
    // Placed by its OSD kind in the combined record.
    {USERDATA_TAG_OSD_EX, "GetOsdExInfo", kInBuf, USERDATA_KIND_OSD_EX, Place::Record,
     NBX_SLOT(tOsdEx), osd_ex, USERDATA_OSD_EX_LEN},
    {USERDATA_TAG_LDC, "GetLdcInfo", kInBuf, USERDATA_KIND_LDC, Place::Record, NBX_SLOT(tLdc),
     capped_copy, USERDATA_LDC_LEN, NBX_ALL(aucLdc), NBX_ALL(ucLdcFlag)},
    {USERDATA_TAG_ZF_MARK, "GetZFMarkInfo", kInBuf, USERDATA_KIND_ZF_MARK, Place::Record,
     NBX_SLOT(tZFMark), capped_copy, USERDATA_ZF_MARK_LEN, NBX_ALL(aucZFMark),
     NBX_ALL(ucZFMarkFlag)},
    {USERDATA_TAG_VCA_TIMESTAMP, "GetVcaTimestamp", kInBuf, USERDATA_KIND_VCA_TIMESTAMP,
     Place::Alone, NBX_SLOT(tVcaTimestampOld), vca_timestamp, USERDATA_VCA_TIMESTAMP_LEN},
    {USERDATA_TAG_VCA_TARGET_ATTR, "GetVcaTargetAttr", kUDData, USERDATA_KIND_VCA_TARGET_ATTR,
     Place::Table, NBX_SLOT(tVcaTargetAttrOld), slot_copy},
    {USERDATA_TAG_PTZ, "GetPtzData", kInBuf, USERDATA_KIND_PTZ, Place::None, 0, report_only},
    {USERDATA_TAG_SCALED_REGION_LIST, "GetScaledRegionList", nullptr, 0, Place::Alone,
     NBX_SLOT(tRegionList), scaled_old},
    // Known kinds without a decoder: not reported either.
    {USERDATA_TAG_FED1, "", nullptr, 0, Place::None, 0, nullptr},
    {USERDATA_TAG_FED4, "", nullptr, 0, Place::None, 0, nullptr},
};

// The new container's records (mask selection only).
constexpr Decoder kNewDecoders[] = {
    {USERDATA_TAG_VCA_TIMESTAMP, "CopyVcaTimestampNew", nullptr, 0, Place::Table,
     NBX_SLOT(tVcaTimestampNew), vca_timestamp_new, USERDATA_VCA_TIMESTAMP_LEN},
    {USERDATA_TAG_VCA_TARGET_ATTR, "GetVcaTargetAttr", kUDData, USERDATA_KIND_VCA_TARGET_ATTR,
     Place::Table, NBX_SLOT(tVcaTargetAttrNew), slot_copy},
    {USERDATA_TAG_SCALED_REGION_LIST, "GetScaledRegionList", nullptr, 0, Place::Alone,
     NBX_SLOT(tRegionList), scaled_new},
    {USERDATA_TAG_LAW_CASE, "GetLawCaseData", kUDData, USERDATA_KIND_LAW_CASE, Place::None, 0,
     report_only},
    {USERDATA_TAG_WATERMARK_VIDEO, "GetWaterMarkVideoData", kUDData,
     USERDATA_KIND_WATERMARK_VIDEO, Place::Table, NBX_SLOT(tWaterMarkVideo), slot_copy},
    {USERDATA_TAG_WATERMARK_USER, "GetWaterMarkUserData", kUDData, USERDATA_KIND_WATERMARK_USER,
     Place::Table, NBX_SLOT(tWaterMarkUser), slot_copy},
};

#undef NBX_SLOT
#undef NBX_ALL

// Decoders are looked up by tag through an index: only 0x0001 and 0xFED0 to 0xFEF3 have any.
constexpr uint32_t kTagBase = 0xFED0;
constexpr std::size_t kTagSlots = 1 + 0x24;
// Tags outside the range get a slot past the index, 0xFECF too: one below the base it would
// come out as 0, the user-defined data's slot.
constexpr uint32_t tag_slot(uint16_t tag) {
    if (tag == USERDATA_TAG_USER_DEFINED) return 0;
    return tag >= kTagBase ? uint32_t{tag} - kTagBase + 1 : kTagSlots;
}
template <std::size_t N>
constexpr std::array<int8_t, kTagSlots> index_by_tag(const Decoder (&table)[N]) {
    std::array<int8_t, kTagSlots> index{};
    for (auto& i : index) i = -1;
    for (std::size_t i = 0; i < N; ++i) index[tag_slot(table[i].tag)] = static_cast<int8_t>(i);
    return index;
}
constexpr auto kOldIndex = index_by_tag(kOldDecoders);
constexpr auto kNewIndex = index_by_tag(kNewDecoders);

// The same tag can have a different row in each container, or a row in just one. The result points
// into a constant table and stays valid for the whole run; null means the container has no decoder
// for the tag.
const Decoder* find(Container container, uint16_t tag) {
    const uint32_t slot = tag_slot(tag);
    if (slot >= kTagSlots) return nullptr;
    const bool old = container == Container::Old;
    const int8_t i = old ? kOldIndex[slot] : kNewIndex[slot];
    if (i < 0) return nullptr;
    return old ? &kOldDecoders[i] : &kNewDecoders[i];
}

// The checks every decoder starts with.
void decode(const Decoder& d, const uint8_t* data, int32_t len, const Target& t,
            const UserDataPara* para) {
    if (!data) {
        // Rows without a text drop a record without data silently; in either case the callback is
        // not called.
        if (d.null_text) NBX_REPORT_IN(d.name, "%s", d.null_text);
        return;
    }
    // The decoders cast the length to size_t for their copies and count on it not being negative.
    d.run(d, data, len < 0 ? 0 : len, t, para);
}

// Uses the lookup's result unchecked, so the tag must have a row with a run function in this
// container. The functions below pass fixed tags that do.
void decode(Container container, uint16_t tag, const uint8_t* data, int32_t len,
            const Target& t, const UserDataPara* para) {
    decode(*find(container, tag), data, len, t, para);
}

// Turns the caller's outputs into what the kind's decoder expects. A null output in the result is
// normal: the decoder then stores nothing and at most reports the record.
Target target(const Decoder& d, const Outputs& o) {
    // Here o.out must be a real table, because the slots are read from it at once. A slot's buffer
    // is a plain record, so the combined flag stays false.
    if (o.from_table) {
        switch (d.place) {
            case Place::Record: return {slot_buf(o.out, d.slot)};
            case Place::Alone: return {slot_buf(o.out, d.slot), slot_len(o.out, d.slot)};
            case Place::Table: return {.table = o.out};
            case Place::None: return {};
        }
    }
    // Kinds without a place in the combined record must not write to it, as they would start at
    // its first byte.
    void* alone = o.combined ? nullptr : o.out;
    switch (d.place) {
        case Place::Record: return {o.out, 0, o.combined};
        case Place::Alone: return {alone, o.out_len};
        case Place::Table: return {.table = alone};
        case Place::None: break;
    }
    return {};
}

}  // namespace

// Handles one record of either container. Tags without a row are still reported, while rows
// without a run function are dropped without a report.
void Dispatch(Container container, uint16_t tag, const uint8_t* data, int32_t len,
              const Outputs& outputs, const UserDataPara* para) {
    const Decoder* d = find(container, tag);
    if (!d) {
        // With no row to give a callback type, the tag itself serves as the type, and data and
        // length are passed on unchecked.
        DevCallbackFunc(tag, para, data, len);
        return;
    }
    if (d->run) decode(*d, data, len, target(*d, outputs), para);
}

// Decodes one record directly, bypassing the output selection in Dispatch. As in the similar
// functions below, `out` is the kind's own record, or the whole UserDataAllInfo when combined is
// true, and null only reports.
void GetFrameAbsoluteTime(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                          const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_ABSOLUTE_TIME, _pvInBuf, len, {out, 0, combined}, para);
}
void GetUserDefineData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                       const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_USER_DEFINED, _pvInBuf, len, {out, 0, combined}, para);
}
// No output length is passed, so outside combined mode `out` must have room for
// USERDATA_VITAL_SIGNS_LEN bytes; the fixed-size kinds below follow the same rule with their own
// caps.
void GetVitalSignData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                      const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_VITAL_SIGNS, _pvInBuf, len, {out, 0, combined}, para);
}
void GetDemographicsInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                         const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_DEMOGRAPHICS, _pvInBuf, len, {out, 0, combined}, para);
}
void GetOsdExInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                  const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_OSD_EX, _pvInBuf, len, {out, 0, combined}, para);
}
void GetLdcInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_LDC, _pvInBuf, len, {out, 0, combined}, para);
}
void GetZFMarkInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                   const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_ZF_MARK, _pvInBuf, len, {out, 0, combined}, para);
}
// iEntryLimit in the output record must be set before the call, as the decoder takes its plate
// limit from there.
void GetLPRInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_LPR, _pvInBuf, len, {out, 0, combined}, para);
}
void GetVcaSrcVideo(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_VCA_SRC_VIDEO, _pvInBuf, len, {}, para);
}
void GetPtzData(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_PTZ, _pvInBuf, len, {}, para);
}
// Looked up in the new container, since the old one's table has no row for this tag.
void GetLawCaseData(const uint8_t* _pUDData, int32_t len, const UserDataPara* para) {
    decode(Container::New, USERDATA_TAG_LAW_CASE, _pUDData, len, {}, para);
}
// The capacity bounds the copy together with the cap and the record's length; zero or less copies
// nothing but still reports.
void GetVcaTimestamp(const uint8_t* _pvInBuf, int32_t len, void* out, int32_t capacity,
                     const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_VCA_TIMESTAMP, _pvInBuf, len, {out, capacity}, para);
}
// The null para is fine because this decoder neither uses it nor calls the callback.
void CopyVcaTimestampNew(const uint8_t* data, int32_t len, void* table) {
    decode(Container::New, USERDATA_TAG_VCA_TIMESTAMP, data, len, {.table = table}, nullptr);
}
// The form selects the row and with it the slot, so the old and new records of one frame land in
// separate buffers of the same table.
void GetVcaTargetAttr(const uint8_t* _pUDData, int32_t len, void* table,
                      const UserDataPara* para, Form form) {
    decode(form == Form::Old ? Container::Old : Container::New, USERDATA_TAG_VCA_TARGET_ATTR,
           _pUDData, len, {.table = table}, para);
}
void GetWaterMarkVideoData(const uint8_t* _pUDData, int32_t len, void* table,
                           const UserDataPara* para) {
    decode(Container::New, USERDATA_TAG_WATERMARK_VIDEO, _pUDData, len, {.table = table}, para);
}
void GetWaterMarkUserData(const uint8_t* _pUDData, int32_t len, void* table,
                          const UserDataPara* para) {
    decode(Container::New, USERDATA_TAG_WATERMARK_USER, _pUDData, len, {.table = table}, para);
}
// out_len decides whether the raw copy is made and how long it may be, so it has to be the true
// size of `out`.
void GetRegionList(const uint8_t* data, int32_t len, void* out, int32_t out_len,
                   const UserDataPara* para) {
    decode(Container::Old, USERDATA_TAG_REGION_LIST, data, len, {out, out_len}, para);
}
// Appends to the first list for the old form and to the second for the new one; repeated calls on
// the same output add up until the list is full.
void GetScaledRegionList(const uint8_t* data, int32_t len, void* out, Form form) {
    decode(form == Form::Old ? Container::Old : Container::New, USERDATA_TAG_SCALED_REGION_LIST,
           data, len, {out}, nullptr);
}

}  // namespace nbx::userdata

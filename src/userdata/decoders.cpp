#include "userdata/decoders.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/report.h"
#include "userdata/bytes.h"
#include "userdata/layout.h"

namespace nbx::userdata {

namespace {

int32_t clamp_len(int32_t len) { return len < 0 ? 0 : len; }

// Bytes of the record from `offset` on, with everything past the record's end read as zero.
void read_zero_filled(const uint8_t* data, int32_t len, int64_t offset, uint8_t* to,
                      std::size_t n) {
    std::memset(to, 0, n);
    if (offset >= len) return;
    std::size_t have = static_cast<std::size_t>(len - offset);
    std::memcpy(to, data + offset, std::min(n, have));
}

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

void set_flag(void* out, std::size_t offset) { *at(out, offset) = 1; }

// A byte copy lowered to a cap, at the output's start or at the kind's place in the combined
// record; reported with the copied length when there is an output, else the record's.
struct CappedKind {
    int32_t type;
    int32_t cap;
    std::size_t combined_offset;
    std::size_t combined_flag;
};

void capped_copy(const uint8_t* data, int32_t len, void* out, bool combined,
                 const UserDataPara* para, const CappedKind& kind) {
    len = clamp_len(len);
    if (out) {
        len = std::min(len, kind.cap);
        std::memcpy(at(out, combined ? kind.combined_offset : 0), data,
                    static_cast<std::size_t>(len));
        if (combined) set_flag(out, kind.combined_flag);
    }
    DevCallbackFunc(kind.type, para, data, len);
}

struct Ymdhms {
    int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date, in UTC whatever the time zone.
Ymdhms break_down_utc(uint32_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
            static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

void copy_into_slot(const uint8_t* data, int32_t len, void* table, std::size_t slot) {
    if (!table) return;
    auto* buf = load_ptr<uint8_t>(at(table, slot + offsetof(UserDataOutSlot, pvBuf)));
    if (!buf) return;
    int32_t n = std::min(clamp_len(len), load_i32(at(table, slot + offsetof(UserDataOutSlot, iLen))));
    if (n > 0) std::memcpy(buf, data, static_cast<std::size_t>(n));
    store_i32(at(table, slot + offsetof(UserDataOutSlot, iLen)), n);
}

}  // namespace

void GetFrameAbsoluteTime(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                          const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    len = clamp_len(len);
    if (out) {
        len = std::min(len, 4);
        uint32_t seconds = read_u32_zero_filled(_pvInBuf, len, 0);
        Ymdhms t = break_down_utc(seconds);
        void* rec = at(out, offsetof(UserDataAllInfo, tAbsTime));
        store_u16(at(rec, offsetof(UserDataAbsTime, usYear)), static_cast<uint16_t>(t.year));
        store_u16(at(rec, offsetof(UserDataAbsTime, usMonth)), static_cast<uint16_t>(t.month));
        store_u16(at(rec, offsetof(UserDataAbsTime, usDay)), static_cast<uint16_t>(t.day));
        store_u16(at(rec, offsetof(UserDataAbsTime, usHour)), static_cast<uint16_t>(t.hour));
        store_u16(at(rec, offsetof(UserDataAbsTime, usMinute)), static_cast<uint16_t>(t.minute));
        store_u16(at(rec, offsetof(UserDataAbsTime, usSecond)), static_cast<uint16_t>(t.second));
        store_u32(at(rec, offsetof(UserDataAbsTime, uiSeconds)), seconds);
        if (combined) set_flag(out, offsetof(UserDataAllInfo, ucAbsTimeFlag));
    }
    DevCallbackFunc(USERDATA_KIND_ABSOLUTE_TIME, para, _pvInBuf, len);
}

void GetUserDefineData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                       const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    len = clamp_len(len);
    if (out) {
        len = std::min(len, USERDATA_USER_DEFINED_MAX);
        void* rec = at(out, combined ? offsetof(UserDataAllInfo, tUserDefine) : 0);
        store_i32(at(rec, offsetof(UserDataUserDefine, iSize)), sizeof(UserDataUserDefine));
        std::memcpy(at(rec, offsetof(UserDataUserDefine, aucData)), _pvInBuf,
                    static_cast<std::size_t>(len));
        store_i32(at(rec, offsetof(UserDataUserDefine, iDataLen)), len);
        if (combined) set_flag(out, offsetof(UserDataAllInfo, ucUserDefineFlag));
    }
    DevCallbackFunc(USERDATA_KIND_USER_DEFINED, para, _pvInBuf, len);
}

void GetVitalSignData(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                      const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    capped_copy(_pvInBuf, len, out, combined, para,
                {USERDATA_KIND_VITAL_SIGNS, USERDATA_VITAL_SIGNS_LEN,
                 offsetof(UserDataAllInfo, aucVitalSigns),
                 offsetof(UserDataAllInfo, ucVitalSignsFlag)});
}

void GetDemographicsInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                         const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    capped_copy(_pvInBuf, len, out, combined, para,
                {USERDATA_KIND_DEMOGRAPHICS, USERDATA_DEMOGRAPHICS_LEN,
                 offsetof(UserDataAllInfo, aucDemographics),
                 offsetof(UserDataAllInfo, ucDemographicsFlag)});
}

void GetLdcInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    capped_copy(_pvInBuf, len, out, combined, para,
                {USERDATA_KIND_LDC, USERDATA_LDC_LEN, offsetof(UserDataAllInfo, aucLdc),
                 offsetof(UserDataAllInfo, ucLdcFlag)});
}

void GetZFMarkInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                   const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    capped_copy(_pvInBuf, len, out, combined, para,
                {USERDATA_KIND_ZF_MARK, USERDATA_ZF_MARK_LEN,
                 offsetof(UserDataAllInfo, aucZFMark), offsetof(UserDataAllInfo, ucZFMarkFlag)});
}

void GetOsdExInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                  const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    len = clamp_len(len);
    if (out && !combined) {
        len = std::min(len, USERDATA_OSD_EX_LEN);
        std::memcpy(out, _pvInBuf, static_cast<std::size_t>(len));
    } else if (out) {
        len = std::min(len, USERDATA_OSD_EX_LEN);
        // A record too short to hold a field does not have it: its kind or text length is 0.
        int32_t kind = len >= 4 ? load_i32(_pvInBuf + offsetof(UserDataOsdEx, iOsdKind)) : 0;
        std::size_t place = 0, flag = 0;
        switch (kind) {
            case 1: place = offsetof(UserDataAllInfo, tOsdEx1); flag = offsetof(UserDataAllInfo, ucOsdEx1Flag); break;
            case 2: place = offsetof(UserDataAllInfo, tOsdEx2); flag = offsetof(UserDataAllInfo, ucOsdEx2Flag); break;
            case 4: place = offsetof(UserDataAllInfo, tOsdEx4); flag = offsetof(UserDataAllInfo, ucOsdEx4Flag); break;
            case 7: place = offsetof(UserDataAllInfo, tOsdEx7); flag = offsetof(UserDataAllInfo, ucOsdEx7Flag); break;
            default: break;
        }
        if (place) {
            std::memcpy(at(out, place), _pvInBuf, static_cast<std::size_t>(len));
            set_flag(out, flag);
            if (kind == 7 && len >= 32) {
                int32_t text_len = load_i32(_pvInBuf + offsetof(UserDataOsdEx, iTextLen));
                if (text_len >= 1 && text_len <= 511)
                    *at(out, place + offsetof(UserDataOsdEx, aucText) + text_len) = 0;
            }
        }
    }
    DevCallbackFunc(USERDATA_KIND_OSD_EX, para, _pvInBuf, len);
}

void GetLPRInfo(const uint8_t* _pvInBuf, int32_t len, void* out, bool combined,
                const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    len = clamp_len(len);
    int32_t count = static_cast<int32_t>(read_u32_zero_filled(_pvInBuf, len, 0));
    if (count <= 0) {
        NBX_REPORT("iNumOutputs <= 0");
        return;
    }
    // The dividend is the whole record, count field included, as devices have always been
    // read; plates are clipped at the record's end instead.
    int32_t plate_len = len / count;
    auto plate_bytes = [&](int32_t index, int32_t most) -> int32_t {
        int64_t start = 4 + int64_t{index} * plate_len;
        if (start >= len) return 0;
        return static_cast<int32_t>(std::min<int64_t>(most, len - start));
    };
    if (out) {
        void* rec = at(out, combined ? offsetof(UserDataAllInfo, tLpr) : 0);
        if (combined) set_flag(out, offsetof(UserDataAllInfo, ucLprFlag));
        int32_t limit = load_i32(at(rec, offsetof(UserDataLprInfo, iEntryLimit)));
        if (limit <= 0) return;
        plate_len = std::min(plate_len, limit);
        store_i32(at(rec, offsetof(UserDataLprInfo, iNumOutputs)), count);
        for (int32_t i = 0; i < std::min(count, USERDATA_LPR_PLATES); ++i) {
            int32_t n = plate_bytes(i, std::min(plate_len, USERDATA_LPR_PLATE_LEN));
            if (n > 0)
                std::memcpy(at(rec, offsetof(UserDataLprInfo, aaucPlate) +
                                        std::size_t(i) * USERDATA_LPR_PLATE_LEN),
                            _pvInBuf + 4 + int64_t{i} * plate_len, static_cast<std::size_t>(n));
        }
    }
    // Plates that would start past the record's end (or carry no bytes at all) are not
    // reported, so a count far above the record's size cannot stall the caller.
    for (int32_t i = 0; i < count && plate_len > 0; ++i) {
        int32_t n = plate_bytes(i, plate_len);
        if (n <= 0) break;
        DevCallbackFunc(USERDATA_KIND_LPR, para, _pvInBuf + 4 + int64_t{i} * plate_len, n);
    }
}

void GetVcaSrcVideo(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    DevCallbackFunc(USERDATA_KIND_VCA_SRC_VIDEO, para, _pvInBuf, clamp_len(len));
}

void GetPtzData(const uint8_t* _pvInBuf, int32_t len, const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    DevCallbackFunc(USERDATA_KIND_PTZ, para, _pvInBuf, clamp_len(len));
}

void GetLawCaseData(const uint8_t* _pUDData, int32_t len, const UserDataPara* para) {
    if (!_pUDData) {
        NBX_REPORT("_pUDData == NULL");
        return;
    }
    DevCallbackFunc(USERDATA_KIND_LAW_CASE, para, _pUDData, clamp_len(len));
}

void GetVcaTimestamp(const uint8_t* _pvInBuf, int32_t len, void* out, int32_t capacity,
                     const UserDataPara* para) {
    if (!_pvInBuf) {
        NBX_REPORT("_pvInBuf == NULL");
        return;
    }
    len = clamp_len(len);
    if (out) {
        // Never more than the record holds: a short record copies only its own bytes.
        int32_t n = std::min({capacity, USERDATA_VCA_TIMESTAMP_LEN, len});
        if (n > 0) std::memcpy(out, _pvInBuf, static_cast<std::size_t>(n));
    }
    DevCallbackFunc(USERDATA_KIND_VCA_TIMESTAMP, para, _pvInBuf, len);
}

void CopyVcaTimestampNew(const uint8_t* data, int32_t len, void* table) {
    if (!data || !table) return;
    constexpr std::size_t slot = offsetof(UserDataOutTable, tVcaTimestampNew);
    auto* buf = load_ptr<uint8_t>(at(table, slot + offsetof(UserDataOutSlot, pvBuf)));
    if (!buf) return;
    int32_t n = std::min({load_i32(at(table, slot + offsetof(UserDataOutSlot, iLen))),
                          USERDATA_VCA_TIMESTAMP_LEN, clamp_len(len)});
    if (n > 0) std::memcpy(buf, data, static_cast<std::size_t>(n));
}

void GetVcaTargetAttr(const uint8_t* _pUDData, int32_t len, void* table,
                      const UserDataPara* para, Form form) {
    if (!_pUDData) {
        NBX_REPORT("_pUDData == NULL");
        return;
    }
    copy_into_slot(_pUDData, len, table,
                   form == Form::Old ? offsetof(UserDataOutTable, tVcaTargetAttrOld)
                                     : offsetof(UserDataOutTable, tVcaTargetAttrNew));
    DevCallbackFunc(USERDATA_KIND_VCA_TARGET_ATTR, para, _pUDData, clamp_len(len));
}

void GetWaterMarkVideoData(const uint8_t* _pUDData, int32_t len, void* table,
                           const UserDataPara* para) {
    if (!_pUDData) {
        NBX_REPORT("_pUDData == NULL");
        return;
    }
    copy_into_slot(_pUDData, len, table, offsetof(UserDataOutTable, tWaterMarkVideo));
    DevCallbackFunc(USERDATA_KIND_WATERMARK_VIDEO, para, _pUDData, clamp_len(len));
}

void GetWaterMarkUserData(const uint8_t* _pUDData, int32_t len, void* table,
                          const UserDataPara* para) {
    if (!_pUDData) {
        NBX_REPORT("_pUDData == NULL");
        return;
    }
    copy_into_slot(_pUDData, len, table, offsetof(UserDataOutTable, tWaterMarkUser));
    DevCallbackFunc(USERDATA_KIND_WATERMARK_USER, para, _pUDData, clamp_len(len));
}

void GetRegionList(const uint8_t* data, int32_t len, void* out, int32_t out_len,
                   const UserDataPara* para) {
    if (!data) return;
    len = clamp_len(len);
    if (out) {
        constexpr int kEntries = 16;
        int32_t n = read_u16_zero_filled(data, len, 0);
        int32_t count = std::min(n, kEntries);
        for (int32_t i = 0; i < count; ++i)
            read_zero_filled(data, len, 2 + int64_t{i} * sizeof(UserDataRegion),
                             at(out, offsetof(UserDataRegionList, atList1) +
                                         std::size_t(i) * sizeof(UserDataRegion)),
                             sizeof(UserDataRegion));
        store_u16(at(out, offsetof(UserDataRegionList, usCount1)), static_cast<uint16_t>(count));
        constexpr int32_t raw_at = offsetof(UserDataRegionList, aucRaw);
        if (out_len >= raw_at) {
            // Within the output length the caller gave, even when that is less than the
            // whole record.
            int32_t raw = std::min({len, USERDATA_REGION_RAW_MAX, out_len - raw_at});
            std::memcpy(at(out, raw_at), data, static_cast<std::size_t>(raw));
            store_i32(at(out, offsetof(UserDataRegionList, iRawLen)), raw);
        }
    }
    DevCallbackFunc(USERDATA_KIND_REGION_LIST, para, data, len);
}

void GetScaledRegionList(const uint8_t* data, int32_t len, void* out, Form form) {
    if (!data || !out) return;
    len = clamp_len(len);
    uint16_t unit = read_u16_zero_filled(data, len, 0);
    if (unit == 0) return;
    constexpr std::size_t kStride = 18;
    const bool old_form = form == Form::Old;
    const int32_t per_record = old_form ? 16 : USERDATA_REGION_LIST2_MAX;
    const uint32_t list_max = old_form ? USERDATA_REGION_LIST1_MAX : USERDATA_REGION_LIST2_MAX;
    const std::size_t count_at = old_form ? offsetof(UserDataRegionList, usCount1)
                                          : offsetof(UserDataRegionList, usCount2);
    const std::size_t list_at = old_form ? offsetof(UserDataRegionList, atList1)
                                         : offsetof(UserDataRegionList, atList2);
    uint32_t count = load_u16(at(out, count_at));
    int32_t entries = std::min(len / unit, per_record);
    for (int32_t i = 0; i < entries; ++i) {
        if (count >= list_max) break;
        uint8_t entry[sizeof(UserDataRegion)];
        read_zero_filled(data, len, 2 + int64_t{i} * kStride, entry, sizeof entry);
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

}  // namespace nbx::userdata

#include "userdata/container.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/report.h"
#include "stream/frame_header.h"
#include "userdata/bytes.h"
#include "userdata/decoders.h"
#include "userdata/emulation_prevention.h"
#include "userdata/layout.h"

namespace nbx::userdata {

namespace {

constexpr int32_t kBlockMax = USERDATA_BLOCK_MAX;
constexpr int32_t kOldBlockMax = USERDATA_OLD_BLOCK_MAX;
constexpr int32_t kBlockMin = 9;
constexpr uint8_t kTrailing = 1;  // the SEI's trailing byte between old and new container

// The block without emulation-prevention bytes, or a reassembled block. Record data handed
// to decoders and the callback points into it; it lives on the stack of one analysis.
struct WorkBlock {
    alignas(64) uint8_t bytes[kBlockMax];

    // Copies the stored block in and clears the rest, so nothing of an earlier use or of
    // the stack shows through. False when the stored span runs past the bytes available.
    bool fill(const uint8_t* stored, int64_t avail, int32_t& size) {
        if (avail < 0) return false;
        if (!RemoveEmulationPrevention(stored, static_cast<std::size_t>(avail), bytes, size,
                                       kBlockMax))
            return false;
        return true;
    }
    void clear_from(int32_t n) {
        if (n < kBlockMax) std::memset(bytes + n, 0, static_cast<std::size_t>(kBlockMax - n));
    }
};

int32_t frame_no(const UserDataPara* para) {
    return para->pFrmHeader ? nbx::stream::HeaderView{para->pFrmHeader}.frame_no() : 0;
}

// Fragment-buffer fields, read and written in place in the caller's memory.
struct FragBuf {
    void* p;
    int32_t get(std::size_t off) const { return load_i32(at(p, off)); }
    void set(std::size_t off, int32_t v) const { store_i32(at(p, off), v); }
    int32_t first() const { return get(offsetof(UserDataFragBuf, iFirstFrameNo)); }
    int32_t last() const { return get(offsetof(UserDataFragBuf, iLastFrameNo)); }
    int32_t count() const { return get(offsetof(UserDataFragBuf, iFragCount)); }
    int32_t len(int32_t slot) const {
        return get(offsetof(UserDataFragBuf, aiFragLen) + std::size_t(slot) * 4);
    }
    uint8_t* slot(int32_t i) const {
        return at(p, offsetof(UserDataFragBuf, aaucFrag) + std::size_t(i) * USERDATA_FRAG_SLOT_LEN);
    }
};

// 0 when the block in `work` is complete: as it came, or, for a last fragment, reassembled
// with `size` and `header` replaced. Otherwise the result of the analysis: -106 for a stored
// fragment, -105 for a refused one (the buffer is then left as it was).
int32_t collect_fragments(int flag, const UserDataPara* para, WorkBlock& work, int32_t& size,
                          UserDataHeader& header) {
    if (flag == kFlagComplete) return 0;
    if (!para->pFragBuf) return SA_USERDATA_UNUSABLE;
    FragBuf b{para->pFragBuf};
    const int64_t f = frame_no(para);
    switch (flag) {
        case kFlagFirst: {
            if (b.first() != f && para->iFragBufLen > 0)
                std::memset(b.p, 0,
                            std::min<std::size_t>(static_cast<std::size_t>(para->iFragBufLen),
                                                  sizeof(UserDataFragBuf)));
            if (b.first() == 0) {
                b.set(offsetof(UserDataFragBuf, iFirstFrameNo), static_cast<int32_t>(f));
                b.set(offsetof(UserDataFragBuf, iLastFrameNo), static_cast<int32_t>(f));
            }
            b.set(offsetof(UserDataFragBuf, iFragCount), 1);
            b.set(offsetof(UserDataFragBuf, iLastFrameNo), static_cast<int32_t>(f));
            std::memcpy(b.slot(0), work.bytes, static_cast<std::size_t>(size));
            b.set(offsetof(UserDataFragBuf, aiFragLen), size);
            return SA_USERDATA_FRAGMENT_STORED;
        }
        case kFlagMiddle: {
            int64_t d = f - b.first();
            if (d < 0 || d >= USERDATA_FRAG_SLOTS || f - b.last() != 1) return SA_USERDATA_UNUSABLE;
            if (header.uiDataLen > USERDATA_FRAG_SLOT_LEN) return SA_USERDATA_UNUSABLE;
            auto slot = static_cast<int32_t>(d);
            b.set(offsetof(UserDataFragBuf, iLastFrameNo), static_cast<int32_t>(f));
            b.set(offsetof(UserDataFragBuf, iFragCount), header.usCount + 1);
            std::memcpy(b.slot(slot), work.bytes + 8, header.uiDataLen);
            b.set(offsetof(UserDataFragBuf, aiFragLen) + std::size_t(slot) * 4, header.uiDataLen);
            return SA_USERDATA_FRAGMENT_STORED;
        }
        case kFlagLast: {
            if (f != int64_t{b.last()} + 1) return SA_USERDATA_UNUSABLE;
            if (header.uiDataLen > USERDATA_FRAG_SLOT_LEN) return SA_USERDATA_UNUSABLE;
            int32_t slots = std::clamp(b.count(), 0, USERDATA_FRAG_SLOTS);
            // The buffer is the caller's: lengths that no fragment could have left there,
            // or a whole larger than the working block, refuse the block.
            int64_t total = header.uiDataLen;
            for (int32_t i = 0; i < slots; ++i) {
                int32_t n = b.len(i);
                if (n < 0 || n > USERDATA_FRAG_SLOT_LEN) return SA_USERDATA_UNUSABLE;
                total += n;
            }
            if (total > kBlockMax) return SA_USERDATA_UNUSABLE;
            uint8_t tail[USERDATA_FRAG_SLOT_LEN];
            std::memcpy(tail, work.bytes + 8, header.uiDataLen);
            int32_t w = 0;
            for (int32_t i = 0; i < slots; ++i) {
                std::memcpy(work.bytes + w, b.slot(i), static_cast<std::size_t>(b.len(i)));
                w += b.len(i);
            }
            std::memcpy(work.bytes + w, tail, header.uiDataLen);
            w += header.uiDataLen;
            work.clear_from(w);
            size = w;
            GetUserdataFlagType(work.bytes, &header);
            return 0;
        }
        default: return SA_USERDATA_UNUSABLE;
    }
}

// Calls visit(tag, data, len) for each of the header's records that lies wholly within the
// bound; the walk ends at the first record that does not.
template <class Visit>
void walk_records(const WorkBlock& work, int32_t bound, uint16_t count, Visit&& visit) {
    bound = std::min(bound, kBlockMax);
    int64_t off = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 4 > bound) break;
        uint16_t tag = load_u16(work.bytes + off);
        uint16_t len = load_u16(work.bytes + off + 2);
        if (off + 4 + len > bound) break;
        visit(tag, work.bytes + off + 4, static_cast<int32_t>(len));
        off += 4 + len;
    }
}

void* slot_buf(void* table, std::size_t slot) {
    return table ? load_ptr<void>(at(table, slot + offsetof(UserDataOutSlot, pvBuf))) : nullptr;
}
int32_t slot_len(void* table, std::size_t slot) {
    return table ? load_i32(at(table, slot + offsetof(UserDataOutSlot, iLen))) : 0;
}

// Where the records of an old container (or of type selection) go.
struct OldOutput {
    void* out;        // type selection: the caller's record; mask selection: the table
    int32_t out_len;
    bool from_table;  // mask selection
    bool combined;    // type selection with iType 255: out is a UserDataAllInfo
};

void dispatch_old(const UserDataPara* para, const OldOutput& o, uint16_t tag,
                  const uint8_t* data, int32_t len) {
    auto record = [&](std::size_t slot) { return o.from_table ? slot_buf(o.out, slot) : o.out; };
    // Kinds without a place in the combined record are reported but not written.
    void* uncombined = o.combined ? nullptr : o.out;
    switch (tag) {
        case USERDATA_TAG_USER_DEFINED:
            GetUserDefineData(data, len, record(offsetof(UserDataOutTable, tUserDefine)), o.combined, para);
            break;
        case USERDATA_TAG_REGION_LIST:
            if (o.from_table)
                GetRegionList(data, len, slot_buf(o.out, offsetof(UserDataOutTable, tRegionList)),
                              slot_len(o.out, offsetof(UserDataOutTable, tRegionList)), para);
            else
                GetRegionList(data, len, uncombined, o.out_len, para);
            break;
        case USERDATA_TAG_ABSOLUTE_TIME:
            GetFrameAbsoluteTime(data, len, record(offsetof(UserDataOutTable, tAbsTime)), o.combined, para);
            break;
        case USERDATA_TAG_LPR:
            GetLPRInfo(data, len, record(offsetof(UserDataOutTable, tLpr)), o.combined, para);
            break;
        case USERDATA_TAG_VCA_SRC_VIDEO: GetVcaSrcVideo(data, len, para); break;
        case USERDATA_TAG_DEMOGRAPHICS:
            GetDemographicsInfo(data, len, record(offsetof(UserDataOutTable, tDemographics)), o.combined, para);
            break;
        case USERDATA_TAG_VITAL_SIGNS:
            GetVitalSignData(data, len, record(offsetof(UserDataOutTable, tVitalSigns)), o.combined, para);
            break;
        case USERDATA_TAG_OSD_EX:
            GetOsdExInfo(data, len, record(offsetof(UserDataOutTable, tOsdEx)), o.combined, para);
            break;
        case USERDATA_TAG_LDC:
            GetLdcInfo(data, len, record(offsetof(UserDataOutTable, tLdc)), o.combined, para);
            break;
        case USERDATA_TAG_ZF_MARK:
            GetZFMarkInfo(data, len, record(offsetof(UserDataOutTable, tZFMark)), o.combined, para);
            break;
        case USERDATA_TAG_VCA_TIMESTAMP:
            if (o.from_table)
                GetVcaTimestamp(data, len, slot_buf(o.out, offsetof(UserDataOutTable, tVcaTimestampOld)),
                                slot_len(o.out, offsetof(UserDataOutTable, tVcaTimestampOld)), para);
            else
                GetVcaTimestamp(data, len, uncombined, o.out_len, para);
            break;
        case USERDATA_TAG_VCA_TARGET_ATTR: GetVcaTargetAttr(data, len, uncombined, para, Form::Old); break;
        case USERDATA_TAG_PTZ: GetPtzData(data, len, para); break;
        case USERDATA_TAG_SCALED_REGION_LIST:
            GetScaledRegionList(data, len,
                                o.from_table ? slot_buf(o.out, offsetof(UserDataOutTable, tRegionList))
                                             : uncombined,
                                Form::Old);
            break;
        case USERDATA_TAG_FED1:
        case USERDATA_TAG_FED4: break;
        default: DevCallbackFunc(tag, para, data, len); break;
    }
}

void dispatch_new(const UserDataPara* para, void* table, uint16_t tag, const uint8_t* data,
                  int32_t len) {
    switch (tag) {
        case USERDATA_TAG_VCA_TIMESTAMP: CopyVcaTimestampNew(data, len, table); break;
        case USERDATA_TAG_VCA_TARGET_ATTR: GetVcaTargetAttr(data, len, table, para, Form::New); break;
        case USERDATA_TAG_SCALED_REGION_LIST:
            GetScaledRegionList(data, len, slot_buf(table, offsetof(UserDataOutTable, tRegionList)),
                                Form::New);
            break;
        case USERDATA_TAG_LAW_CASE: GetLawCaseData(data, len, para); break;
        case USERDATA_TAG_WATERMARK_VIDEO: GetWaterMarkVideoData(data, len, table, para); break;
        case USERDATA_TAG_WATERMARK_USER: GetWaterMarkUserData(data, len, table, para); break;
        default: DevCallbackFunc(tag, para, data, len); break;
    }
}

void report_end_of_frame(const UserDataPara* para) {
    DevCallbackFunc(USERDATA_END_OF_FRAME, para, nullptr, 0);
}

// Patterns are a few bytes long: compared in place rather than through a library call.
bool starts_with(const uint8_t* p, int64_t avail, const uint8_t* pattern, int32_t len) {
    if (avail < len) return false;
    for (int32_t i = 0; i < len; ++i)
        if (p[i] != pattern[i]) return false;
    return true;
}

}  // namespace

int32_t GetUserDataFlag(int32_t iEncode, uint8_t* old_pattern, uint8_t* new_pattern) {
    static constexpr uint8_t kH264[6] = {0, 0, 0, 1, 0x06, 0xF0};
    static constexpr uint8_t kH265[7] = {0, 0, 0, 1, 0x4E, 0x01, 0xF0};
    const uint8_t* pattern;
    int32_t len;
    switch (iEncode) {
        case USERDATA_ENCODE_H264:
        case USERDATA_ENCODE_H264_ALT: pattern = kH264; len = sizeof kH264; break;
        case USERDATA_ENCODE_H265: pattern = kH265; len = sizeof kH265; break;
        default: return 0;
    }
    if (old_pattern) {
        std::memset(old_pattern, 0, kPatternBufLen);
        std::memcpy(old_pattern, pattern, static_cast<std::size_t>(len));
    }
    if (new_pattern) {
        std::memset(new_pattern, 0, kPatternBufLen);
        std::memcpy(new_pattern, pattern, static_cast<std::size_t>(len));
        new_pattern[len - 1] = 0xF1;
    }
    return len;
}

int GetUserdataFlagType(const uint8_t* block, UserDataHeader* header) {
    if (!block) return kFlagUnknown;
    UserDataHeader h{};
    std::memcpy(h.aucFlag, block, 4);
    h.usCount = load_u16(block + 4);
    h.uiDataLen = load_u16(block + 6);
    if (header) *header = h;
    if (std::memcmp(h.aucFlag, "TDS", 3) != 0) return kFlagUnknown;
    switch (h.aucFlag[3]) {
        case 'T': return kFlagComplete;
        case 'S': return kFlagFirst;
        case 'C': return kFlagMiddle;
        case 'E': return kFlagLast;
        default: return kFlagUnknown;
    }
}

SizeField ReadSizeField(const uint8_t* p, int64_t avail, int32_t max_bytes) {
    SizeField f{0, 0, false};
    // Large blocks have long runs of continuation bytes: take them eight at a time.
    const int64_t limit = std::min<int64_t>(max_bytes, avail);
    while (f.bytes + 8 <= limit) {
        uint64_t word;
        std::memcpy(&word, p + f.bytes, sizeof word);
        if (word != ~uint64_t{0}) break;
        f.bytes += 8;
        f.size += 8 * 0xFF;
    }
    while (f.bytes < max_bytes && f.bytes < avail) {
        uint8_t b = p[f.bytes++];
        f.size += b;
        if (b != 0xFF) {
            f.complete = true;
            return f;
        }
    }
    // A field of max_bytes continuation bytes ends there, however much follows.
    f.complete = f.bytes == max_bytes;
    return f;
}

int32_t AnalyzeUserDataInOneFrame(const UserDataPara* _ptPara, const uint8_t* payload,
                                  int32_t payload_len, void* out, int32_t out_len) {
    if (!_ptPara) {
        NBX_REPORT("[AnalyzeUserDataInOneFrame] _ptPara == NULL");
        return -101;
    }
    uint8_t pattern[kPatternBufLen];
    int32_t pattern_len = GetUserDataFlag(_ptPara->iEncode, pattern, nullptr);
    if (pattern_len == 0) return SA_USERDATA_UNUSABLE;
    if (!payload || payload_len <= 0) return 0;
    int32_t pos = MemSearch(payload, std::min(payload_len, 64), pattern, pattern_len);
    if (pos < 0) return 0;

    int64_t size_at = int64_t{pos} + pattern_len;
    SizeField sf = ReadSizeField(payload + size_at, payload_len - size_at, kOldSizeBytesMax);
    if (!sf.complete || sf.size > kOldBlockMax || sf.size < kBlockMin) return SA_USERDATA_UNUSABLE;
    int64_t block_at = size_at + sf.bytes;
    int32_t size = static_cast<int32_t>(sf.size);
    int32_t user_size = size;

    WorkBlock work;
    if (!work.fill(payload + block_at, payload_len - block_at, size)) return SA_USERDATA_UNUSABLE;
    work.clear_from(user_size);

    UserDataHeader header;
    int flag = GetUserdataFlagType(work.bytes, &header);
    if (flag == kFlagUnknown) return SA_USERDATA_UNUSABLE;
    if (int32_t r = collect_fragments(flag, _ptPara, work, user_size, header); r != 0) return r;

    if (user_size != kOldBlockMax && header.uiDataLen + 8 != user_size) {
        NBX_REPORT("[AnalyzeUserDataInOneFrame] Header.uiDataLen=%d, iUserDataSize=%d.",
                   header.uiDataLen, user_size);
        return SA_USERDATA_UNUSABLE;
    }

    const uint32_t selected = _ptPara->uiTag;
    const OldOutput o{out, out_len, false, selected == USERDATA_TAG_ALL};
    int32_t result = 0;
    walk_records(work, user_size, header.usCount, [&](uint16_t tag, const uint8_t* data, int32_t len) {
        bool through = selected == USERDATA_TAG_ALL || tag == selected ||
                       (selected == USERDATA_TAG_REGION_LIST && tag == USERDATA_TAG_SCALED_REGION_LIST);
        if (!through) return;
        if (tag == USERDATA_TAG_FED1 || tag == USERDATA_TAG_FED4) {
            result = SA_USERDATA_UNUSABLE;
            return;
        }
        result = 0;
        dispatch_old(_ptPara, o, tag, data, len);
    });
    report_end_of_frame(_ptPara);
    return result;
}

int32_t InnerAnalyzeUserData(const UserDataPara* _pInParam, void* _pOut, int32_t out_len) {
    if (!_pInParam || !_pOut) {
        NBX_REPORT("[InnerAnalyzeUserData] NULL == _pInParam || NULL == _pOut");
        return -101;
    }
    if (_pInParam->iEncode == USERDATA_ENCODE_SKIPPED) return 0;
    uint8_t old_pattern[kPatternBufLen], new_pattern[kPatternBufLen];
    int32_t pattern_len = GetUserDataFlag(_pInParam->iEncode, old_pattern, new_pattern);
    if (pattern_len == 0) {
        NBX_REPORT("[InnerAnalyzeUserData] GetUserDataFlag failed, Encode=%d.", _pInParam->iEncode);
        return SA_USERDATA_UNUSABLE;
    }
    const uint8_t* payload = _pInParam->pucPayload;
    const int64_t payload_len = payload ? _pInParam->iPayloadLen : 0;
    if (starts_with(payload, payload_len, old_pattern, pattern_len)) {
        SizeField sf = ReadSizeField(payload + pattern_len, payload_len - pattern_len,
                                     kOldSizeBytesMax);
        if (!sf.complete || sf.size > kOldBlockMax || sf.size < kBlockMin) {
            NBX_REPORT("[InnerAnalyzeUserData] iUserDataSize old, len=%d.",
                       static_cast<int>(sf.size));
            return SA_USERDATA_UNUSABLE;
        }
        int32_t block_at = pattern_len + sf.bytes;
        int32_t size = static_cast<int32_t>(sf.size);
        int32_t result = InnerAnalyzeOldUserData(_pInParam, block_at, size, _pOut, out_len);
        InnerAnalyzeNewUserData(_pInParam, block_at + size + kTrailing, _pOut, out_len);
        return result;
    }
    if (starts_with(payload, payload_len, new_pattern, pattern_len))
        return InnerAnalyzeNewUserData(_pInParam, 0, _pOut, out_len);
    return SA_USERDATA_UNUSABLE;
}

int32_t InnerAnalyzeOldUserData(const UserDataPara* _pInParam, int32_t block_offset,
                                int32_t& size, void* _pOut, int32_t out_len) {
    if (!_pInParam || !_pOut) {
        NBX_REPORT("[InnerAnalyzeOldUserData] NULL == _pInParam || NULL == _pOut");
        return -101;
    }
    const uint8_t* payload = _pInParam->pucPayload;
    const int32_t payload_len = _pInParam->iPayloadLen;
    if (!payload || block_offset < 0 || block_offset > payload_len || size > kOldBlockMax) {
        NBX_REPORT("[InnerAnalyzeOldUserData] OldUDLen(%d) > FrameLen(%d).", block_offset,
                   payload_len);
        return -101;
    }
    if (size < 0) return SA_USERDATA_UNUSABLE;
    int32_t user_size = size;
    int32_t span = size;
    WorkBlock work;
    if (!work.fill(payload + block_offset, payload_len - block_offset, span)) {
        NBX_REPORT("[InnerAnalyzeOldUserData] OldUDLen(%d) > FrameLen(%d).",
                   block_offset + user_size, payload_len);
        return SA_USERDATA_UNUSABLE;
    }
    work.clear_from(user_size);
    const int32_t stored_span = span;
    struct RestoreSpan {
        int32_t& size;
        int32_t value;
        ~RestoreSpan() { size = value; }
    } restore{size, stored_span};

    UserDataHeader header;
    int flag = GetUserdataFlagType(work.bytes, &header);
    if (flag == kFlagUnknown) return SA_USERDATA_UNUSABLE;
    if (int32_t r = collect_fragments(flag, _pInParam, work, user_size, header); r != 0) return r;
    if (flag == kFlagLast) span = user_size;

    if (span != kOldBlockMax && header.uiDataLen + 8 != user_size) {
        NBX_REPORT("[AnalyzeUserDataInOneFrame] Header.uiDataLen=%d, iUserDataSize=%d.",
                   header.uiDataLen, span);
        return SA_USERDATA_UNUSABLE;
    }

    const bool all = _pInParam->uiTag == USERDATA_TAG_ALL;
    const OldOutput o{_pOut, out_len, true, false};
    walk_records(work, span, header.usCount, [&](uint16_t tag, const uint8_t* data, int32_t len) {
        if (all || IsTypeInMask(_pInParam->iTypeMask, tag)) dispatch_old(_pInParam, o, tag, data, len);
    });
    report_end_of_frame(_pInParam);
    return 0;
}

int32_t InnerAnalyzeNewUserData(const UserDataPara* _pInParam, int32_t offset, void* _pOut,
                                int32_t out_len) {
    (void)out_len;
    if (!_pInParam || !_pOut) {
        NBX_REPORT("[InnerAnalyzeNewUserData] NULL == _pInParam || NULL == _pOut");
        return -101;
    }
    const uint8_t* payload = _pInParam->pucPayload;
    const int32_t payload_len = _pInParam->iPayloadLen;
    if (!payload || offset < 0 || offset > payload_len) {
        NBX_REPORT("[InnerAnalyzeNewUserData] OldUDLen(%d) > FrameLen(%d).", offset, payload_len);
        return -101;
    }
    const int64_t left = payload_len - offset;
    uint8_t pattern[kPatternBufLen];
    int32_t pattern_len = GetUserDataFlag(_pInParam->iEncode, nullptr, pattern);
    if (pattern_len == 0) {
        NBX_REPORT("[InnerAnalyzeNewUserData] GetUserDataFlag failed, Encode=%d.",
                   _pInParam->iEncode);
        return SA_USERDATA_UNUSABLE;
    }
    const uint8_t* start = payload + offset;
    if (!starts_with(start, left, pattern, pattern_len)) return 0;

    SizeField sf = ReadSizeField(start + pattern_len, left - pattern_len, INT32_MAX);
    const int64_t block_at = pattern_len + int64_t{sf.bytes};
    int32_t span = static_cast<int32_t>(std::min<int64_t>(sf.size, INT32_MAX));
    WorkBlock work;
    if (!sf.complete || sf.size >= left || sf.size < kBlockMin || sf.size > kBlockMax ||
        !work.fill(start + block_at, left - block_at, span)) {
        NBX_REPORT("[InnerAnalyzeNewUserData] iUserDataSize illegal, len=%d.",
                   static_cast<int>(std::min<int64_t>(sf.size, INT32_MAX)));
        return SA_USERDATA_UNUSABLE;
    }
    work.clear_from(static_cast<int32_t>(sf.size));

    UserDataHeader header;
    int flag = GetUserdataFlagType(work.bytes, &header);
    if (flag == kFlagUnknown || header.uiDataLen > span || header.uiDataLen > left) {
        NBX_REPORT("[InnerAnalyzeNewUserData] GetUserdataFlagType failed, UDLen=%d, HDFlag=%d, HDLen=%d.",
                   span, load_i32(header.aucFlag), header.uiDataLen);
        return SA_USERDATA_UNUSABLE;
    }

    // Whatever follows the container; nothing when the block ends at the payload's end.
    int64_t rest_at = block_at + span + kTrailing;
    int64_t rest_len = left - rest_at;
    const uint8_t* rest = rest_len > 0 ? start + rest_at : payload + payload_len;
    store_ptr(at(_pOut, offsetof(UserDataOutTable, pucRemain)), rest);
    store_i32(at(_pOut, offsetof(UserDataOutTable, iRemainLen)),
              static_cast<int32_t>(std::max<int64_t>(rest_len, 0)));

    const int32_t mask = _pInParam->iTypeMask;
    walk_records(work, span, header.usCount, [&](uint16_t tag, const uint8_t* data, int32_t len) {
        if (mask <= 0 || IsTypeInMask(mask, tag)) dispatch_new(_pInParam, _pOut, tag, data, len);
    });
    report_end_of_frame(_pInParam);
    return 0;
}

}  // namespace nbx::userdata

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
    // The block's place in the storage is chosen per block, half a page from its stored
    // bytes modulo 4 KiB. A load that agrees in its low 12 address bits with an earlier store
    // still pending waits for that store; with the target a little ahead of the source in
    // those bits, the removal's loads keep meeting its stores (the AVX2 scanner then takes
    // up to 1.8 times as long, the benchmark's removal rows at 256 show it).
    static constexpr std::size_t kPage = 4096;
    alignas(64) uint8_t storage[kBlockMax + kPage];
    uint8_t* bytes = storage;

    // Bytes from `defined` on hold whatever the stack held: they are cleared before anything
    // reads them, so that nothing of an earlier use or of the stack shows through. Only as
    // far as a read goes: clearing the whole block would cost more than analysing a small
    // one.
    int32_t defined = 0;

    // Copies the stored block in without its emulation-prevention bytes. False when the
    // stored span runs past the bytes available.
    bool fill(const uint8_t* stored, int64_t avail, int32_t& size) {
        if (avail < 0) return false;
        const uintptr_t apart = reinterpret_cast<uintptr_t>(stored) + kPage / 2 -
                                reinterpret_cast<uintptr_t>(storage);
        bytes = storage + (apart & (kPage - 64));
        const int32_t want = size;
        if (!RemoveEmulationPrevention(stored, static_cast<std::size_t>(avail), bytes, size,
                                       kBlockMax))
            return false;
        defined = want;
        return true;
    }
    // Makes the bytes below n (at most the block's) defined, as zeros where nothing was
    // written.
    void define_to(int64_t n) {
        n = std::min<int64_t>(n, kBlockMax);
        if (n > defined) {
            std::memset(bytes + defined, 0, static_cast<std::size_t>(n - defined));
            defined = static_cast<int32_t>(n);
        }
    }
    void clear_from(int32_t n) {
        if (n < kBlockMax) std::memset(bytes + n, 0, static_cast<std::size_t>(kBlockMax - n));
        defined = kBlockMax;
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
            work.define_to(8 + int64_t{header.uiDataLen});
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
            work.define_to(8 + int64_t{header.uiDataLen});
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

// The three analyses share one sequence once they have found their block (analyse below);
// these are the places where they differ.
enum class Analysis { Type, Old, New };

// Reports name the analyser.
const char* analyser(Analysis a) {
    switch (a) {
        case Analysis::Type: return "AnalyzeUserDataInOneFrame";
        case Analysis::Old: return "InnerAnalyzeOldUserData";
        case Analysis::New: break;
    }
    return "InnerAnalyzeNewUserData";
}

bool lets_through(Analysis a, const UserDataPara* para, uint16_t tag) {
    const uint32_t selected = para->uiTag;
    switch (a) {
        case Analysis::Type:
            return selected == USERDATA_TAG_ALL || tag == selected ||
                   (selected == USERDATA_TAG_REGION_LIST && tag == USERDATA_TAG_SCALED_REGION_LIST);
        case Analysis::Old:
            return selected == USERDATA_TAG_ALL || IsTypeInMask(para->iTypeMask, tag);
        case Analysis::New: break;
    }
    // No override for iType 255 in the new container.
    return para->iTypeMask <= 0 || IsTypeInMask(para->iTypeMask, tag);
}

// A block found in the payload.
struct Found {
    const uint8_t* stored;  // its first stored byte
    int64_t avail;          // the payload bytes from there on
    int32_t size;           // iUserDataSize: the block without emulation-prevention bytes
    int64_t left;           // new container: the payload bytes from its pattern on
};

// The working block, the block header, fragments and the length check, the record walk with
// its filter and dispatch, and the end of the frame. `stored_span`, when given, receives the
// block's stored span as soon as it is known.
int32_t analyse(Analysis a, const UserDataPara* para, const Found& f, void* out, int32_t out_len,
                int32_t* stored_span = nullptr) {
    const char* func = analyser(a);
    int32_t span = f.size;
    WorkBlock work;
    if (!work.fill(f.stored, f.avail, span)) {
        if (a == Analysis::Old)
            NBX_REPORT_IN(func, "[InnerAnalyzeOldUserData] OldUDLen(%d) > FrameLen(%d).",
                          static_cast<int>(f.stored - para->pucPayload) + f.size,
                          para->iPayloadLen);
        else if (a == Analysis::New)
            NBX_REPORT_IN(func, "[InnerAnalyzeNewUserData] iUserDataSize illegal, len=%d.", f.size);
        return SA_USERDATA_UNUSABLE;
    }
    // The walk goes as far as the stored span, past the bytes written when there were
    // escapes; the block header is read whatever the size.
    work.define_to(std::max(span, 8));
    if (stored_span) *stored_span = span;

    UserDataHeader header{};
    const int flag = GetUserdataFlagType(work.bytes, &header);
    int32_t size = f.size;  // a last fragment's assembled size replaces it
    int32_t bound;          // where the walk ends
    if (a == Analysis::New) {
        // Every flag is taken: fragments of the new container are walked as complete blocks,
        // without the length check.
        if (flag == kFlagUnknown || header.uiDataLen > span || header.uiDataLen > f.left) {
            NBX_REPORT_IN(func,
                          "[InnerAnalyzeNewUserData] GetUserdataFlagType failed, UDLen=%d, HDFlag=%d, HDLen=%d.",
                          span, load_i32(header.aucFlag), header.uiDataLen);
            return SA_USERDATA_UNUSABLE;
        }
        // Whatever follows the container; nothing when the block ends at the payload's end.
        int64_t rest_len = f.avail - span - kTrailing;
        const uint8_t* rest = rest_len > 0 ? f.stored + span + kTrailing : f.stored + f.avail;
        store_ptr(at(out, offsetof(UserDataOutTable, pucRemain)), rest);
        store_i32(at(out, offsetof(UserDataOutTable, iRemainLen)),
                  static_cast<int32_t>(std::max<int64_t>(rest_len, 0)));
        bound = span;
    } else {
        if (flag == kFlagUnknown) return SA_USERDATA_UNUSABLE;
        if (int32_t r = collect_fragments(flag, para, work, size, header); r != 0) return r;
        // Type selection goes by the block's size, the old container by its stored span.
        bound = a == Analysis::Type || flag == kFlagLast ? size : span;
        if (bound != kOldBlockMax && header.uiDataLen + 8 != size) {
            NBX_REPORT_IN(func,
                          "[AnalyzeUserDataInOneFrame] Header.uiDataLen=%d, iUserDataSize=%d.",
                          header.uiDataLen, bound);
            return SA_USERDATA_UNUSABLE;
        }
    }

    const Container container = a == Analysis::New ? Container::New : Container::Old;
    const Outputs outputs = a == Analysis::Type
                                ? Outputs{out, out_len, false, para->uiTag == USERDATA_TAG_ALL}
                                : Outputs{out, out_len, true, false};
    int32_t result = 0;
    walk_records(work, bound, header.usCount, [&](uint16_t tag, const uint8_t* data, int32_t len) {
        if (!lets_through(a, para, tag)) return;
        if (a == Analysis::Type) {
            // Under type selection the kinds without a decoder make the query fail, unless
            // a later record goes through.
            const bool undecoded = tag == USERDATA_TAG_FED1 || tag == USERDATA_TAG_FED4;
            result = undecoded ? SA_USERDATA_UNUSABLE : 0;
            if (undecoded) return;
        }
        Dispatch(container, tag, data, len, outputs, para);
    });
    report_end_of_frame(para);
    return result;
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
    // Field by field into the caller's header, which is read right after: a header built
    // aside and copied whole would be read back wider than it was written.
    if (header) {
        std::memcpy(header->aucFlag, block, 4);
        header->usCount = load_u16(block + 4);
        header->uiDataLen = load_u16(block + 6);
    }
    if (std::memcmp(block, "TDS", 3) != 0) return kFlagUnknown;
    switch (block[3]) {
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
    return analyse(Analysis::Type, _ptPara,
                   {payload + block_at, payload_len - block_at, static_cast<int32_t>(sf.size), 0},
                   out, out_len);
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
    // Whatever the result, the stored span goes back once it is known, so that the caller
    // finds the new container behind the old one.
    int32_t span = size;
    int32_t result = analyse(Analysis::Old, _pInParam,
                             {payload + block_offset, payload_len - block_offset, size, 0}, _pOut,
                             out_len, &span);
    size = span;
    return result;
}

int32_t InnerAnalyzeNewUserData(const UserDataPara* _pInParam, int32_t offset, void* _pOut,
                                int32_t out_len) {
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
    if (!sf.complete || sf.size >= left || sf.size < kBlockMin || sf.size > kBlockMax) {
        NBX_REPORT("[InnerAnalyzeNewUserData] iUserDataSize illegal, len=%d.",
                   static_cast<int>(std::min<int64_t>(sf.size, INT32_MAX)));
        return SA_USERDATA_UNUSABLE;
    }
    const int64_t block_at = pattern_len + int64_t{sf.bytes};
    return analyse(Analysis::New, _pInParam,
                   {start + block_at, left - block_at, static_cast<int32_t>(sf.size), left}, _pOut,
                   out_len);
}

}  // namespace nbx::userdata

// Arbitrary bytes as frames for SA_GetUserDataInfoEx and SA_GetUserDataInfo: valid or
// random headers, with or without extension units, every iEncode, both selection modes,
// every iType, and outputs sized exactly so that a write past any of them is caught. Each
// input has a fragment buffer of its own (its fields optionally from the input) and gives
// the frame numbers of its chunks, so that a saved input replays alone. The
// emulation-prevention scanners are compared with the plain loop on the same bytes. The
// report list of SA_GetUserDataReports is compared with what a callback hears.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/stream.h"
#include "nebrix/userdata.h"
#include "userdata/emulation_prevention.h"
#include "userdata_fuzz_input.h"
#include "userdata_reference.h"

namespace {

namespace ref = nbx::fuzz::ref;
using Bytes = std::vector<uint8_t>;
using nbx::fuzz::Control;

// One exactly sized heap buffer per output.
struct Buffer {
    explicit Buffer(std::size_t n) : size(n), bytes(std::make_unique<uint8_t[]>(n ? n : 1)) {}
    std::size_t size;
    std::unique_ptr<uint8_t[]> bytes;
    void* get() { return bytes.get(); }
};

volatile uint32_t g_sink;

// A disagreement ends the run; with UD_DEBUG set in the environment it is described first.
[[noreturn]] void fail(const char* what) {
    if (std::getenv("UD_DEBUG")) std::fprintf(stderr, "fuzz_userdata: %s\n", what);
    __builtin_trap();
}

void dump(const char* name, const uint8_t* p, std::size_t n) {
    if (!std::getenv("UD_DEBUG")) return;
    std::fprintf(stderr, "%s (%zu):", name, n);
    for (std::size_t i = 0; i < n; ++i) std::fprintf(stderr, "%s%02x", i % 32 ? " " : "\n  ", p[i]);
    std::fprintf(stderr, "\n");
}

void dump_reports(const char* name, const std::vector<nbx::fuzz::ref::Report>& reports) {
    if (!std::getenv("UD_DEBUG")) return;
    std::fprintf(stderr, "%s:\n", name);
    for (const auto& r : reports) {
        std::fprintf(stderr, "  type %d len %zu:", r.type, r.data.size());
        for (std::size_t i = 0; i < r.data.size() && i < 24; ++i) std::fprintf(stderr, " %02x", r.data[i]);
        std::fprintf(stderr, "\n");
    }
}

int touch(int32_t, int32_t type, const void* data, int32_t len, const UserDataFrameInfo* info, void*) {
    if (!info || info->iSize != 16 || len < 0) __builtin_trap();
    if (type == USERDATA_END_OF_FRAME && (data || len)) __builtin_trap();
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (int32_t i = 0; i < len; ++i) sum += p[i];
    g_sink = g_sink + sum;
    return 0;
}

void compare_scanners(const uint8_t* data, std::size_t size, uint8_t pick) {
    using namespace nbx::userdata;
    if (size == 0) return;
    int32_t want_size = static_cast<int32_t>(size - pick % (size < 8 ? size : 8));
    Bytes src(data, data + size);
    Bytes ref(static_cast<std::size_t>(want_size) + 1);
    int32_t ref_span = want_size;
    bool ref_ok = RemoveEmulationPreventionWith(EpScan::Plain, src.data(), src.size(), ref.data(),
                                                ref_span, want_size);
    for (EpScan s : {EpScan::Avx2, EpScan::Avx512}) {
        if (!EpScanAvailable(s)) continue;
        Bytes out(static_cast<std::size_t>(want_size) + 1);
        int32_t span = want_size;
        bool ok = RemoveEmulationPreventionWith(s, src.data(), src.size(), out.data(), span, want_size);
        if (ok != ref_ok || span != ref_span) __builtin_trap();
        if (ok && std::memcmp(out.data(), ref.data(), static_cast<std::size_t>(want_size)) != 0)
            __builtin_trap();
    }
}

int32_t encode_of(uint8_t b) {
    switch (b) {
        case 0: return USERDATA_ENCODE_H264;
        case 1: return USERDATA_ENCODE_H264_ALT;
        case 2: return USERDATA_ENCODE_H265;
        case 3: return USERDATA_ENCODE_SKIPPED;
        default: return static_cast<int8_t>(b);
    }
}

int32_t type_of(uint8_t b) {
    if (b < 32) return b;
    if (b < 64) return GET_USERDATA_INFO_ALL;
    return static_cast<int8_t>(b);
}

// The exact size of what type selection writes for a kind, given the output length.
std::size_t type_output_size(int32_t type, int32_t out_len) {
    switch (type) {
        case GET_USERDATA_INFO_ALL: return sizeof(UserDataAllInfo);
        case 0: case 11: return sizeof(UserDataAbsTime);
        case 3: return std::max<std::size_t>(offsetof(UserDataRegionList, usCount2),
                                             out_len > 0 ? static_cast<std::size_t>(out_len) : 0);
        case 4: return sizeof(UserDataUserDefine);
        case 5: return USERDATA_VITAL_SIGNS_LEN;
        case 6: return USERDATA_DEMOGRAPHICS_LEN;
        case 7: return sizeof(UserDataLprInfo);
        case 8: return sizeof(UserDataOsdEx);
        case 9: return USERDATA_LDC_LEN;
        case 10: return USERDATA_ZF_MARK_LEN;
        case 12: return out_len > 0 ? static_cast<std::size_t>(out_len) : 0;
        case 13: return sizeof(UserDataOutTable);
        default: return sizeof(UserDataAbsTime);  // 20 to 31 select the absolute time
    }
}

// Output contents and capacities as the input gives them, or the defaults.
struct OutSetup {
    uint16_t no_buffer = 0;
    int32_t lpr_limit = -1;  // -1: the default of each mode
    int32_t ts_old = 0, ts_new = 3, attr_old = 256, attr_new = 0, wm_video = 1024, wm_user = 17;
    bool caps_given = false;
    uint8_t fill = 0;

    static OutSetup from(const nbx::fuzz::OutControl* oc) {
        OutSetup s;
        if (!oc) return s;
        s.no_buffer = static_cast<uint16_t>(oc->no_buffer[0] | oc->no_buffer[1] << 8);
        s.lpr_limit = oc->lpr_limit * 2;
        s.ts_old = oc->ts_old;
        s.ts_new = oc->ts_new;
        s.attr_old = oc->attr_old * 4;
        s.attr_new = oc->attr_new * 4;
        s.wm_video = oc->wm_video * 16;
        s.wm_user = oc->wm_user;
        s.caps_given = true;
        s.fill = oc->fill;
        return s;
    }
    // Region-list counts near their lists' limits, from the fill byte.
    void fill_region(uint8_t* p, std::size_t n) const {
        std::memset(p, fill, n);
        if (n < offsetof(UserDataRegionList, atList2)) return;
        const uint16_t c1 = fill % 40, c2 = fill % 140;
        std::memcpy(p + offsetof(UserDataRegionList, usCount1), &c1, 2);
        std::memcpy(p + offsetof(UserDataRegionList, usCount2), &c2, 2);
    }
};

// A capacity slot's buffer: exactly what the capacity lets the library write.
std::size_t held(int32_t cap, int32_t most = INT32_MAX) {
    return static_cast<std::size_t>(std::clamp(cap, 0, most));
}

struct Outputs {
    Buffer osd{sizeof(UserDataOsdEx)}, abs_time{sizeof(UserDataAbsTime)}, lpr{sizeof(UserDataLprInfo)};
    Buffer demo{USERDATA_DEMOGRAPHICS_LEN}, vital{USERDATA_VITAL_SIGNS_LEN}, ldc{USERDATA_LDC_LEN};
    Buffer zf{USERDATA_ZF_MARK_LEN}, user{sizeof(UserDataUserDefine)};
    std::unique_ptr<Buffer> ts_old, ts_new, attr_old, attr_new, wm_video, wm_user, region;

    // The buffers in table order, null for a slot without one.
    Buffer* by_slot[ref::kSlotCount] = {};

    void fill(UserDataOutTable& t, uint8_t lens, const OutSetup& s) {
        int32_t region_len = lens & 1 ? static_cast<int32_t>(sizeof(UserDataRegionList))
                                      : (lens >> 1) * 24;  // 0 to 3048: raw copies of any size
        region = std::make_unique<Buffer>(std::max<std::size_t>(
            offsetof(UserDataRegionList, iRawLen), static_cast<std::size_t>(region_len)));
        if (region_len >= static_cast<int32_t>(sizeof(UserDataRegionList)))
            region = std::make_unique<Buffer>(sizeof(UserDataRegionList));
        const int32_t ts_old_len = s.caps_given ? s.ts_old : lens & 2 ? 4 : -1;
        const int32_t attr_new_len = s.caps_given ? s.attr_new : lens & 4 ? 100 : 0;
        ts_old = std::make_unique<Buffer>(s.caps_given ? held(s.ts_old, 4) : 4);
        ts_new = std::make_unique<Buffer>(held(s.ts_new, 4));
        attr_old = std::make_unique<Buffer>(held(s.attr_old));
        attr_new = std::make_unique<Buffer>(s.caps_given ? held(s.attr_new) : 100);
        wm_video = std::make_unique<Buffer>(held(s.wm_video));
        wm_user = std::make_unique<Buffer>(held(s.wm_user));
        Buffer* bufs[ref::kSlotCount] = {&osd, region.get(), &abs_time, &lpr, &demo, &vital, &ldc, &zf,
                                         ts_old.get(), &user, attr_old.get(), ts_new.get(),
                                         attr_new.get(), wm_video.get(), wm_user.get()};
        const int32_t lens_of[ref::kSlotCount] = {0, region_len, 0, 0, 0, 0, 0, 0, ts_old_len, 0,
                                                  s.attr_old, s.ts_new, attr_new_len, s.wm_video, s.wm_user};
        auto* slots = reinterpret_cast<UserDataOutSlot*>(&t);
        for (int k = 0; k < ref::kSlotCount; ++k) {
            Buffer* b = bufs[k];
            if (k == ref::kRegion) s.fill_region(static_cast<uint8_t*>(b->get()), b->size);
            else std::memset(b->get(), s.fill, b->size);
            by_slot[k] = s.no_buffer >> k & 1 ? nullptr : b;
            slots[k] = {lens_of[k], 0, by_slot[k] ? b->get() : nullptr};
        }
        // The LPR entry limit comes from the caller's record.
        int32_t limit = s.lpr_limit >= 0 || s.caps_given ? s.lpr_limit
                        : (lens & 0x18) == 0 ? 0 : (lens & 0x18) == 8 ? 120 : 1000;
        std::memcpy(lpr.get(), "\0\0\0\0", 4);
        std::memcpy(static_cast<uint8_t*>(lpr.get()) + 4, &limit, 4);
    }
};

// Lengths that add up; with kExtUnits the frame's last bytes are the control's extension
// units, when they fit behind the header.
void fix_header(Bytes& frame, const Control& c, const int32_t* frame_no) {
    if (frame.size() < SA_FRAME_HEADER_LEN) frame.resize(SA_FRAME_HEADER_LEN, 0);
    uint32_t len = static_cast<uint32_t>(frame.size());
    uint32_t payload = len - SA_FRAME_HEADER_LEN;
    uint16_t ext_count = 0, ext_unit_len = 0;
    if (c.entry & nbx::fuzz::kExtUnits) {
        uint32_t ext = (uint32_t{c.ext[0]} + c.ext[1]) * c.ext[2];
        if (ext <= payload) {
            ext_count = static_cast<uint16_t>(c.ext[0] << 8 | c.ext[1]);
            ext_unit_len = c.ext[2];
            payload -= ext;
        }
    }
    std::memcpy(frame.data() + offsetof(FrameHeader, uiFrameLen), &len, 4);
    std::memcpy(frame.data() + offsetof(FrameHeader, uiPayloadLen), &payload, 4);
    std::memcpy(frame.data() + offsetof(FrameHeader, usExtCount), &ext_count, 2);
    std::memcpy(frame.data() + offsetof(FrameHeader, usExtUnitLen), &ext_unit_len, 2);
    if (frame_no) std::memcpy(frame.data() + offsetof(FrameHeader, iFrameNo), frame_no, 4);
}

int32_t load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Heard {
    int32_t type;
    Bytes data;
    bool operator==(const Heard&) const = default;
};

// The frame of the query under way: every report names its header's numbers.
const uint8_t* g_header;

int hear(int32_t, int32_t type, const void* data, int32_t len, const UserDataFrameInfo* info, void* user) {
    if (!info || info->iSize != 16 || !g_header) __builtin_trap();
    FrameHeader h;
    std::memcpy(&h, g_header, sizeof h);
    if (info->iFrameNo != h.iFrameNo || info->iFrameAttr != h.ucFrameAttr ||
        info->iFrameParam != static_cast<int32_t>(h.uiFrameParam))
        __builtin_trap();
    const auto* p = static_cast<const uint8_t*>(data);
    static_cast<std::vector<Heard>*>(user)->push_back({type, p && len > 0 ? Bytes(p, p + len) : Bytes{}});
    return 0;
}

// The same query once more with a recording callback and once by SA_GetUserDataReports, each
// from the fragment buffer as it was before and with outputs of their own: the list must
// hold what the callback heard (its stored entries aside), and leave the buffer as the
// callback's query did. `fresh` makes a new output for one query and gives its length.
template <class Fresh>
void compare_list(const UserDataInParam& in, int32_t in_len, Buffer& frag, const Bytes& frag_before,
                  int32_t list_len, Fresh fresh, std::vector<Heard>* heard_out = nullptr) {
    // The request as the query reads it, with a recording callback even when it is short.
    UserDataInParam req{};
    if (in_len > 0) std::memcpy(&req, &in, std::min<std::size_t>(static_cast<std::size_t>(in_len), sizeof req));
    std::vector<Heard> heard;
    req.pfnCallback = &hear;
    req.pvUser = &heard;
    std::memcpy(frag.get(), frag_before.data(), frag.size);
    void* out = nullptr;
    int32_t out_len = 0;
    auto keep1 = fresh(out, out_len);
    int32_t rc = SA_GetUserDataInfoEx(&req, sizeof req, out, out_len);
    Bytes frag_after(static_cast<const uint8_t*>(frag.get()), static_cast<const uint8_t*>(frag.get()) + frag.size);
    if (heard_out) *heard_out = heard;

    std::memcpy(frag.get(), frag_before.data(), frag.size);
    auto keep2 = fresh(out, out_len);
    // An exactly sized heap list, so a write past it is caught.
    auto list = std::make_unique_for_overwrite<uint64_t[]>(static_cast<std::size_t>(list_len) / 8 + 1);
    int32_t used = -1, need = -1;
    int32_t rc_list = SA_GetUserDataReports(&in, in_len, out, out_len, list.get(), list_len, &used, &need);
    if (rc_list != rc || used < 0 || used > list_len || need < used || (need > used && need <= list_len))
        __builtin_trap();
    if (std::memcmp(frag.get(), frag_after.data(), frag.size) != 0) __builtin_trap();
    const auto* bytes = reinterpret_cast<const uint8_t*>(list.get());
    std::vector<Heard> listed;
    int32_t pos = 0, end = used;
    while (pos < end) {
        UserDataReport h;
        if (end - pos < static_cast<int32_t>(sizeof h)) __builtin_trap();
        std::memcpy(&h, bytes + pos, sizeof h);
        if (h.iDataLen < 0 || h.iNext != (16 + h.iDataLen + 7) / 8 * 8 || h.iNext > end - pos) __builtin_trap();
        if (!(h.iFlags & USERDATA_REPORT_STORED))
            listed.push_back({h.iType, Bytes(bytes + pos + 16, bytes + pos + 16 + h.iDataLen)});
        pos += h.iNext;
    }
    if (pos != used) __builtin_trap();
    if (need == used ? listed != heard : listed.size() > heard.size() ||
                                                 !std::equal(listed.begin(), listed.end(), heard.begin()))
        __builtin_trap();
}

// The caller's buffers that type selection may write, and the reference's images of them.
struct TypeOutputs {
    Buffer out;
    std::unique_ptr<Buffer> attr;  // kind 13: the table's old target-attribute buffer
    Bytes out_image, attr_image;
    int32_t attr_len = 0;
    bool attr_given = false;

    TypeOutputs(int32_t type, int32_t out_len, uint8_t lens, const OutSetup& s)
        : out(type_output_size(type, out_len)) {
        auto* p = static_cast<uint8_t*>(out.get());
        if (type == USERDATA_KIND_VCA_TARGET_ATTR) {
            // A table: zero but for the one slot the kind uses.
            std::memset(p, 0, out.size);
            attr = std::make_unique<Buffer>(held(s.attr_old));
            std::memset(attr->get(), s.fill, attr->size);
            attr_len = s.attr_old;
            attr_given = !(s.no_buffer >> ref::kAttrOld & 1);
            UserDataOutSlot slot{attr_len, 0, attr_given ? attr->get() : nullptr};
            std::memcpy(p + offsetof(UserDataOutTable, tVcaTargetAttrOld), &slot, sizeof slot);
            attr_image.assign(static_cast<uint8_t*>(attr->get()), static_cast<uint8_t*>(attr->get()) + attr->size);
        } else if (type == USERDATA_KIND_REGION_LIST) {
            s.fill_region(p, out.size);
        } else {
            std::memset(p, s.fill, out.size);
        }
        int32_t limit = s.caps_given ? s.lpr_limit : lens & 0x10 ? 120 : 7;
        if (type == GET_USERDATA_INFO_ALL) std::memcpy(p + offsetof(UserDataAllInfo, tLpr) + 4, &limit, 4);
        if (type == USERDATA_KIND_LPR) std::memcpy(p + 4, &limit, 4);
        out_image.assign(p, p + out.size);
    }
};

Bytes bytes_of(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

}  // namespace

// Reports are still built for every failure, but not printed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nbx::fuzz;
    if (size < sizeof(Control)) return 0;
    Control c;
    std::memcpy(&c, data, sizeof c);
    data += sizeof c;
    size -= sizeof c;
    compare_scanners(data, size, c.lens);

    // The stream's fragment buffer, this input's alone: empty, or with the caller's fields
    // as the input gives them (the slots stay zero).
    Buffer frag(sizeof(UserDataFragBuf));
    std::memset(frag.get(), 0, frag.size);
    if (c.entry & kFragFields) {
        std::size_t n = std::min(size, kFragFieldsLen);
        std::memcpy(frag.get(), data, n);
        data += n;
        size -= n;
    }
    OutControl oc{};
    const bool oc_given = (c.entry & kOutFields) && size >= sizeof oc;
    if (oc_given) {
        std::memcpy(&oc, data, sizeof oc);
        data += sizeof oc;
        size -= sizeof oc;
    }
    const OutSetup setup = OutSetup::from(oc_given ? &oc : nullptr);

    // The frames: one whole, or chunks behind headers of the harness with their numbers.
    struct Fed {
        Bytes bytes;
        int32_t frame_no;
    };
    std::vector<Fed> frames;
    int chunks = ((c.flags >> kChunkShift) & 3) + 1;
    if (c.entry & kManyChunks) chunks *= 4;
    if (chunks == 1) {
        Bytes f(data, data + size);
        if (c.flags & kFixHeader) fix_header(f, c, nullptr);
        int32_t no = f.size() >= SA_FRAME_HEADER_LEN ? load32(f.data() + offsetof(FrameHeader, iFrameNo)) : 0;
        frames.push_back({std::move(f), no});
    } else {
        std::size_t at = 0;
        for (int i = 0; i < chunks && at + 6 <= size; ++i) {
            std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
            int32_t no = load32(data + at + 2);
            at += 6;
            n = std::min(n, size - at);
            Bytes f(SA_FRAME_HEADER_LEN, 0);
            f.insert(f.end(), data + at, data + at + n);
            at += n;
            fix_header(f, c, &no);
            frames.push_back({std::move(f), no});
        }
    }

    int32_t mask_raw;
    std::memcpy(&mask_raw, c.mask, 4);
    int32_t mask = c.flags & kMaskMode ? ((mask_raw & 0x7FFFFFFF) | 1) : -(mask_raw & 0x7FFFFFFF);
    const int32_t type = type_of(c.type);
    const int32_t out_len = (c.lens & 0x80) ? static_cast<int32_t>(c.lens & 0x7F) * 41 : 5240;
    const bool plain = c.entry & kPlainEntry;
    const bool null_frame = c.entry & kNullFrame;
    const bool null_output = c.flags & kNullOutput;
    const bool null_request = c.entry & kNullRequest;

    for (Fed& fed : frames) {
        const Bytes& frame = fed.bytes;
        // An exact copy, so reading one byte past the frame is caught.
        auto exact = std::make_unique<uint8_t[]>(frame.size() ? frame.size() : 1);
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        const void* frame_arg = null_frame ? nullptr : exact.get();
        const auto frame_len = static_cast<int32_t>(frame.size());
        g_header = frame.size() >= SA_FRAME_HEADER_LEN ? exact.get() : nullptr;

        UserDataInParam in{};
        in.iSize = sizeof in;
        in.iType = type;
        in.pFrmHeader = frame_arg;
        in.iFrameLen = frame_len;
        in.iEncode = encode_of(c.encode);
        in.iCallbackId = 1;
        in.pfnCallback = c.flags & kCallback ? &touch : nullptr;
        in.iFragBufLen = (c.lens & 0x40) ? sizeof(UserDataFragBuf) : (c.lens & 0x3F) * 100;
        in.pFragBuf = c.flags & kNoFragBuf ? nullptr : frag.get();
        in.iTypeMask = mask;
        int32_t in_len = c.flags & kShortParam ? 24 + (c.lens & 7) * 8 : 72;

        // The request as the library reads it: a short one leaves the later fields 0, the
        // plain entry makes its own.
        UserDataInParam eff{};
        if (plain) {
            eff.iSize = sizeof eff;
            eff.iType = type;
            eff.pFrmHeader = frame_arg;
            eff.iFrameLen = frame_len;
            eff.iEncode = USERDATA_ENCODE_H264;
        } else if (!null_request) {
            std::memcpy(&eff, &in, static_cast<std::size_t>(std::min<int32_t>(in_len, sizeof eff)));
        }
        const bool by_mask = !plain && !null_request && eff.iTypeMask > 0;

        // The list: as long as needed, or short so that entries are left out.
        const int32_t list_len = c.mask[2] & 1 ? c.mask[3] * 8 : 1 << 18;
        const Bytes frag_before = bytes_of(frag.get(), frag.size);
        int32_t rc;
        std::vector<Heard> heard;
        bool heard_all = false;  // heard holds what a callback of this query hears
        ref::Outputs want;
        UserDataOutTable table{};
        Outputs outs;
        std::unique_ptr<TypeOutputs> touts;
        UserDataOutTable table_before{};
        std::vector<Bytes> slot_images(ref::kSlotCount);
        if (by_mask) {
            outs.fill(table, c.lens, setup);
            table_before = table;
            const auto* slots = reinterpret_cast<const UserDataOutSlot*>(&table);
            for (int k = 0; k < ref::kSlotCount; ++k) {
                want.slots[k].len = slots[k].iLen;
                if (!outs.by_slot[k]) continue;
                slot_images[k] = bytes_of(outs.by_slot[k]->get(), outs.by_slot[k]->size);
                want.slots[k].buf = &slot_images[k];
            }
            rc = SA_GetUserDataInfoEx(&in, in_len, null_output ? nullptr : &table, sizeof table);
            if (table.iRemainLen < 0) __builtin_trap();
            if (table.pucRemain && (table.pucRemain < exact.get() ||
                                    table.pucRemain + table.iRemainLen > exact.get() + frame.size()))
                __builtin_trap();
            if (!null_output) {
                Bytes frag_now = bytes_of(frag.get(), frag.size);
                compare_list(in, in_len, frag, frag_before, list_len, [&](void*& out, int32_t& len) {
                    auto o = std::make_unique<std::pair<UserDataOutTable, Outputs>>();
                    o->first = UserDataOutTable{};
                    o->second.fill(o->first, c.lens, setup);
                    out = &o->first;
                    len = sizeof(UserDataOutTable);
                    return o;
                }, &heard);
                heard_all = true;
                std::memcpy(frag.get(), frag_now.data(), frag.size);
            }
        } else {
            // The plain entry is type selection of an H.264 frame with the whole request.
            const int32_t eff_type = eff.iType;
            touts = std::make_unique<TypeOutputs>(eff_type, out_len, c.lens, setup);
            Buffer& out = touts->out;
            void* out_arg = null_output ? nullptr : out.get();
            rc = plain ? SA_GetUserDataInfo(type, frame_arg, frame_len, out_arg, out_len)
                       : SA_GetUserDataInfoEx(null_request ? nullptr : &in, in_len, out_arg, out_len);
            if (!plain && !null_request) {
                Bytes frag_now = bytes_of(frag.get(), frag.size);
                // Snapshots first: the list's queries write the same target-attribute buffer.
                Bytes out_now = bytes_of(out.get(), out.size);
                Bytes attr_now = touts->attr ? bytes_of(touts->attr->get(), touts->attr->size) : Bytes{};
                compare_list(in, in_len, frag, frag_before, list_len, [&](void*& out_p, int32_t& len) {
                    auto o = std::make_unique<Buffer>(out.size);
                    if (out.size) std::memcpy(o->get(), touts->out_image.data(), out.size);
                    out_p = null_output ? nullptr : o->get();
                    len = out_len;
                    return o;
                }, &heard);
                heard_all = true;
                std::memcpy(frag.get(), frag_now.data(), frag.size);
                if (out.size) std::memcpy(out.get(), out_now.data(), out.size);
                if (touts->attr && !attr_now.empty()) std::memcpy(touts->attr->get(), attr_now.data(), attr_now.size());
            }
            if (!null_output) {
                want.record = &touts->out_image;
                want.record_len = out_len;
                if (touts->attr_given) want.slots[ref::kAttrOld] = {touts->attr_len, &touts->attr_image};
            }
        }

        if (rc > 0 || (rc < 0 && rc != -100 && rc != -101 && rc != -102 && rc != -104 &&
                       rc != SA_USERDATA_UNUSABLE && rc != SA_USERDATA_FRAGMENT_STORED))
            __builtin_trap();
        // The plain entry refuses a null buffer before anything else and has no fragment
        // buffer to store into; the full one refuses a null frame after its length.
        if (plain && (null_frame || null_output) && rc != -101) __builtin_trap();
        if (plain && rc == SA_USERDATA_FRAGMENT_STORED) __builtin_trap();
        if (!plain && null_request && rc != -101) __builtin_trap();
        if (!plain && !null_request && null_frame && rc != (frame_len <= 0 ? -104 : -102))
            __builtin_trap();
        // A stored fragment came from this frame: the buffer names it as the latest.
        if (rc == SA_USERDATA_FRAGMENT_STORED &&
            load32(static_cast<const uint8_t*>(frag.get()) + offsetof(UserDataFragBuf, iLastFrameNo)) !=
                fed.frame_no)
            __builtin_trap();
        // Past the header checks, an iType out of range is refused and nothing else is.
        const bool bad_type = eff.iType != GET_USERDATA_INFO_ALL && (eff.iType < 0 || eff.iType > 31);
        const bool refused_at_once = null_request || (plain && (null_frame || null_output));
        if (!refused_at_once && rc != -102 && rc != -104 && (rc == -100) != bad_type) __builtin_trap();
        // The parser's -101 is a mask selection without an output.
        if (rc == -101 && !refused_at_once && !(by_mask && null_output)) __builtin_trap();

        // The reference decoding: a query refused before the parser changes nothing.
        ref::Result r;
        Bytes frag_want = frag_before;
        const uint8_t* payload = exact.get() + SA_FRAME_HEADER_LEN;
        if (rc == -100 || rc == -101 || rc == -102 || rc == -104) {
            r.rc = rc;
        } else {
            uint32_t header_len;
            std::memcpy(&header_len, exact.get() + offsetof(FrameHeader, uiFrameLen), 4);
            const int64_t eff_len = std::min<int64_t>(frame_len, header_len);
            ref::Query q{eff.iType, eff.iEncode, eff.iTypeMask, payload, eff_len - SA_FRAME_HEADER_LEN,
                         fed.frame_no, eff.pFragBuf ? &frag_want : nullptr, eff.iFragBufLen};
            r = by_mask ? ref::mask_selection(q, want) : ref::type_selection(q, want);
        }
        if (!r.known) continue;
        if (std::getenv("UD_DEBUG"))
            std::fprintf(stderr, "frame %d: rc %d, reference %d, mask %d\n", fed.frame_no, rc, r.rc, by_mask);
        if (r.rc != rc) fail("result");
        if (heard_all) {
            std::vector<ref::Report> got;
            for (const Heard& h : heard) got.push_back({h.type, h.data});
            if (got != r.reports) {
                dump_reports("heard", got);
                dump_reports("reference", r.reports);
                fail("reports");
            }
        }
        // The fragment buffer as the reference left it, byte for byte.
        if (std::memcmp(frag.get(), frag_want.data(), frag.size) != 0) {
            for (std::size_t i = 0; i < frag.size; ++i)
                if (static_cast<const uint8_t*>(frag.get())[i] != frag_want[i]) {
                    if (std::getenv("UD_DEBUG"))
                        std::fprintf(stderr, "fragment buffer differs from byte %zu\n", i);
                    break;
                }
            fail("fragment buffer");
        }
        if (by_mask && !null_output) {
            for (int k = 0; k < ref::kSlotCount; ++k) {
                const Buffer* buf = outs.by_slot[k];
                if (buf && buf->size && std::memcmp(buf->bytes.get(), slot_images[k].data(), buf->size) != 0) {
                    if (std::getenv("UD_DEBUG")) std::fprintf(stderr, "slot %d\n", k);
                    dump("library", buf->bytes.get(), buf->size);
                    dump("reference", slot_images[k].data(), buf->size);
                    fail("slot");
                }
            }
            // The table: the copied lengths, and the bytes after the new container.
            UserDataOutTable t = table_before;
            auto* slots = reinterpret_cast<UserDataOutSlot*>(&t);
            for (int k = 0; k < ref::kSlotCount; ++k) slots[k].iLen = want.slots[k].len;
            if (want.remain_at >= 0) {
                t.pucRemain = payload + want.remain_at;
                t.iRemainLen = want.remain_len;
            }
            if (std::memcmp(&t, &table, sizeof t) != 0) {
                dump("library", reinterpret_cast<const uint8_t*>(&table), sizeof table);
                dump("reference", reinterpret_cast<const uint8_t*>(&t), sizeof t);
                if (std::getenv("UD_DEBUG"))
                    std::fprintf(stderr, "remain: library %td+%d, reference %td+%d\n",
                                 table.pucRemain ? table.pucRemain - payload : -1, table.iRemainLen,
                                 t.pucRemain ? t.pucRemain - payload : -1, t.iRemainLen);
                fail("table");
            }
        }
        if (touts && !null_output) {
            Bytes& img = touts->out_image;
            if (touts->attr_given) {
                // The table's slot length is the bytes copied.
                std::memcpy(img.data() + offsetof(UserDataOutTable, tVcaTargetAttrOld),
                            &want.slots[ref::kAttrOld].len, 4);
                if (touts->attr_image.size() &&
                    std::memcmp(touts->attr->get(), touts->attr_image.data(), touts->attr_image.size()) != 0)
                    fail("target attributes");
            }
            if (touts->out.size && std::memcmp(touts->out.get(), img.data(), img.size()) != 0) {
                for (std::size_t i = 0; i < img.size(); ++i)
                    if (touts->out.bytes[i] != img[i]) {
                        const std::size_t from = i & ~std::size_t{31};
                        if (std::getenv("UD_DEBUG")) std::fprintf(stderr, "output differs from byte %zu\n", i);
                        dump("library", touts->out.bytes.get() + from, std::min<std::size_t>(96, img.size() - from));
                        dump("reference", img.data() + from, std::min<std::size_t>(96, img.size() - from));
                        break;
                    }
                fail("output");
            }
        }
    }
    return 0;
}

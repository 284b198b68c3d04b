// Arbitrary bytes as frames for SA_GetUserDataInfoEx: valid or random headers, every
// iEncode, both selection modes, every iType, one fragment buffer kept across inputs, and
// outputs sized exactly so that a write past any of them is caught. The emulation-prevention
// scanners are compared with the plain loop on the same bytes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/stream.h"
#include "nebrix/userdata.h"
#include "userdata/emulation_prevention.h"
#include "userdata_fuzz_input.h"

namespace {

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
    for (EpScan s : {EpScan::Word, EpScan::Sse2, EpScan::Avx2}) {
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

struct Outputs {
    Buffer osd{sizeof(UserDataOsdEx)}, abs_time{sizeof(UserDataAbsTime)}, lpr{sizeof(UserDataLprInfo)};
    Buffer demo{USERDATA_DEMOGRAPHICS_LEN}, vital{USERDATA_VITAL_SIGNS_LEN}, ldc{USERDATA_LDC_LEN};
    Buffer zf{USERDATA_ZF_MARK_LEN}, user{sizeof(UserDataUserDefine)};
    Buffer ts_old{4}, ts_new{3}, attr_old{256}, attr_new{100}, wm_video{1024}, wm_user{17};
    std::unique_ptr<Buffer> region;

    void fill(UserDataOutTable& t, uint8_t lens) {
        int32_t region_len = lens & 1 ? static_cast<int32_t>(sizeof(UserDataRegionList))
                                      : (lens >> 1) * 24;  // 0 to 3048: raw copies of any size
        region = std::make_unique<Buffer>(std::max<std::size_t>(
            offsetof(UserDataRegionList, iRawLen), static_cast<std::size_t>(region_len)));
        if (region_len >= static_cast<int32_t>(sizeof(UserDataRegionList)))
            region = std::make_unique<Buffer>(sizeof(UserDataRegionList));
        t.tOsdEx = {0, 0, osd.get()};
        t.tRegionList = {region_len, 0, region->get()};
        t.tAbsTime = {0, 0, abs_time.get()};
        t.tLpr = {0, 0, lpr.get()};
        t.tDemographics = {0, 0, demo.get()};
        t.tVitalSigns = {0, 0, vital.get()};
        t.tLdc = {0, 0, ldc.get()};
        t.tZFMark = {0, 0, zf.get()};
        t.tVcaTimestampOld = {lens & 2 ? 4 : -1, 0, ts_old.get()};
        t.tUserDefine = {0, 0, user.get()};
        t.tVcaTargetAttrOld = {256, 0, attr_old.get()};
        t.tVcaTimestampNew = {3, 0, ts_new.get()};
        t.tVcaTargetAttrNew = {lens & 4 ? 100 : 0, 0, attr_new.get()};
        t.tWaterMarkVideo = {1024, 0, wm_video.get()};
        t.tWaterMarkUser = {17, 0, wm_user.get()};
        // The LPR entry limit comes from the caller's record.
        int32_t limit = (lens & 0x18) == 0 ? 0 : (lens & 0x18) == 8 ? 120 : 1000;
        std::memcpy(lpr.get(), "\0\0\0\0", 4);
        std::memcpy(static_cast<uint8_t*>(lpr.get()) + 4, &limit, 4);
    }
};

void fix_header(Bytes& frame, int32_t frame_no, bool keep_no) {
    if (frame.size() < SA_FRAME_HEADER_LEN) frame.resize(SA_FRAME_HEADER_LEN, 0);
    uint32_t len = static_cast<uint32_t>(frame.size());
    uint32_t payload = len - SA_FRAME_HEADER_LEN;
    std::memcpy(frame.data() + offsetof(FrameHeader, uiFrameLen), &len, 4);
    std::memcpy(frame.data() + offsetof(FrameHeader, uiPayloadLen), &payload, 4);
    std::memset(frame.data() + offsetof(FrameHeader, usExtCount), 0, 4);
    if (!keep_no) std::memcpy(frame.data() + offsetof(FrameHeader, iFrameNo), &frame_no, 4);
}

}  // namespace

// Reports are still built for every failure, but not printed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* frag = new UserDataFragBuf{};  // kept across inputs, like a stream's
    if (size < sizeof(Control)) return 0;
    Control c;
    std::memcpy(&c, data, sizeof c);
    data += sizeof c;
    size -= sizeof c;
    compare_scanners(data, size, c.lens);

    // The frames: one whole, or length-prefixed payloads with consecutive numbers.
    std::vector<Bytes> frames;
    int chunks = ((c.flags >> nbx::fuzz::kChunkShift) & 3) + 1;
    if (chunks == 1) {
        frames.emplace_back(data, data + size);
        if (c.flags & nbx::fuzz::kFixHeader) fix_header(frames.back(), 0, true);
    } else {
        std::size_t at = 0;
        for (int i = 0; i < chunks && at + 2 <= size; ++i) {
            std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
            at += 2;
            n = std::min(n, size - at);
            Bytes f(SA_FRAME_HEADER_LEN, 0);
            f.insert(f.end(), data + at, data + at + n);
            at += n;
            fix_header(f, 500 + i, false);
            frames.push_back(std::move(f));
        }
    }

    int32_t mask_raw;
    std::memcpy(&mask_raw, c.mask, 4);
    int32_t mask = c.flags & nbx::fuzz::kMaskMode ? ((mask_raw & 0x7FFFFFFF) | 1)
                                                  : -(mask_raw & 0x7FFFFFFF);
    const int32_t type = type_of(c.type);
    const int32_t out_len = (c.lens & 0x80) ? static_cast<int32_t>(c.lens & 0x7F) * 41 : 5240;

    for (Bytes& frame : frames) {
        // An exact copy, so reading one byte past the frame is caught.
        auto exact = std::make_unique<uint8_t[]>(frame.size() ? frame.size() : 1);
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());

        UserDataInParam in{};
        in.iSize = sizeof in;
        in.iType = type;
        in.pFrmHeader = exact.get();
        in.iFrameLen = static_cast<int32_t>(frame.size());
        in.iEncode = encode_of(c.encode);
        in.iCallbackId = 1;
        in.pfnCallback = c.flags & nbx::fuzz::kCallback ? &touch : nullptr;
        in.iFragBufLen = (c.lens & 0x40) ? sizeof(UserDataFragBuf) : (c.lens & 0x3F) * 100;
        in.pFragBuf = c.flags & nbx::fuzz::kNoFragBuf ? nullptr : frag;
        in.iTypeMask = mask;
        int32_t in_len = c.flags & nbx::fuzz::kShortParam ? 24 + (c.lens & 7) * 8 : 72;

        int32_t rc;
        if (mask > 0 && in_len > 64) {
            UserDataOutTable table{};
            Outputs outs;
            outs.fill(table, c.lens);
            rc = SA_GetUserDataInfoEx(&in, in_len, c.flags & nbx::fuzz::kNullOutput ? nullptr : &table,
                                      sizeof table);
            if (table.iRemainLen < 0) __builtin_trap();
            if (table.pucRemain && (table.pucRemain < exact.get() ||
                                    table.pucRemain + table.iRemainLen > exact.get() + frame.size()))
                __builtin_trap();
        } else {
            int32_t eff_type = in_len > 4 ? type : 0;
            Buffer out(type_output_size(eff_type, out_len));
            std::memset(out.get(), 0, out.size);
            int32_t limit = c.lens & 0x10 ? 120 : 7;
            if (eff_type == GET_USERDATA_INFO_ALL)
                std::memcpy(static_cast<uint8_t*>(out.get()) + offsetof(UserDataAllInfo, tLpr) + 4, &limit, 4);
            if (eff_type == USERDATA_KIND_LPR) std::memcpy(static_cast<uint8_t*>(out.get()) + 4, &limit, 4);
            rc = SA_GetUserDataInfoEx(&in, in_len, c.flags & nbx::fuzz::kNullOutput ? nullptr : out.get(),
                                      out_len);
        }
        if (rc > 0 || (rc < 0 && rc != -100 && rc != -101 && rc != -102 && rc != -104 &&
                       rc != SA_USERDATA_UNUSABLE && rc != SA_USERDATA_FRAGMENT_STORED))
            __builtin_trap();
    }
    return 0;
}

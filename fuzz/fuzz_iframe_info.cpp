// SA_GetIFrameInfo on arbitrary indexes, checked against a plain walk of the same index.
//
// Input: byte 0 picks the sign type (a table of useful values, or the int32 in bytes 1-4
// when its top bit is set); bytes 5-8 the wanted match, bytes 9-12 the output length; the
// rest is the index, copied into a buffer of exactly its size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/stream.h"

namespace {

int32_t i32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

struct Expected {
    int rc;
    TIFrameInfo info;
    int32_t out_len;
};

// The walk spelled out with wide arithmetic and an 80-byte item copy.
Expected reference(int32_t sign_type, const std::vector<uint8_t>& in, TIFrameInfo info,
                   int32_t out_len) {
    const int64_t size = static_cast<int64_t>(in.size());
    if (size <= 44) return {-104, info, out_len};
    const int64_t count = i32(&in[32]), item = i32(&in[36]);
    if (count < 0 || item < 0 || 44 + count * item > size) return {-104, info, out_len};
    bool count_mode = sign_type >= 100;
    int64_t type = count_mode ? sign_type - 100 : sign_type;
    if (!count_mode && info.iIndex == -1) count_mode = true;
    if (type < 0 || type > 5) return {-100, info, out_len};
    int64_t prev = 0, breaks = 0, matches = 0;
    for (int64_t i = 0; i < count; ++i) {
        uint8_t copy[80] = {};
        if (item > 0) std::memcpy(copy, &in[44 + i * item], item < 80 ? item : 80);
        int32_t order = i32(copy + 4), mask = i32(copy + 8);
        if (prev >= order) ++breaks;
        prev = order;
        if (type != 0 && (mask & (1 << (type - 1))) == 0) continue;
        ++matches;
        if (!count_mode && matches == info.iIndex) {
            int32_t len = out_len;
            if (len > 24) out_len = len = 24;
            if (len > 12) {
                std::memcpy(&info.stItem, copy, static_cast<std::size_t>(len - 12));
                info.iBreakCount = static_cast<int32_t>(breaks);
            }
            break;
        }
    }
    if (count_mode) info.iCount = static_cast<int32_t>(matches);
    return {0, info, out_len};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (sdk_log_set_level(0, 0, 0), true);
    (void)quiet;
    if (size < 13) return 0;
    static const int32_t kTypes[] = {0,   1,   2,   3,   4,   5,  100, 101,
                                     102, 103, 104, 105, -1,  6,  106, 99};
    const int32_t sign_type = (data[0] & 0x80) ? i32(data + 1) : kTypes[data[0] % 16];
    TIFrameInfo info;
    std::memset(&info, 0x5A, sizeof info);
    info.iIndex = i32(data + 5);
    int32_t out_len = i32(data + 9);
    std::vector<uint8_t> index(data + 13, data + size);

    // The plain walk is only affordable when the head's count is bounded by the bytes.
    const bool checkable = index.size() <= 44 || i32(&index[36]) != 0 ||
                           static_cast<uint32_t>(i32(&index[32])) < 100000;
    Expected want{};
    if (checkable) want = reference(sign_type, index, info, out_len);

    // An exactly sized copy, so that a read past the index is a sanitizer finding.
    auto* exact = static_cast<uint8_t*>(std::malloc(index.size() ? index.size() : 1));
    if (!index.empty()) std::memcpy(exact, index.data(), index.size());
    int rc =
        SA_GetIFrameInfo(sign_type, exact, static_cast<int32_t>(index.size()), &info, &out_len);
    std::free(exact);

    if (rc != 0 && rc != -100 && rc != -104) std::abort();
    if (checkable && (rc != want.rc || std::memcmp(&info, &want.info, sizeof info) != 0 ||
                      out_len != want.out_len))
        std::abort();
    return 0;
}

/*
 * Answers two queries on an item table that follows a 44-byte head: how many items match a sign
 * type, or what the n-th match contains. The output record is also an input, since its iIndex
 * names the wanted match, and -1 there asks for the count, as does a sign type from 100 up. The
 * table must fit the input buffer before an item is read. Each item visited by the walk is copied
 * into a zero-filled ItemCopy, so short items can be read like full ones.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/report.h"
#include "nebrix/stream.h"
#include "stream/frame_header.h"

static_assert(sizeof(TIFrameIndexHead) == 44);
static_assert(offsetof(TIFrameIndexHead, iItemCount) == 32);
static_assert(offsetof(TIFrameIndexHead, iItemSize) == 36);
static_assert(sizeof(TIFrameIndexItem) == 12);
static_assert(offsetof(TIFrameIndexItem, iItemData) == 0);
static_assert(offsetof(TIFrameIndexItem, iOrderValue) == 4);
static_assert(offsetof(TIFrameIndexItem, iSignMask) == 8);
static_assert(sizeof(TIFrameInfo) == 24);
static_assert(offsetof(TIFrameInfo, iCount) == 0);
static_assert(offsetof(TIFrameInfo, iIndex) == 4);
static_assert(offsetof(TIFrameInfo, iBreakCount) == 8);
static_assert(offsetof(TIFrameInfo, stItem) == 12);

namespace nbx::stream {
namespace {

constexpr int32_t kHeadLen = sizeof(TIFrameIndexHead);
constexpr int32_t kItemUsed = sizeof(TIFrameIndexItem);
constexpr int32_t kInfoLen = sizeof(TIFrameInfo);
constexpr int32_t kItemCopyOffset = offsetof(TIFrameInfo, stItem);

inline int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(load_u32(p)); }

// The first bytes of one item, zero-filled where the item is shorter than the fields read.
struct ItemCopy {
    // With 8-byte items the last four bytes stay zero, so sign_mask() is 0 and only sign type 0
    // matches.
    uint8_t bytes[kItemUsed] = {};
    int32_t order_value() const {
        return load_i32(bytes + offsetof(TIFrameIndexItem, iOrderValue));
    }
    int32_t sign_mask() const { return load_i32(bytes + offsetof(TIFrameIndexItem, iSignMask)); }
};

}  // namespace
}  // namespace nbx::stream

using namespace nbx::stream;

// A fetch whose index has no match, 0 included, still returns 0 and leaves the output record and
// length unchanged.
extern "C" NBX_API int32_t SA_GetIFrameInfo(int32_t iSignType, const void* _pvInBuf,
                                            int32_t InBufSize, void* _pvOutBuf,
                                            int32_t* _piOutLen) {
    if (!_pvInBuf || !_piOutLen || !_pvOutBuf) {
        NBX_REPORT("[Inner_GetSignEmphasisMark] NULL == _pvInBuf|| NULL == _piOutLen || "
                   "NULL == _pvOutBuf.");
        return -101;
    }
    // A buffer holding just the head is refused too, even if its item count is 0.
    if (InBufSize <= kHeadLen) {
        NBX_REPORT("[SA_GetIFrameInfo] InBufSize(%d) less than TIFrameIndexHead(%d).", InBufSize,
                   kHeadLen);
        return -104;
    }
    const auto* in = static_cast<const uint8_t*>(_pvInBuf);
    const int32_t item_count = load_i32(in + offsetof(TIFrameIndexHead, iItemCount));
    const int32_t item_size = load_i32(in + offsetof(TIFrameIndexHead, iItemSize));
    // A negative count or size would place items before the head or wrap the length sum.
    if (item_count < 0 || item_size < 0) {
        NBX_REPORT("[SA_GetIFrameInfo] invalid item count(%d) or item size(%d).", item_count,
                   item_size);
        return -104;
    }
    // The product is taken in 64 bits because two int32_t factors can overflow 32. Ten items of 12
    // bytes need 120 bytes behind the head, so InBufSize must be at least 164.
    if (InBufSize - kHeadLen < int64_t{item_count} * item_size) {
        NBX_REPORT("[SA_GetIFrameInfo] InBufSize(%d) less than TIFrameIndexHead(%d).", InBufSize,
                   kHeadLen);
        return -104;
    }

    auto* out = static_cast<uint8_t*>(_pvOutBuf);
    bool count_mode = iSignType >= 100;
    // 103 counts the items of sign type 3, while 106 becomes 6 and is refused below.
    const int32_t sign_type = count_mode ? iSignType - 100 : iSignType;
    const int32_t wanted = count_mode ? 0 : load_i32(out + offsetof(TIFrameInfo, iIndex));
    if (wanted == -1) count_mode = true;
    if (sign_type < 0 || sign_type > 5) {
        NBX_REPORT("[SA_GetIFrameInfo] invalid sign type(%d) .", iSignType);
        return -100;
    }
    // Type 0 gives an empty mask, which means no filter; type 3 gives 1 << 2 = 4.
    const int32_t sign_bit = sign_type == 0 ? 0 : int32_t{1} << (sign_type - 1);

    // The fetched item goes out cut to the caller's length, which is itself cut to one record.
    auto deliver = [&](const ItemCopy& item, int32_t breaks) {
        int32_t out_len = *_piOutLen;
        // A length of 40 is reported back as 24. With 20, only the first 8 item bytes go out, and
        // with 12 or less neither item nor break count is written.
        if (out_len > kInfoLen) {
            out_len = kInfoLen;
            *_piOutLen = kInfoLen;
        }
        if (out_len > kItemCopyOffset) {
            std::memcpy(out + kItemCopyOffset, item.bytes,
                        static_cast<std::size_t>(out_len - kItemCopyOffset));
            std::memcpy(out + offsetof(TIFrameInfo, iBreakCount), &breaks, sizeof breaks);
        }
    };

    int32_t matches = 0;
    if (item_size == 0) {
        // Every item is the same all-zero item: order 0, a break at each one, no sign bits.
        // Answered without the walk, which nothing in the buffer would bound.
        matches = sign_bit == 0 ? item_count : 0;
        // The walk would find 0 >= 0 at each item, so match n has n breaks and wanted serves as
        // both.
        if (!count_mode && wanted >= 1 && wanted <= matches) deliver(ItemCopy{}, wanted);
    } else {
        const std::size_t copy_len =
            std::min<std::size_t>(static_cast<std::size_t>(item_size), kItemUsed);
        const uint8_t* items = in + kHeadLen;
        int32_t previous_order = 0;
        int32_t breaks = 0;
        for (int32_t i = 0; i < item_count; ++i) {
            ItemCopy item;
            std::memcpy(item.bytes, items + std::size_t(i) * std::size_t(item_size), copy_len);
            // Counts the places where the order fails to rise: 5, 8, 3, 4 has one break, at 3. It
            // comes before the sign filter, so skipped items count as well, and a first item of 0
            // or less is itself a break.
            if (previous_order >= item.order_value()) ++breaks;
            previous_order = item.order_value();
            if (sign_bit != 0 && (item.sign_mask() & sign_bit) == 0) continue;
            ++matches;
            if (!count_mode && matches == wanted) {
                deliver(item, breaks);
                break;
            }
        }
    }
    if (count_mode) std::memcpy(out + offsetof(TIFrameInfo, iCount), &matches, sizeof matches);
    return 0;
}

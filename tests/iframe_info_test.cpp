/*
 * Checks SA_GetIFrameInfo against small frame indexes built in memory. A test lays out items
 * behind a 44-byte head, passes them with a pattern-filled output record through one query helper,
 * then compares fields or the whole record, so a stray write fails as surely as a wrong value.
 * Sign type 0 takes every item and 1 to 5 select by mask bit; adding 100, or asking for index -1,
 * returns a count, while an index from 1 up fetches that match. Refused calls go to the function
 * directly, because they need null pointers and false sizes, and their log reports are checked
 * too.
 */
#include <cstring>
#include <string>
#include <vector>

#include "nebrix/stream.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Three packed 32-bit values in the order the index stores them, so an item can be copied as 12
// raw bytes.
struct Item {
    int32_t data;
    int32_t order;
    int32_t mask;
};

// A head and items of item_size bytes each; bytes past the first 12 of an item are 0xEE,
// items shorter than 12 bytes are cut. The vector is exactly the index, so the sanitizers
// catch any read past it.
Bytes make_index(const std::vector<Item>& items, int item_size = 12) {
    // The 0xA5 fill stays in the head bytes that are not set below; only the count at offset 32
    // and the item size at 36 get real values.
    Bytes b(44, 0xA5);
    auto put = [&](std::size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); };
    b.resize(44 + items.size() * static_cast<std::size_t>(item_size), 0xEE);
    put(32, static_cast<int32_t>(items.size()));
    put(36, item_size);
    for (std::size_t i = 0; i < items.size(); ++i) {
        uint8_t raw[12];
        std::memcpy(raw, &items[i], 12);
        // The stride is item_size but at most 12 bytes are copied: size 100 leaves 88 filler
        // bytes, size 5 keeps the data and one byte of the order.
        std::memcpy(&b[44 + i * item_size], raw, std::min(12, item_size));
    }
    return b;
}

// Changes the head without resizing the buffer, so a test can make the head disagree with the
// bytes behind it.
void set_head(Bytes& b, int32_t count, int32_t size) {
    std::memcpy(&b[32], &count, 4);
    std::memcpy(&b[36], &size, 4);
}

// The output record starts filled with a pattern so that every untouched field shows.
TIFrameInfo sentinel_info(int32_t index) {
    TIFrameInfo info;
    std::memset(&info, 0x77, sizeof info);
    info.iIndex = index;
    return info;
}

// Compares raw bytes, which works because both records start from the same memset pattern.
bool same(const TIFrameInfo& a, const TIFrameInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Query {
    int32_t sign_type;
    int32_t index = 0;
    int32_t out_len = 24;
};

struct Result {
    int rc;
    TIFrameInfo info;
    int32_t out_len;
};

Result query(const Bytes& idx, Query q) {
    // The index is an input inside the output record, and out_len goes in as the room available
    // and comes back as the length reported.
    Result r{0, sentinel_info(q.index), q.out_len};
    r.rc = SA_GetIFrameInfo(q.sign_type, idx.data(), static_cast<int32_t>(idx.size()), &r.info,
                            &r.out_len);
    return r;
}

// Masks: bit k-1 marks sign type k.
const std::vector<Item> kTen = {
    {100, 1, 0x01}, {101, 2, 0x04}, {102, 3, 0x05}, {103, 4, 0x00}, {104, 5, 0x1F},
    {105, 6, 0x04}, {106, 7, 0x10}, {107, 8, 0x02}, {108, 9, 0x04}, {109, 10, 0x08},
};

TEST(IFrameInfo, CountsItemsPerSignType) {
    const Bytes idx = make_index(kTen);
    // Type 3 tests bit 0x04, which items 101, 102, 104, 105 and 108 carry, hence 5; type 0 ignores
    // the masks and counts 10.
    const int32_t want[] = {10, 3, 2, 5, 2, 2};
    for (int type = 0; type <= 5; ++type) {
        // Index 3 is passed on purpose: with 100 added to the type it must not turn the count into
        // a fetch.
        Result r = query(idx, {100 + type, 3, 24});
        ASSERT_EQ(r.rc, 0) << type;
        EXPECT_EQ(r.info.iCount, want[type]) << type;
        TIFrameInfo expect = sentinel_info(3);
        expect.iCount = want[type];
        EXPECT_TRUE(same(r.info, expect)) << "only iCount is written, type " << type;
        EXPECT_EQ(r.out_len, 24);
    }
}

TEST(IFrameInfo, FetchWithIndexMinusOneCounts) {
    const Bytes idx = make_index(kTen);
    Result r = query(idx, {3, -1, 24});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.info.iCount, 5);
    EXPECT_EQ(r.info.iBreakCount, 0x77777777);
}

TEST(IFrameInfo, FetchesTheNthMatchWithItsBreakCount) {
    // A break is an item whose order is not above that of the item before it. Orders 5, 7, 3, 9, 9
    // break at the 3 and at the second 9, so the fifth item reports 2.
    const Bytes idx = make_index({{10, 5, 1}, {11, 7, 0}, {12, 3, 1}, {13, 9, 1}, {14, 9, 1}});
    struct Case {
        int32_t type, index, data, breaks;
    } const cases[] = {
        {0, 1, 10, 0}, {0, 3, 12, 1}, {0, 4, 13, 1}, {0, 5, 14, 2},
        {1, 2, 12, 1}, {1, 4, 14, 2},  // item 11 lacks sign 1 but its order still counts
    };
    for (const auto& c : cases) {
        Result r = query(idx, {c.type, c.index, 24});
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.info.stItem.iItemData, c.data) << c.type << "/" << c.index;
        EXPECT_EQ(r.info.iBreakCount, c.breaks) << c.type << "/" << c.index;
        EXPECT_EQ(r.info.iCount, 0x77777777) << "fetch mode never writes iCount";
        EXPECT_EQ(r.info.iIndex, c.index);
    }
}

TEST(IFrameInfo, FirstItemIsABreakUnlessItsOrderIsPositive) {
    // The first item is compared with a previous order of 0, so 0 and -4 are breaks and 1 is not.
    for (int32_t first : {0, -4, 1}) {
        const Bytes idx = make_index({{1, first, 0}});
        Result r = query(idx, {0, 1, 24});
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.info.iBreakCount, first > 0 ? 0 : 1) << first;
    }
}

TEST(IFrameInfo, OutputLengthLimitsWhatIsWritten) {
    // The second item's order 2 follows 1, so its break count is 0, which differs from the 0x77
    // pattern and shows whether it was written.
    const Bytes idx = make_index({{10, 1, 1}, {0x44332211, 2, 0x3}});
    struct Case {
        int32_t out_len;
        int item_bytes;  // bytes of stItem written
        bool breaks;
        int32_t out_len_after;
    } const cases[] = {
        {40, 12, true, 24}, {25, 12, true, 24}, {24, 12, true, 24}, {20, 8, true, 20},
        {13, 1, true, 13},  {12, 0, false, 12}, {0, 0, false, 0},   {-3, 0, false, -3},
    };
    // Nothing is written until the length exceeds 12; beyond that the item is cut to the remaining
    // room, so 20 gives 8 item bytes. Lengths above 24 come back as 24, and a short length is
    // still a success.
    for (const auto& c : cases) {
        Result r = query(idx, {0, 2, c.out_len});
        ASSERT_EQ(r.rc, 0) << c.out_len;
        TIFrameInfo expect = sentinel_info(2);
        const Item second{0x44332211, 2, 0x3};
        std::memcpy(&expect.stItem, &second, static_cast<std::size_t>(c.item_bytes));
        if (c.breaks) expect.iBreakCount = 0;
        EXPECT_TRUE(same(r.info, expect)) << c.out_len;
        EXPECT_EQ(r.out_len, c.out_len_after) << c.out_len;
    }
}

TEST(IFrameInfo, NoWantedMatchWritesNothing) {
    const Bytes idx = make_index(kTen);
    // Index 11 is one past the ten items, and types 5 and 4 have only two matches each. The length
    // of 40 must stay 40, since it is trimmed to 24 only when a match is written.
    for (Query q : {Query{0, 11}, Query{0, 0}, Query{0, -2}, Query{5, 3}, Query{4, 3, 40}}) {
        Result r = query(idx, q);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(same(r.info, sentinel_info(q.index))) << q.sign_type << "/" << q.index;
        EXPECT_EQ(r.out_len, q.out_len);
    }
}

TEST(IFrameInfo, ItemSizeSetsTheStrideAndWhatAnItemHolds) {
    // Long items: only their first bytes are items' fields, the stride is the item size.
    const Bytes wide = make_index(kTen, 100);
    EXPECT_EQ(query(wide, {103}).info.iCount, 5);
    Result r = query(wide, {3, 5});
    // The fifth item with bit 0x04 is 108; a stride of 12 would land in the filler instead.
    EXPECT_EQ(r.info.stItem.iItemData, 108);

    // Items of 8 bytes have no sign mask: only sign type 0 finds them.
    const Bytes narrow = make_index(kTen, 8);
    EXPECT_EQ(query(narrow, {100}).info.iCount, 10);
    for (int type = 1; type <= 5; ++type) EXPECT_EQ(query(narrow, {100 + type}).info.iCount, 0);
    Result n = query(narrow, {0, 2});
    EXPECT_EQ(n.info.stItem.iItemData, 101);
    EXPECT_EQ(n.info.stItem.iOrderValue, 2);
    EXPECT_EQ(n.info.stItem.iSignMask, 0) << "bytes past the item are zero, not the next item";

    // Items of 5 bytes: the order value is cut to its first byte.
    const Bytes tiny = make_index({{1, 0x0102, 0}, {2, 0x0101, 0}}, 5);
    Result t = query(tiny, {0, 2});
    EXPECT_EQ(t.info.stItem.iOrderValue, 0x01);
    EXPECT_EQ(t.info.iBreakCount, 1) << "0x02 then 0x01";
}

TEST(IFrameInfo, ItemsOfZeroSizeAreAllAlike) {
    Bytes idx = make_index({}, 12);
    // An input of exactly 44 bytes is refused as too short, so four more are needed even though
    // the items take no space.
    idx.resize(48, 0);
    set_head(idx, 1000, 0);
    EXPECT_EQ(query(idx, {100}).info.iCount, 1000);
    EXPECT_EQ(query(idx, {101}).info.iCount, 0);
    Result r = query(idx, {0, 7});
    // Each item reads as order 0, never above the previous 0, so every one is a break and the
    // seventh reports 7.
    EXPECT_EQ(r.info.iBreakCount, 7);
    EXPECT_EQ(r.info.stItem.iItemData, 0);
    EXPECT_TRUE(same(query(idx, {0, 1001}).info, sentinel_info(1001)));

    // As many as the head can count, on a buffer of 48 bytes.
    set_head(idx, INT32_MAX, 0);
    EXPECT_EQ(query(idx, {100}).info.iCount, INT32_MAX);
    EXPECT_EQ(query(idx, {0, INT32_MAX}).info.iBreakCount, INT32_MAX);
}

struct RefusalCase {
    const char* name;
    int32_t sign_type;
    int32_t in_size;  // -1000: the index's own size
    int32_t count, size;
    int null_arg;  // 0 none, 1 in, 2 out, 3 out length
    int want;
    const char* report;
};

TEST(IFrameInfo, RefusalsLeaveTheOutputAlone) {
    // The bracketed name in this text differs from the function called, while the func field
    // checked at the end of the loop is SA_GetIFrameInfo.
    const char* kNull =
        "[Inner_GetSignEmphasisMark] NULL == _pvInBuf|| NULL == _piOutLen || NULL == _pvOutBuf.";
    // The real index is 44 + 2 * 12 = 68 bytes. Several rows would pass if the arithmetic were
    // careless: 0x10000 * 0x10000 is 0 in 32 bits, 0x7FFFFFFF squared leaves 1, and -2 * -12 gives
    // 24, exactly the bytes present. The size check therefore needs a wider product, and the signs
    // a check of their own.
    const RefusalCase cases[] = {
        {"null index", 0, -1000, 2, 12, 1, -101, kNull},
        {"null output", 100, -1000, 2, 12, 2, -101, kNull},
        {"null length", 0, -1000, 2, 12, 3, -101, kNull},
        {"just a head", 100, 44, 0, 12, 0, -104,
         "[SA_GetIFrameInfo] InBufSize(44) less than TIFrameIndexHead(44)."},
        {"no bytes", 100, 0, 0, 12, 0, -104, "InBufSize(0) less than TIFrameIndexHead(44)."},
        {"negative size", 100, -7, 0, 12, 0, -104, "InBufSize(-7) less than"},
        {"one byte short", 100, 44 + 24 - 1, 2, 12, 0, -104, "InBufSize(67) less than"},
        {"count beyond the bytes", 100, -1000, 3, 12, 0, -104, "InBufSize(68) less than"},
        {"wrapping product", 100, -1000, 0x10000, 0x10000, 0, -104, "InBufSize(68) less than"},
        {"huge product", 100, -1000, 0x7FFFFFFF, 0x7FFFFFFF, 0, -104, "InBufSize(68) less than"},
        {"negative count", 100, -1000, -1, 12, 0, -104,
         "[SA_GetIFrameInfo] invalid item count(-1) or item size(12)."},
        {"negative item size", 100, -1000, 2, -12, 0, -104, "item count(2) or item size(-12)"},
        {"both negative", 100, -1000, -2, -12, 0, -104, "item count(-2) or item size(-12)"},
        {"sign type 6", 6, -1000, 2, 12, 0, -100, "[SA_GetIFrameInfo] invalid sign type(6) ."},
        {"sign type 99", 99, -1000, 2, 12, 0, -100, "invalid sign type(99) ."},
        {"sign type 106", 106, -1000, 2, 12, 0, -100, "invalid sign type(106) ."},
        {"sign type -1", -1, -1000, 2, 12, 0, -100, "invalid sign type(-1) ."},
        {"sign type min", INT32_MIN, -1000, 2, 12, 0, -100, "invalid sign type(-2147483648) ."},
        {"sign type max", INT32_MAX, -1000, 2, 12, 0, -100, "invalid sign type(2147483647) ."},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of one report independent of earlier rows.
        nbx::test::LogCapture log;
        Bytes idx = make_index({{1, 1, 1}, {2, 2, 2}});
        set_head(idx, c.count, c.size);
        TIFrameInfo info = sentinel_info(1);
        // 40 is more than a full record, so a length trimmed to 24 before the refusal would show.
        int32_t out_len = 40;
        int32_t in_size = c.in_size == -1000 ? static_cast<int32_t>(idx.size()) : c.in_size;
        int rc = SA_GetIFrameInfo(c.sign_type, c.null_arg == 1 ? nullptr : idx.data(), in_size,
                                  c.null_arg == 2 ? nullptr : &info,
                                  c.null_arg == 3 ? nullptr : &out_len);
        EXPECT_EQ(rc, c.want) << c.name;
        EXPECT_TRUE(same(info, sentinel_info(1))) << c.name;
        EXPECT_EQ(out_len, 40) << c.name;
        auto reports = log.reports();
        // Must stop the test on failure, because reports[0] is read next.
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_NE(reports[0].find(c.report), std::string::npos) << c.name << ": " << reports[0];
        EXPECT_NE(reports[0].find("func:SA_GetIFrameInfo"), std::string::npos) << c.name;
    }
}

TEST(IFrameInfo, SuccessWritesNoReport) {
    nbx::test::LogCapture log;
    const Bytes idx = make_index(kTen);
    EXPECT_EQ(query(idx, {105}).rc, 0);
    EXPECT_EQ(query(idx, {2, 1}).rc, 0);
    // Index 99 has no match, which counts as success and must stay silent too.
    EXPECT_EQ(query(idx, {2, 99}).rc, 0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

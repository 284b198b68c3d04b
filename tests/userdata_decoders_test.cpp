// Each decoder: what it writes into the caller's record and what it reports, fed one record
// at a time through forged frames.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "support/test_support.h"
#include "support/userdata_support.h"
#include "userdata/decoders.h"

using namespace nbx::test;

namespace {

// Forges userdata frames around records with known bytes, runs them through Query and compares the
// caller's output byte for byte with what the record should give. The frame comes in an old or a
// new container, and the output is chosen by a type argument, by a mask with a table of slots, or
// as one combined record. A Recorder collects the reports made on the way, which can carry a
// different length from the copy, and a LogCapture collects the log lines. Outputs are zeroed or
// filled with a marker before a run, so that bytes the decoder left alone can be told from bytes
// it wrote.
Bytes frame_with(uint16_t tag, const Bytes& data) {
    Block b;
    b.record(tag, data);
    return old_frame(b);
}

// The container form matters to the result: the same tag may fill another slot or another list
// here, or, like the absolute time, have no decoder at all.
Bytes new_frame_with(uint16_t tag, const Bytes& data) {
    Block b;
    b.record(tag, data);
    return new_frame(b);
}

// Byte i is from + i modulo 256, so a copy taken from a wrong offset shows up as a mismatch unless
// it is off by a multiple of 256. With the default start, offset 255 holds 0.
Bytes counting(std::size_t n, uint8_t from = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Copies instead of casting, because p points into raw bytes and need not be aligned for an
// int32_t.
int32_t load_kind(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Used on whole structs, so padding counts too; callers clear the struct with memset first. An n
// of 0 gives true.
bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

TEST(AbsoluteTime, BrokenDownInUtcWhateverTheTimeZone) {
    // Kolkata is 5:30 ahead of UTC, so a conversion through local time would turn second 0 into
    // 05:30 and fail the first case. tzset makes the C library read the changed variable.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    // Months count from 1: 5097600 seconds are 59 days, the 31 of January and 28 of February,
    // which gives 1 March. 0xFFFFFFFF must be taken as unsigned to land in 2106, and the bytes 10
    // 0E are 0x0E10 = 3600 seconds, one hour.
    struct Case {
        Bytes record;
        UserDataAbsTime want;
    } cases[] = {
        {le32(0), {1970, 1, 1, 0, 0, 0, 0}},
        {le32(5097600), {1970, 3, 1, 0, 0, 0, 5097600}},
        {le32(951782400), {2000, 2, 29, 0, 0, 0, 951782400}},
        {le32(1656000003), {2022, 6, 23, 16, 0, 3, 1656000003}},
        {le32(0xFFFFFFFF), {2106, 2, 7, 6, 28, 15, 0xFFFFFFFF}},
        {{0x10, 0x0E}, {1970, 1, 1, 1, 0, 0, 3600}},  // two bytes: the low half
        {{0x10, 0x0E, 0, 0, 0x99, 0x99}, {1970, 1, 1, 1, 0, 0, 3600}},
    };
    for (const auto& c : cases) {
        UserDataAbsTime out{};
        Recorder rec;
        EXPECT_EQ(Query(frame_with(USERDATA_TAG_ABSOLUTE_TIME, c.record), 0).record(rec).run(out), 0);
        // Compares the raw struct, so every field has to match, uiSeconds included.
        EXPECT_EQ(std::memcmp(&out, &c.want, sizeof out), 0) << c.want.uiSeconds;
        // ASSERT leaves the test here if there was no report; the next check would otherwise
        // dereference a null pointer.
        ASSERT_NE(rec.first(USERDATA_KIND_ABSOLUTE_TIME), nullptr);
        // The reported length is lowered to the four bytes read.
        EXPECT_EQ(rec.first(USERDATA_KIND_ABSOLUTE_TIME)->len,
                  std::min<int32_t>(4, static_cast<int32_t>(c.record.size())));
    }
    // Without an output the whole record is reported.
    Recorder rec;
    Bytes f = frame_with(USERDATA_TAG_ABSOLUTE_TIME, Bytes(6, 1));
    EXPECT_EQ(Query(f, 0).record(rec).run(nullptr, 0), 0);
    EXPECT_EQ(rec.first(USERDATA_KIND_ABSOLUTE_TIME)->len, 6);
}

// A 100-byte record fills an output with its first 64 bytes, and the report is shortened with it.
// The cap belongs to the output: with a null one, the report keeps all 100 bytes.
TEST(UserDefined, CappedAt64) {
    Bytes data = counting(100);
    Bytes f = frame_with(USERDATA_TAG_USER_DEFINED, data);
    UserDataUserDefine out{};
    Recorder rec;
    EXPECT_EQ(Query(f, USERDATA_KIND_USER_DEFINED).record(rec).run(out), 0);
    // iSize is not the number of bytes copied; that is iDataLen.
    EXPECT_EQ(out.iSize, 72);
    EXPECT_EQ(out.iDataLen, 64);
    EXPECT_EQ(bytes_of(out.aucData, 64), Bytes(data.begin(), data.begin() + 64));
    EXPECT_EQ(rec.first(USERDATA_KIND_USER_DEFINED)->len, 64);
    Recorder bare;
    EXPECT_EQ(Query(f, USERDATA_KIND_USER_DEFINED).record(bare).run(nullptr, 0), 0);
    EXPECT_EQ(bare.first(USERDATA_KIND_USER_DEFINED)->len, 100);
}

struct CappedCase {
    const char* name;
    uint16_t tag;
    int32_t type;
    // The most bytes the decoder copies, and the length it reports for a longer record.
    int32_t cap;
    // Byte offset of the destination inside UserDataAllInfo; flag_at is the offset of its flag in
    // the same struct.
    std::size_t combined_at;
    std::size_t flag_at;
    // Byte offset of the kind's UserDataOutSlot inside UserDataOutTable, used when the mask
    // selects the output.
    std::size_t slot;
};

// Byte offsets let one loop reach the destination, flag and slot of every kind through a plain
// byte pointer. A new row needs a type small enough to serve as a bit number in the mask.
const CappedCase kCapped[] = {
    {"vital signs", USERDATA_TAG_VITAL_SIGNS, USERDATA_KIND_VITAL_SIGNS, 552,
     offsetof(UserDataAllInfo, aucVitalSigns), offsetof(UserDataAllInfo, ucVitalSignsFlag),
     offsetof(UserDataOutTable, tVitalSigns)},
    {"demographics", USERDATA_TAG_DEMOGRAPHICS, USERDATA_KIND_DEMOGRAPHICS, 536,
     offsetof(UserDataAllInfo, aucDemographics), offsetof(UserDataAllInfo, ucDemographicsFlag),
     offsetof(UserDataOutTable, tDemographics)},
    {"LDC", USERDATA_TAG_LDC, USERDATA_KIND_LDC, 136, offsetof(UserDataAllInfo, aucLdc),
     offsetof(UserDataAllInfo, ucLdcFlag), offsetof(UserDataOutTable, tLdc)},
    {"ZF mark", USERDATA_TAG_ZF_MARK, USERDATA_KIND_ZF_MARK, 12,
     offsetof(UserDataAllInfo, aucZFMark), offsetof(UserDataAllInfo, ucZFMarkFlag),
     offsetof(UserDataOutTable, tZFMark)},
    {"extended OSD", USERDATA_TAG_OSD_EX, USERDATA_KIND_OSD_EX, 544,
     offsetof(UserDataAllInfo, tOsdEx1), offsetof(UserDataAllInfo, ucOsdEx1Flag),
     offsetof(UserDataOutTable, tOsdEx)},
};

// Sends the same over-long record through type selection, the combined record and the slot table,
// and expects the same capped bytes from each.
TEST(CappedCopies, EachKindInEachMode) {
    for (const auto& c : kCapped) {
        // Kind 1 in the first field puts an OSD record at its first combined place.
        Bytes data = counting(static_cast<std::size_t>(c.cap) + 10);
        std::memcpy(data.data(), "\x01\x00\x00\x00", 4);
        Bytes f = frame_with(c.tag, data);
        // Taken after the first four bytes were overwritten, so the expectation includes them.
        Bytes want(data.begin(), data.begin() + c.cap);

        // 1024 exceeds the largest cap, 552, so a copy that runs past its cap lands in zeroed
        // bytes of this buffer and the all_zero check sees it.
        auto buf = std::make_unique<uint8_t[]>(1024);
        std::memset(buf.get(), 0, 1024);
        Recorder rec;
        // The output length passed is 0, yet the decoder copies up to its own cap. The length does
        // not limit these kinds, so the caller's buffer must hold the full cap.
        EXPECT_EQ(Query(f, c.type).record(rec).run(buf.get(), 0), 0) << c.name;
        EXPECT_EQ(bytes_of(buf.get(), static_cast<std::size_t>(c.cap)), want) << c.name;
        EXPECT_TRUE(all_zero(buf.get() + c.cap, 1024 - static_cast<std::size_t>(c.cap))) << c.name;
        EXPECT_EQ(rec.first(c.type)->len, c.cap) << c.name;

        auto all = std::make_unique<UserDataAllInfo>();
        std::memset(all.get(), 0, sizeof *all);
        EXPECT_EQ(Query(f).run(*all), 0) << c.name;
        auto* a = reinterpret_cast<uint8_t*>(all.get());
        EXPECT_EQ(bytes_of(a + c.combined_at, static_cast<std::size_t>(c.cap)), want) << c.name;
        EXPECT_EQ(a[c.flag_at], 1) << c.name;

        UserDataOutTable table{};
        auto slot_buf = std::make_unique<uint8_t[]>(1024);
        std::memset(slot_buf.get(), 0, 1024);
        auto* slot = reinterpret_cast<UserDataOutSlot*>(reinterpret_cast<uint8_t*>(&table) + c.slot);
        // Only the pointer is set. The slot's length stays 0 and, as with type selection, does not
        // hold back the copy.
        slot->pvBuf = slot_buf.get();
        // Type 0 together with a mask selects by bit, bit n standing for kind n.
        EXPECT_EQ(Query(f, 0).mask(1 << c.type).run(table), 0) << c.name;
        EXPECT_EQ(bytes_of(slot_buf.get(), static_cast<std::size_t>(c.cap)), want) << c.name;

        // A short record copies only its own bytes.
        Bytes small = counting(3, 0x70);
        std::memset(buf.get(), 0, 1024);
        EXPECT_EQ(Query(frame_with(c.tag, small), c.type).run(buf.get(), 0), 0) << c.name;
        EXPECT_EQ(bytes_of(buf.get(), 3), small) << c.name;
        // The byte right after the three copied ones stays 0, so a short record is neither padded
        // from its surroundings nor copied up to the cap.
        EXPECT_EQ(buf[3], 0) << c.name;
    }
}

TEST(ExtendedOsd, CombinedPlacementByKind) {
    struct Case {
        int32_t kind;
        // Offset 0 doubles as the mark for no place, which works only while none of the four
        // destinations sits at the very start of UserDataAllInfo.
        std::size_t at;  // 0: not stored
        std::size_t flag;
    } cases[] = {
        {1, offsetof(UserDataAllInfo, tOsdEx1), offsetof(UserDataAllInfo, ucOsdEx1Flag)},
        {2, offsetof(UserDataAllInfo, tOsdEx2), offsetof(UserDataAllInfo, ucOsdEx2Flag)},
        {4, offsetof(UserDataAllInfo, tOsdEx4), offsetof(UserDataAllInfo, ucOsdEx4Flag)},
        {7, offsetof(UserDataAllInfo, tOsdEx7), offsetof(UserDataAllInfo, ucOsdEx7Flag)},
        {3, 0, 0},
        {0, 0, 0},
    };
    for (auto c : cases) {
        // The record is laid out as the kind at byte 0, a text length at byte 28 and the text from
        // byte 32. With 40 bytes there are eight text bytes, three more than the length of 5
        // claims.
        Bytes data(40, 'x');
        std::memcpy(data.data(), le32(static_cast<uint32_t>(c.kind)).data(), 4);
        std::memcpy(data.data() + 28, le32(5).data(), 4);
        auto all = std::make_unique<UserDataAllInfo>();
        std::memset(all.get(), 0, sizeof *all);
        Recorder rec;
        EXPECT_EQ(Query(frame_with(USERDATA_TAG_OSD_EX, data)).record(rec).run(*all), 0);
        // The report does not depend on the placement: kinds 3 and 0 are reported once as well,
        // though nothing is stored for them.
        EXPECT_EQ(rec.count(USERDATA_KIND_OSD_EX), 1) << c.kind;
        auto* a = reinterpret_cast<uint8_t*>(all.get());
        if (!c.at) {
            // Checks the whole struct, so a kind without a place may not set any flag either.
            EXPECT_TRUE(all_zero(a, sizeof *all)) << c.kind;
            continue;
        }
        EXPECT_EQ(a[c.flag], 1) << c.kind;
        EXPECT_EQ(load_kind(a + c.at), c.kind);
        // Kind 7's text ends at its length: byte 32 + 5 of the record becomes 0.
        EXPECT_EQ(a[c.at + 32 + 4], 'x') << c.kind;
        // For the other kinds the byte past the text length keeps its 'x', so only kind 7 has its
        // text terminated.
        EXPECT_EQ(a[c.at + 32 + 5], c.kind == 7 ? 0 : 'x') << c.kind;
    }
}

TEST(Lpr, PlatesCopiedAndReportedOneByOne) {
    // Count 2 in a 244-byte record: plate length 122, lowered to the entry limit.
    Bytes data = counting(244);
    std::memcpy(data.data(), le32(2).data(), 4);
    Bytes f = frame_with(USERDATA_TAG_LPR, data);
    auto lpr = std::make_unique<UserDataLprInfo>();
    std::memset(lpr.get(), 0, sizeof *lpr);
    // The entry limit is an input the caller sets before the run. It lowers the plate length from
    // 244 / 2 = 122 to 120 and with it the step between plates, so the second plate starts at 4 +
    // 120 = 124.
    lpr->iEntryLimit = 120;
    Recorder rec;
    EXPECT_EQ(Query(f, USERDATA_KIND_LPR).record(rec).run(*lpr), 0);
    EXPECT_EQ(lpr->iNumOutputs, 2);
    EXPECT_EQ(bytes_of(lpr->aaucPlate[0], 120), Bytes(data.begin() + 4, data.begin() + 124));
    EXPECT_EQ(bytes_of(lpr->aaucPlate[1], 120), Bytes(data.begin() + 124, data.begin() + 244));
    ASSERT_EQ(rec.count(USERDATA_KIND_LPR), 2);
    EXPECT_EQ(rec.reports[0].data, Bytes(data.begin() + 4, data.begin() + 124));
    EXPECT_EQ(rec.reports[1].data, Bytes(data.begin() + 124, data.begin() + 244));

    // Without an output the plate length stays 122; the last plate stops at the record's end.
    Recorder bare;
    // With no limit to lower it, the step stays 122: the second plate starts at 4 + 122 = 126 and
    // has 244 - 126 = 118 bytes left before the end of the record.
    EXPECT_EQ(Query(f, USERDATA_KIND_LPR).record(bare).run(nullptr, 0), 0);
    ASSERT_EQ(bare.count(USERDATA_KIND_LPR), 2);
    EXPECT_EQ(bare.reports[0].len, 122);
    EXPECT_EQ(bare.reports[1].len, 118);
    EXPECT_EQ(bare.reports[1].data, Bytes(data.begin() + 126, data.end()));
}

// Covers what ends the decoding early and what the count field holds then. A limit of 0 or less
// leaves the count unwritten and logs nothing, a count of 0 or less is logged, and a count larger
// than the record length is stored but gives a plate length of 0, so no plate is reported.
TEST(Lpr, CountsAndLimits) {
    struct Case {
        const char* name;
        int32_t count;
        std::size_t len;
        int32_t limit;
        int reports;
        int32_t stored_count;  // what iNumOutputs holds afterwards
        bool logged;
    } cases[] = {
        {"twelve plates, ten stored", 12, 4 + 12 * 60, 60, 12, 12, false},
        {"entry limit 0", 2, 244, 0, 0, 0, false},
        {"entry limit negative", 2, 244, -1, 0, 0, false},
        {"count 0", 0, 100, 120, 0, 0, true},
        {"count negative", -3, 100, 120, 0, 0, true},
        {"count beyond the record", 0x7FFFFFFF, 100, 120, 0, 0x7FFFFFFF, false},
        {"two-byte record: the count from its own bytes", 0, 2, 120, 0, 0x0201, false},
    };
    for (const auto& c : cases) {
        Bytes data = counting(c.len);
        // The two-byte record has no room for a full count and keeps its bytes 01 02, which are
        // read as 0x0201.
        if (c.len >= 4) std::memcpy(data.data(), le32(static_cast<uint32_t>(c.count)).data(), 4);
        auto lpr = std::make_unique<UserDataLprInfo>();
        std::memset(lpr.get(), 0, sizeof *lpr);
        lpr->iEntryLimit = c.limit;
        Recorder rec;
        LogCapture log;
        // The call returns 0 in all these cases, so a caller can't learn from the result that no
        // plate was decoded.
        EXPECT_EQ(Query(frame_with(USERDATA_TAG_LPR, data), USERDATA_KIND_LPR).record(rec).run(*lpr), 0);
        EXPECT_EQ(rec.count(USERDATA_KIND_LPR), c.reports) << c.name;
        EXPECT_EQ(lpr->iNumOutputs, c.stored_count) << c.name;
        EXPECT_EQ(log.has("iNumOutputs <= 0"), c.logged) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.has("func:GetLPRInfo")) << c.name;
        }
    }
    // The twelve-plate record: the eleventh and twelfth are reported but not stored.
    Bytes data = counting(4 + 12 * 60);
    std::memcpy(data.data(), le32(12).data(), 4);
    auto lpr = std::make_unique<UserDataLprInfo>();
    std::memset(lpr.get(), 0, sizeof *lpr);
    lpr->iEntryLimit = 60;
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_LPR, data), USERDATA_KIND_LPR).run(*lpr), 0);
    // Index 9 is the last plate stored. It starts at 4 + 9 * 60 = 544 in the record, and its byte
    // 60 stays 0 because the copy ends at the limit.
    EXPECT_EQ(bytes_of(lpr->aaucPlate[9], 60), Bytes(data.begin() + 544, data.begin() + 604));
    EXPECT_EQ(lpr->aaucPlate[9][60], 0);
}

TEST(Lpr, CombinedRecordFlagIsSetAtOnce) {
    Bytes data = counting(244);
    std::memcpy(data.data(), le32(2).data(), 4);
    auto all = std::make_unique<UserDataAllInfo>();
    std::memset(all.get(), 0, sizeof *all);
    Recorder rec;
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_LPR, data)).record(rec).run(*all), 0);
    EXPECT_EQ(all->ucLprFlag, 1);  // even though the entry limit 0 stops everything else
    EXPECT_EQ(all->tLpr.iNumOutputs, 0);
    EXPECT_EQ(rec.count(USERDATA_KIND_LPR), 0);
    // In the combined record the limit sits inside tLpr and must be set before the run as well.
    // With 50, the second plate starts at 4 + 50 = 54.
    all->tLpr.iEntryLimit = 50;
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_LPR, data)).record(rec).run(*all), 0);
    EXPECT_EQ(all->tLpr.iNumOutputs, 2);
    EXPECT_EQ(bytes_of(all->tLpr.aaucPlate[1], 50), Bytes(data.begin() + 54, data.begin() + 104));
    // The same recorder served both runs; the total is 2 because the first run reported no plate.
    EXPECT_EQ(rec.count(USERDATA_KIND_LPR), 2);
}

// The count n and the number of entries are independent, so a record can claim more entries than
// it holds. Entry i starts with the byte i * 16, which repeats after sixteen entries.
Bytes region_record(uint16_t n, std::size_t entries) {
    Bytes r = le16(n);
    for (std::size_t i = 0; i < entries; ++i) {
        Bytes e = counting(16, static_cast<uint8_t>(i * 16));
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

// The list is filled whatever the output length, while the raw copy gets only the room beyond byte
// 2568. A length of 2578 therefore gives ten raw bytes, 2568 gives zero, and one byte less leaves
// iRawLen unwritten.
TEST(RegionList, FirstListAndRawCopy) {
    Bytes data = region_record(20, 20);  // 322 bytes
    Bytes f = frame_with(USERDATA_TAG_REGION_LIST, data);
    struct Case {
        int32_t out_len;
        int32_t raw_len;  // -1: not written
    } cases[] = {{2567, -1}, {2568, 0}, {2578, 10}, {sizeof(UserDataRegionList), 322}};
    for (auto c : cases) {
        auto out = std::make_unique<UserDataRegionList>();
        std::memset(out.get(), 0, sizeof *out);
        // Starts at -1 so that an unwritten length differs from a written 0.
        out->iRawLen = -1;
        Recorder rec;
        EXPECT_EQ(Query(f, USERDATA_KIND_REGION_LIST).record(rec).run(out.get(), c.out_len), 0);
        // The record claims and holds 20 entries, but the first list takes 16; entry 16 of the
        // output must stay zero.
        EXPECT_EQ(out->usCount1, 16);
        EXPECT_EQ(bytes_of(&out->atList1[15], 16), counting(16, 15 * 16));
        EXPECT_TRUE(all_zero(&out->atList1[16], 16));
        EXPECT_EQ(out->iRawLen, c.raw_len) << c.out_len;
        if (c.raw_len > 0) {
            EXPECT_EQ(bytes_of(out->aucRaw, static_cast<std::size_t>(c.raw_len)),
                      Bytes(data.begin(), data.begin() + c.raw_len));
        }
        // The byte after the raw copy must be untouched. max turns the -1 of the unwritten case
        // into index 0.
        EXPECT_EQ(out->aucRaw[std::max(c.raw_len, 0)], 0) << c.out_len;
        ASSERT_NE(rec.first(USERDATA_KIND_REGION_LIST), nullptr);
        EXPECT_EQ(rec.first(USERDATA_KIND_REGION_LIST)->data, data);
    }
}

TEST(RegionList, EntriesBeyondTheRecordReadAsZero) {
    Bytes data = region_record(3, 1);
    data.resize(data.size() + 5, 0x77);  // half of a second entry, none of the third
    auto out = std::make_unique<UserDataRegionList>();
    // Filled with 0xCC, not zeros, so that entries the decoder clears differ from entries it never
    // touches.
    std::memset(out.get(), 0xCC, sizeof *out);
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_REGION_LIST, data), USERDATA_KIND_REGION_LIST).run(out.get(), 0), 0);
    // The count is stored as claimed, not lowered to the entries present; the missing bytes are
    // made up with zeros.
    EXPECT_EQ(out->usCount1, 3);
    EXPECT_EQ(bytes_of(&out->atList1[1], 16), (Bytes{0x77, 0x77, 0x77, 0x77, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(all_zero(&out->atList1[2], 16));
    EXPECT_EQ(out->atList1[3].ausCoord[0], 0xCCCC);  // beyond the count: untouched
}

// Eight bytes of coordinates, then filler up to the unit of 18. The filler makes the copy into
// aucExtra visible.
Bytes scaled_entry(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
    Bytes e = nbx::framekit::concat({le16(x1), le16(y1), le16(x2), le16(y2)});
    e.resize(18, 0xEE);
    return e;
}

// The leading 16-bit value is the size of one entry, not a count as in region_record. The last
// coordinate carries the entry's index.
Bytes scaled_record(std::size_t entries) {
    Bytes r = le16(18);
    for (std::size_t i = 0; i < entries; ++i) {
        Bytes e = scaled_entry(10000, 10000, 5000, static_cast<uint16_t>(i));
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

TEST(ScaledRegionList, OldFormScalesOntoTheGridAndStopsAt32) {
    Block b;
    // Three records of 16 entries in one frame add up to 48. They are appended to the same list,
    // which is full after the second.
    for (int i = 0; i < 3; ++i) b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled_record(16));
    auto out = std::make_unique<UserDataRegionList>();
    std::memset(out.get(), 0, sizeof *out);
    Recorder rec;
    EXPECT_EQ(Query(old_frame(b), USERDATA_KIND_REGION_LIST).record(rec).run(out.get(), 0), 0);
    EXPECT_EQ(out->usCount1, 32);
    // Coordinates are given in ten-thousandths of a 176 by 144 grid: 10000 becomes 176 across and
    // 144 down, and 5000 becomes 88.
    EXPECT_EQ(out->atList1[0].ausCoord[0], 176);
    EXPECT_EQ(out->atList1[0].ausCoord[1], 144);
    EXPECT_EQ(out->atList1[0].ausCoord[2], 88);
    // Integer division drops the fraction, so 720 / 10000 is 0.
    EXPECT_EQ(out->atList1[5].ausCoord[3], 5 * 144 / 10000);
    EXPECT_EQ(out->atList1[0].aucExtra[7], 0xEE);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_END_OF_FRAME}));  // never reported
    // Entries = record length / unit: 2 + 3 * 18 bytes with unit 18 is three entries.
    std::memset(out.get(), 0, sizeof *out);
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_SCALED_REGION_LIST, scaled_record(3)), 3).run(out.get(), 0), 0);
    EXPECT_EQ(out->usCount1, 3);
    // A unit of 0 decodes nothing.
    Bytes zero_unit = scaled_record(2);
    // The unit is the divisor for the number of entries, so 0 has to be caught before dividing;
    // the record then yields no entries and the run still returns 0.
    zero_unit[0] = zero_unit[1] = 0;
    std::memset(out.get(), 0, sizeof *out);
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_SCALED_REGION_LIST, zero_unit), 3).run(out.get(), 0), 0);
    EXPECT_EQ(out->usCount1, 0);
}

// The new container sends the same records to atList2, which holds 128 entries, and leaves the
// first list alone. The first record gives 100 entries and the second the remaining 28.
TEST(ScaledRegionList, NewFormFillsTheSecondList) {
    Block b;
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled_record(100));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled_record(100));
    auto out = std::make_unique<UserDataRegionList>();
    std::memset(out.get(), 0, sizeof *out);
    UserDataOutTable table{};
    table.tRegionList.pvBuf = out.get();
    EXPECT_EQ(Query(new_frame(b), 0).mask(1 << USERDATA_KIND_REGION_LIST).run(table), 0);
    EXPECT_EQ(out->usCount2, 128);
    EXPECT_EQ(out->usCount1, 0);
    EXPECT_EQ(out->atList2[127].ausCoord[1], 144);
    // The last entry of the first record: 99 * 144 = 14256, which divides down to 1.
    EXPECT_EQ(out->atList2[99].ausCoord[3], 99 * 144 / 10000);
}

// The copy is the smallest of the record length, the caller's capacity and four; a capacity of 0
// or less copies nothing.
TEST(VcaTimestamp, CopiesAtMostFourBytesOfTheRecord) {
    struct Case {
        std::size_t record;
        int32_t capacity;
        std::size_t copied;
    } cases[] = {{4, 2, 2}, {4, 4, 4}, {6, 8, 4}, {2, 4, 2}, {4, 0, 0}, {4, -1, 0}};
    for (auto c : cases) {
        Bytes data = counting(c.record, 0x40);
        uint8_t out[8] = {};
        Recorder rec;
        EXPECT_EQ(Query(frame_with(USERDATA_TAG_VCA_TIMESTAMP, data), USERDATA_KIND_VCA_TIMESTAMP)
                      .record(rec)
                      .run(out, c.capacity),
                  0);
        Bytes want(8, 0);
        std::copy(data.begin(), data.begin() + static_cast<long>(c.copied), want.begin());
        EXPECT_EQ(bytes_of(out, 8), want) << c.record << " " << c.capacity;
        // The report keeps the full record length, even where only part was copied, unlike the
        // absolute time.
        EXPECT_EQ(rec.first(USERDATA_KIND_VCA_TIMESTAMP)->len, static_cast<int32_t>(c.record));

        // The old slot of the table under mask selection, the new slot for a new container.
        uint8_t slot[8] = {};
        UserDataOutTable table{};
        table.tVcaTimestampOld = {c.capacity, 0, slot};
        EXPECT_EQ(Query(frame_with(USERDATA_TAG_VCA_TIMESTAMP, data), 0).mask(1 << 12).run(table), 0);
        EXPECT_EQ(bytes_of(slot, 8), want);
        uint8_t slot_new[8] = {};
        table.tVcaTimestampNew = {c.capacity, 0, slot_new};
        Recorder rec_new;
        EXPECT_EQ(Query(new_frame_with(USERDATA_TAG_VCA_TIMESTAMP, data), 0).mask(1 << 12).record(rec_new).run(table), 0);
        EXPECT_EQ(bytes_of(slot_new, 8), want);
        // For this kind iLen is left as the caller set it: with a capacity of 8 and four bytes
        // copied, it still reads 8. It can't be used to tell how much was written.
        EXPECT_EQ(table.tVcaTimestampNew.iLen, c.capacity);
        // In the new container the timestamp is copied but not reported; only the end of the frame
        // is.
        EXPECT_EQ(rec_new.types(), (std::vector<int32_t>{USERDATA_END_OF_FRAME}));
    }
}

TEST(SlotCopies, TargetAttributesAndWatermarks) {
    struct Case {
        const char* name;
        uint16_t tag;
        int32_t type;
        bool new_container;
        UserDataOutSlot UserDataOutTable::*slot;
    } cases[] = {
        {"target attributes, old", USERDATA_TAG_VCA_TARGET_ATTR, 13, false, &UserDataOutTable::tVcaTargetAttrOld},
        {"target attributes, new", USERDATA_TAG_VCA_TARGET_ATTR, 13, true, &UserDataOutTable::tVcaTargetAttrNew},
        {"watermark video", USERDATA_TAG_WATERMARK_VIDEO, 29, true, &UserDataOutTable::tWaterMarkVideo},
        {"watermark user", USERDATA_TAG_WATERMARK_USER, 30, true, &UserDataOutTable::tWaterMarkUser},
    };
    for (const auto& c : cases) {
        // A capacity above, below and at zero against a 30-byte record: the copy is the smaller of
        // the two.
        for (auto [capacity, copied] : {std::pair{100, 30}, {10, 10}, {0, 0}}) {
            Bytes data = counting(30);
            Bytes f = c.new_container ? new_frame_with(c.tag, data) : frame_with(c.tag, data);
            uint8_t buf[100] = {};
            UserDataOutTable table{};
            table.*c.slot = {capacity, 0, buf};
            Recorder rec;
            EXPECT_EQ(Query(f, 0).mask(1 << c.type).record(rec).run(table), 0) << c.name;
            // Here iLen comes back as the number of bytes copied, so a caller that reuses the slot
            // has to set the capacity again.
            EXPECT_EQ((table.*c.slot).iLen, copied) << c.name;
            EXPECT_EQ(bytes_of(buf, static_cast<std::size_t>(copied)),
                      Bytes(data.begin(), data.begin() + copied)) << c.name;
            EXPECT_EQ(buf[copied], 0) << c.name;
            ASSERT_NE(rec.first(c.type), nullptr) << c.name;
            // The report carries all 30 bytes even when the slot took ten or none.
            EXPECT_EQ(rec.first(c.type)->data, data) << c.name;
        }
    }
    // Type selection of kind 13 reads its output as a table and uses the old slot.
    uint8_t buf[8] = {};
    UserDataOutTable table{};
    table.tVcaTargetAttrOld = {8, 0, buf};
    EXPECT_EQ(Query(frame_with(USERDATA_TAG_VCA_TARGET_ATTR, counting(5)), 13).run(table), 0);
    EXPECT_EQ(table.tVcaTargetAttrOld.iLen, 5);
    EXPECT_EQ(buf[4], 5);
}

// These records write no output and reach the caller through reports alone. Tags without a kind
// number of their own are reported under the tag itself, such as 0xFEE1, which the mask selects
// with bit 14.
TEST(ReportOnly, KindsWithoutOutput) {
    struct Case {
        uint16_t tag;
        bool new_container;
        int32_t type;
        int32_t mask;  // 0: type selection with iType 255
    } cases[] = {
        {USERDATA_TAG_VCA_SRC_VIDEO, false, 11, 0},
        {USERDATA_TAG_PTZ, false, 15, 1 << 15},
        {USERDATA_TAG_LAW_CASE, true, 28, 1 << 28},
        {USERDATA_TAG_FEE1, false, 0xFEE1, 1 << 14},
        {USERDATA_TAG_FEEF, true, 0xFEEF, 1 << 27},
        {0x1234, false, 0x1234, 0},
        {USERDATA_TAG_ABSOLUTE_TIME, true, 0xFED3, 1},  // no decoder in the new container
    };
    for (auto c : cases) {
        Bytes data = counting(9);
        Bytes f = c.new_container ? new_frame_with(c.tag, data) : frame_with(c.tag, data);
        Recorder rec;
        UserDataOutTable table{};
        UserDataAllInfo all{};
        int32_t rc = c.mask ? Query(f, 0).mask(c.mask).record(rec, 9).run(table)
                            : Query(f).record(rec, 9).run(all);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(rec.types(), (std::vector<int32_t>{c.type, USERDATA_END_OF_FRAME})) << c.tag;
        EXPECT_EQ(rec.reports[0].data, data);
        EXPECT_EQ(rec.reports[0].id, 9);
        // The end of the frame is the last report and has no data.
        EXPECT_EQ(rec.reports[1].data, Bytes{});
        EXPECT_EQ(rec.reports[1].len, 0);
    }
}

TEST(ReportOnly, TagsNextToTheDecodedOnesAreReportedWithTheirValue) {
    // Tags just outside 0xFED0 to 0xFEF3 and around 0x0001 have no decoder: reported with
    // the tag value, the user-defined record left alone.
    for (uint16_t tag : {uint16_t{0x0000}, uint16_t{0x0002}, uint16_t{0xFECF}, uint16_t{0xFEF4},
                         uint16_t{0xFFFF}}) {
        Bytes data = counting(9);
        Bytes f = frame_with(tag, data);
        Recorder rec;
        auto all = std::make_unique<UserDataAllInfo>();
        EXPECT_EQ(Query(f).record(rec).run(*all), 0);
        EXPECT_EQ(rec.types(), (std::vector<int32_t>{tag, USERDATA_END_OF_FRAME})) << tag;
        EXPECT_EQ(rec.reports[0].data, data) << tag;
        EXPECT_EQ(all->ucUserDefineFlag, 0) << tag;
        EXPECT_TRUE(all_zero(&all->tUserDefine, sizeof all->tUserDefine)) << tag;

        // Mask selection with iType 255 lets every tag of the old container through.
        Recorder mask_rec;
        UserDataUserDefine user{};
        UserDataOutTable table{};
        table.tUserDefine.pvBuf = &user;
        EXPECT_EQ(Query(f).mask(1).record(mask_rec).run(table), 0);
        EXPECT_EQ(mask_rec.types(), (std::vector<int32_t>{tag, USERDATA_END_OF_FRAME})) << tag;
        EXPECT_TRUE(all_zero(&user, sizeof user)) << tag;
    }
}

// Four records go in but three reports come out before the end of the frame, in record order,
// because the scaled list is never reported. The combined record must stay zero throughout, flags
// included.
TEST(CombinedMode, KindsWithoutAPlaceAreReportedOnly) {
    Block b;
    b.record(USERDATA_TAG_REGION_LIST, region_record(2, 2));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled_record(2));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, counting(4));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, counting(4));
    auto all = std::make_unique<UserDataAllInfo>();
    std::memset(all.get(), 0, sizeof *all);
    Recorder rec;
    EXPECT_EQ(Query(old_frame(b)).record(rec).run(*all), 0);
    EXPECT_TRUE(all_zero(all.get(), sizeof *all));
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{3, 12, 13, USERDATA_END_OF_FRAME}));
}

TEST(Decoders, NullDataIsLoggedUnderTheDecodersName) {
    using namespace nbx::userdata;
    struct Case {
        const char* func;
        const char* message;
        // A lambda without captures converts to a plain function pointer, which lets decoders with
        // different parameter lists share one table.
        void (*call)();
    } cases[] = {
        {"GetFrameAbsoluteTime", "_pvInBuf == NULL", [] { GetFrameAbsoluteTime(nullptr, 4, nullptr, false, nullptr); }},
        {"GetUserDefineData", "_pvInBuf == NULL", [] { GetUserDefineData(nullptr, 4, nullptr, false, nullptr); }},
        {"GetVitalSignData", "_pvInBuf == NULL", [] { GetVitalSignData(nullptr, 4, nullptr, false, nullptr); }},
        {"GetDemographicsInfo", "_pvInBuf == NULL", [] { GetDemographicsInfo(nullptr, 4, nullptr, false, nullptr); }},
        {"GetOsdExInfo", "_pvInBuf == NULL", [] { GetOsdExInfo(nullptr, 4, nullptr, false, nullptr); }},
        {"GetLdcInfo", "_pvInBuf == NULL", [] { GetLdcInfo(nullptr, 4, nullptr, false, nullptr); }},
        {"GetZFMarkInfo", "_pvInBuf == NULL", [] { GetZFMarkInfo(nullptr, 4, nullptr, false, nullptr); }},
        {"GetLPRInfo", "_pvInBuf == NULL", [] { GetLPRInfo(nullptr, 4, nullptr, false, nullptr); }},
        {"GetVcaSrcVideo", "_pvInBuf == NULL", [] { GetVcaSrcVideo(nullptr, 4, nullptr); }},
        {"GetPtzData", "_pvInBuf == NULL", [] { GetPtzData(nullptr, 4, nullptr); }},
        {"GetVcaTimestamp", "_pvInBuf == NULL", [] { GetVcaTimestamp(nullptr, 4, nullptr, 4, nullptr); }},
        {"GetLawCaseData", "_pUDData == NULL", [] { GetLawCaseData(nullptr, 4, nullptr); }},
        {"GetVcaTargetAttr", "_pUDData == NULL", [] { GetVcaTargetAttr(nullptr, 4, nullptr, nullptr, Form::Old); }},
        {"GetWaterMarkVideoData", "_pUDData == NULL", [] { GetWaterMarkVideoData(nullptr, 4, nullptr, nullptr); }},
        {"GetWaterMarkUserData", "_pUDData == NULL", [] { GetWaterMarkUserData(nullptr, 4, nullptr, nullptr); }},
    };
    for (auto c : cases) {
        // A fresh capture for each call, so the check for exactly one message counts this
        // decoder's alone.
        LogCapture log;
        c.call();
        ASSERT_EQ(log.reports().size(), 1u) << c.func;
        // Including ", line:" pins the end of the name, so a longer function name with the same
        // beginning would not match.
        EXPECT_TRUE(log.has(std::string("func:") + c.func + ", line:")) << c.func;
        EXPECT_TRUE(log.has(c.message)) << c.func;
    }
    // The region-list decoders stay silent.
    LogCapture log;
    GetRegionList(nullptr, 4, nullptr, 0, nullptr);
    GetScaledRegionList(nullptr, 4, nullptr, Form::New);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

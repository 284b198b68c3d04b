// Finding containers, size fields, the block checks, the record walk and the two
// selection modes, through SA_GetUserDataInfoEx on forged frames.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/test_support.h"
#include "support/userdata_support.h"
#include "userdata/container.h"
#include "userdata/emulation_prevention.h"

using namespace nbx::test;

namespace {

// Options that make the size field claim n bytes whatever the block really holds.
SeiOptions declared(std::size_t n) {
    SeiOptions o;
    o.declared_size = n;
    return o;
}

// The default is 59 days of 86400 seconds, that is 1 March 1970. Month 3 thus tells a decoded time
// from a zeroed output.
Block time_block(uint32_t seconds = 5097600) {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(seconds));
    return b;
}

// A frame whose payload holds `pad` filler bytes, then the container.
Bytes frame_at(std::size_t pad, const Bytes& container) {
    // The 0x55 filler cannot form part of a start code, so the container's pattern is found at
    // offset `pad` and nowhere earlier.
    return Frame().pad(pad, 0x55).append(container).pad(16, 0x55).build();
}

// The whole pattern must lie within the window. The H.264 pattern takes 6 bytes, so offset 58 ends
// at 64 and is found, while 59 ends at 65 and is not. Finding nothing is no error: the result is
// 0, with no reports.
TEST(UserDataContainer, TypeSelectionSearchesTheFirst64PayloadBytes) {
    Bytes sei_old = sei(Codec::H264, Container::Old, time_block().bytes());
    struct Case {
        std::size_t at;
        int reports;  // absolute time + end of frame, or nothing
    } cases[] = {{0, 2}, {58, 2}, {59, 0}, {100, 0}};
    for (auto c : cases) {
        Bytes frame = frame_at(c.at, sei_old);
        Recorder rec;
        UserDataAbsTime out{};
        EXPECT_EQ(Query(frame, USERDATA_KIND_ABSOLUTE_TIME).record(rec).run(out), 0) << c.at;
        EXPECT_EQ(static_cast<int>(rec.reports.size()), c.reports) << c.at;
        if (c.reports) {
            EXPECT_EQ(out.usMonth, 3) << c.at;
        }
    }
}

TEST(UserDataContainer, H265PatternIsSevenBytes) {
    Bytes sei_old = sei(Codec::H265, Container::Old, time_block().bytes());
    // One byte more in the pattern moves the last usable offset down by one: 57 + 7 = 64 fits, 58
    // + 7 = 65 does not.
    for (auto [at, found] : {std::pair{57, true}, {58, false}}) {
        Bytes frame = frame_at(static_cast<std::size_t>(at), sei_old);
        UserDataAbsTime out{};
        EXPECT_EQ(Query(frame, 0, Codec::H265).run(out), 0);
        EXPECT_EQ(out.usYear == 1970, found) << at;
    }
    // An H.265 container is not found with an H.264 encoding, nor the reverse.
    Bytes frame = frame_at(0, sei_old);
    UserDataAbsTime out{};
    EXPECT_EQ(Query(frame, 0, Codec::H264).run(out), 0);
    EXPECT_EQ(out.usYear, 0);
}

// No search takes place here: a single filler byte before the container makes the frame unusable,
// and this refusal is not logged.
TEST(UserDataContainer, MaskSelectionNeedsTheContainerAtThePayloadStart) {
    Bytes sei_old = sei(Codec::H264, Container::Old, time_block().bytes());
    UserDataAbsTime t{};
    UserDataOutTable table{};
    table.tAbsTime.pvBuf = &t;
    EXPECT_EQ(Query(frame_at(0, sei_old)).mask(1 << USERDATA_KIND_ABSOLUTE_TIME).run(table), 0);
    EXPECT_EQ(t.usMonth, 3);
    LogCapture log;
    EXPECT_EQ(Query(frame_at(1, sei_old)).mask(1).run(table), SA_USERDATA_UNUSABLE);
    EXPECT_TRUE(log.reports().empty());
}

// The size is the sum of the field's bytes, and a byte other than FF ends it: 255 + 255 + 10 =
// 520. The old container accepts 9 to 1024, where 9 is the 8-byte block header and one byte of
// data. Both selection modes must agree.
TEST(UserDataContainer, SizeFields) {
    struct Case {
        const char* name;
        Bytes size_bytes;
        std::size_t block_len;  // the block actually stored
        int32_t type_result;    // type selection
    } cases[] = {
        {"FF FF 0A is 520", {0xFF, 0xFF, 0x0A}, 520, 0},
        {"nine", {9}, 9, 0},
        {"1024", {0xFF, 0xFF, 0xFF, 0xFF, 4}, 1024, 0},
        {"eight is too small", {8}, 8, SA_USERDATA_UNUSABLE},
        {"1025 is too large", {0xFF, 0xFF, 0xFF, 0xFF, 5}, 1025, SA_USERDATA_UNUSABLE},
        {"five FF bytes are 1275", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 1024, SA_USERDATA_UNUSABLE},
    };
    for (const auto& c : cases) {
        Block b;
        // 12 is the 8-byte block header plus the 4-byte record header, so one record fills the
        // block to exactly block_len.
        std::size_t rec = c.block_len >= 12 ? c.block_len - 12 : 0;
        if (c.block_len >= 12)
            b.record(0xFE00, Bytes(rec, 0x11));
        Bytes block = b.bytes();
        block.resize(c.block_len, 0x11);
        // Offsets 4 and 6 hold the low bytes of the record count and of uiDataLen. The length has
        // to match the block, or the nine-byte case would fail on the length check and not test
        // the size limit.
        if (c.block_len < 12) {  // header only: no records, uiDataLen 1 for 9 bytes
            block[4] = 0;
            block[6] = static_cast<uint8_t>(c.block_len - 8);
        }
        SeiOptions o;
        o.size_bytes = c.size_bytes;
        Bytes frame = frame_at(0, sei(Codec::H264, Container::Old, block, o));
        Recorder rec_t;
        UserDataAllInfo all{};
        EXPECT_EQ(Query(frame).record(rec_t).run(all), c.type_result) << c.name;
        // A table without buffers is accepted, so the result here depends on the size field alone.
        UserDataOutTable table{};
        int32_t mask_result = Query(frame).mask(1).run(table);
        EXPECT_EQ(mask_result, c.type_result) << c.name;
    }
}

// Both modes refuse the size with the same result, but type selection does it silently.
TEST(UserDataContainer, OldSizeOutOfRangeIsLoggedOnlyUnderMaskSelection) {
    SeiOptions o;
    o.size_bytes = Bytes{8};
    Bytes frame = frame_at(0, sei(Codec::H264, Container::Old, time_block().bytes(), o));
    UserDataOutTable table{};
    {
        // The inner scope ends this capture before the next one starts, which keeps the two modes'
        // reports apart.
        LogCapture log;
        EXPECT_EQ(Query(frame).run(table), SA_USERDATA_UNUSABLE);
        EXPECT_TRUE(log.reports().empty());
    }
    LogCapture log;
    EXPECT_EQ(Query(frame).mask(1).run(table), SA_USERDATA_UNUSABLE);
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_TRUE(log.has("[InnerAnalyzeUserData] iUserDataSize old, len=8."));
    EXPECT_TRUE(log.has("func:InnerAnalyzeUserData"));
}

TEST(UserDataContainer, SizeOrBlockPastThePayloadEndIsRefused) {
    Bytes block = time_block().bytes();
    SeiOptions untrailed;
    // Without trailing bytes the block ends the payload, so dropping one byte cuts into the block
    // itself.
    untrailed.trailing = false;
    Bytes whole = sei(Codec::H264, Container::Old, block, untrailed);
    // Cut inside the block, and inside an unfinished size field.
    Bytes cut_block(whole.begin(), whole.end() - 1);
    SeiOptions o;
    // Two FF bytes ask for a further size byte that the payload does not hold.
    o.size_bytes = Bytes{0xFF, 0xFF};
    o.trailing = false;
    Bytes cut_size = sei(Codec::H264, Container::Old, {}, o);
    for (const Bytes& payload : {cut_block, cut_size}) {
        Bytes frame = Frame().append(payload).build();
        Recorder rec;
        UserDataAllInfo all{};
        EXPECT_EQ(Query(frame).record(rec).run(all), SA_USERDATA_UNUSABLE);
        EXPECT_TRUE(rec.reports.empty());
        UserDataOutTable table{};
        LogCapture log;
        EXPECT_EQ(Query(frame).mask(1).record(rec).run(table), SA_USERDATA_UNUSABLE);
        EXPECT_GE(log.reports().size(), 1u);
        // The two payloads fail at different checks, so either message will do. What matters is
        // that one is logged and no record is reported.
        EXPECT_TRUE(log.has("[InnerAnalyzeOldUserData] OldUDLen(") ||
                    log.has("[InnerAnalyzeUserData] iUserDataSize old"));
        EXPECT_TRUE(rec.reports.empty());
    }
    // The frame's own length governs even when the caller's buffer holds more.
    Bytes frame = Frame().append(cut_block).build();
    // The buffer now has room for the whole block, but the length that build() wrote into the
    // frame does not cover the added byte.
    frame.push_back(0x80);
    UserDataAllInfo all{};
    EXPECT_EQ(Query(frame).run(all), SA_USERDATA_UNUSABLE);
}

// The block is 16 bytes: 8 of header, then a time record of 4 + 4. A uiDataLen of 20 cannot fit in
// that, and the block is refused before any record is reported.
TEST(UserDataContainer, LengthCheckOfACompleteBlock) {
    Block b = time_block();
    b.data_len(20);  // the records take 8
    Bytes frame = old_frame(b);
    Recorder rec;
    UserDataAllInfo all{};
    LogCapture log;
    EXPECT_EQ(Query(frame).record(rec).run(all), SA_USERDATA_UNUSABLE);
    EXPECT_TRUE(log.has("[AnalyzeUserDataInOneFrame] Header.uiDataLen=20, iUserDataSize=16."));
    EXPECT_TRUE(rec.reports.empty());

    UserDataOutTable table{};
    log.clear();
    EXPECT_EQ(Query(frame).mask(1).run(table), SA_USERDATA_UNUSABLE);
    // Mask selection adds a report from its own function on top of the one from the shared block
    // analysis, so both names must appear in the log.
    EXPECT_TRUE(log.has("func:InnerAnalyzeOldUserData"));
    EXPECT_TRUE(log.has("[AnalyzeUserDataInOneFrame] Header.uiDataLen=20, iUserDataSize=16."));
}

// The uiDataLen of 3 disagrees with the 8 bytes of records and with the block size, yet the block
// is walked. The count of 1 ends the walk after the time record, so the 0xEE filler is not read as
// records.
TEST(UserDataContainer, ABlockOfExactly1024BytesSkipsTheLengthCheck) {
    Block b = time_block();
    b.data_len(3);
    Bytes block = b.bytes();
    block.resize(1024, 0xEE);
    Bytes frame = frame_at(0, sei(Codec::H264, Container::Old, block));
    Recorder rec;
    UserDataAllInfo all{};
    EXPECT_EQ(Query(frame).record(rec).run(all), 0);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_KIND_ABSOLUTE_TIME, USERDATA_END_OF_FRAME}));
}

TEST(UserDataContainer, EmulationPreventionBytesAreRemovedAndLocateTheNewContainer) {
    // Two 00 00 03 01 sequences in a 100-byte block: 102 stored bytes.
    Bytes data(88, 0x22);
    // 00 00 01 and 00 00 02 each gain a 03 byte when stored, which takes the block from 8 + 4 + 88
    // = 100 bytes to 102.
    data[10] = 0; data[11] = 0; data[12] = 1;
    data[40] = 0; data[41] = 0; data[42] = 2;
    Block old_b;
    old_b.record(0xFE10, data);
    ASSERT_EQ(old_b.bytes().size(), 100u);
    Bytes stored = nbx::framekit::escape(old_b.bytes());
    ASSERT_EQ(stored.size(), 102u);
    Block new_b;
    new_b.record(0xFE11, {7, 7, 7});
    Bytes frame = Frame()
                      .append(sei(Codec::H264, Container::Old, old_b.bytes()))
                      .append(sei(Codec::H264, Container::New, new_b.bytes()))
                      .build();
    Recorder rec;
    UserDataOutTable table{};
    // The new container begins after the 102 stored bytes, not after 100, so its position depends
    // on counting the removed bytes. The second end-of-frame report shows that it was found and
    // walked.
    EXPECT_EQ(Query(frame).mask(1).type(GET_USERDATA_INFO_ALL).record(rec).run(table), 0);
    // The old container's record arrives unescaped, then the new container's.
    ASSERT_EQ(rec.types(), (std::vector<int32_t>{0xFE10, USERDATA_END_OF_FRAME, USERDATA_END_OF_FRAME}));
    EXPECT_EQ(rec.reports[0].data, data);
    // Under mask selection the new container lets 0xFE11 (no bit) through only by mask <= 0.
}

// The second record claims 50 bytes where only a few are left. The walk ends there without an
// error: the record before it stands, the one after it is not reached, and the end of frame is
// still reported.
TEST(UserDataContainer, RecordWalkStopsAtARecordThatOverrunsTheBlock) {
    Block b;
    b.record(0xFE20, {1, 2});
    b.record_with_length(0xFE21, 50, Bytes{3, 4});
    b.record(0xFE22, {5});
    b.count(3);
    Bytes frame = old_frame(b);
    Recorder rec;
    UserDataAllInfo all{};
    EXPECT_EQ(Query(frame).record(rec).run(all), 0);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{0xFE20, USERDATA_END_OF_FRAME}));

    // A count above the records present walks only what is there.
    Block more;
    more.record(0xFE23, {9});
    // The block's end bounds the walk as well as the count, so a count that is far too large is
    // harmless here.
    more.count(60000);
    Recorder rec2;
    EXPECT_EQ(Query(old_frame(more)).record(rec2).run(all), 0);
    EXPECT_EQ(rec2.types(), (std::vector<int32_t>{0xFE23, USERDATA_END_OF_FRAME}));
}

// Shows which records each type lets through. Types without a matching record in the block still
// succeed and report just the end of frame, while VCA_SRC_VIDEO and 31 both let the time record
// through. A tag without a kind, such as 0xFE30, is reported under its own tag value.
TEST(UserDataContainer, TypeSelectionLetsThroughTheSelectedTag) {
    Block b;
    b.record(USERDATA_TAG_REGION_LIST, Bytes(2, 0));
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, Bytes(2, 0));
    b.record(0xFE30, {1});
    Bytes frame = old_frame(b);
    struct Case {
        int32_t type;
        std::vector<int32_t> reported;
    } cases[] = {
        // The scaled region list is decoded but never reported.
        {USERDATA_KIND_REGION_LIST, {USERDATA_KIND_REGION_LIST, USERDATA_END_OF_FRAME}},
        {USERDATA_KIND_ABSOLUTE_TIME, {USERDATA_KIND_ABSOLUTE_TIME, USERDATA_END_OF_FRAME}},
        {USERDATA_KIND_VCA_SRC_VIDEO, {USERDATA_KIND_ABSOLUTE_TIME, USERDATA_END_OF_FRAME}},
        {31, {USERDATA_KIND_ABSOLUTE_TIME, USERDATA_END_OF_FRAME}},
        {USERDATA_KIND_LPR, {USERDATA_END_OF_FRAME}},
        {GET_USERDATA_INFO_ALL,
         {USERDATA_KIND_REGION_LIST, USERDATA_KIND_ABSOLUTE_TIME, 0xFE30, USERDATA_END_OF_FRAME}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        UserDataAllInfo out{};
        UserDataRegionList regions{};
        // The region list type writes its own structure, so that case needs a separate output; the
        // others share the all-kinds one.
        void* o = c.type == USERDATA_KIND_REGION_LIST ? static_cast<void*>(&regions) : &out;
        EXPECT_EQ(Query(frame, c.type).record(rec).run(o, sizeof(UserDataRegionList)), 0) << c.type;
        EXPECT_EQ(rec.types(), c.reported) << c.type;
    }
}

// These two tags have no decoder, so selecting them by type gives an unusable result although the
// walk itself completes and reports the end of frame.
TEST(UserDataContainer, UndecodedFed1AndFed4FailTypeSelection) {
    for (uint16_t tag : {USERDATA_TAG_FED1, USERDATA_TAG_FED4}) {
        Block b;
        b.record(tag, {1, 2, 3});
        Bytes frame = old_frame(b);
        int32_t type = tag == USERDATA_TAG_FED1 ? USERDATA_KIND_FED1 : USERDATA_KIND_FED4;
        Recorder rec;
        UserDataAllInfo out{};
        EXPECT_EQ(Query(frame, type).record(rec).run(out), SA_USERDATA_UNUSABLE);
        EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_END_OF_FRAME}));
        // Only the last record let through decides.
        b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(0));
        Recorder rec2;
        EXPECT_EQ(Query(old_frame(b)).record(rec2).run(out), 0);
        // Under mask selection they are let through by their bits and go nowhere.
        Recorder rec3;
        UserDataOutTable table{};
        // `frame` was built before the time record was added, so it holds the undecoded record
        // alone. The same record that fails type selection gives 0 here.
        EXPECT_EQ(Query(frame).mask(1 << type).record(rec3).run(table), 0);
        EXPECT_EQ(rec3.types(), (std::vector<int32_t>{USERDATA_END_OF_FRAME}));
    }
}

// The old container is walked first and each container closes with its own end-of-frame report, so
// a callback sees two of them for one frame.
TEST(UserDataContainer, MaskSelectionWalksOldThenNewContainer) {
    Block old_b;
    old_b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(0));
    old_b.record(USERDATA_TAG_PTZ, {1, 2});
    Block new_b;
    new_b.record(USERDATA_TAG_LAW_CASE, {3, 4, 5});
    new_b.record(USERDATA_TAG_PTZ, {6});
    // An H.264 start code and the first bytes of a slice, standing for the picture data that
    // follows the containers.
    Bytes tail = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    Bytes frame = Frame()
                      .append(sei(Codec::H264, Container::Old, old_b.bytes()))
                      .append(sei(Codec::H264, Container::New, new_b.bytes()))
                      .append(tail)
                      .build();
    Recorder rec;
    UserDataOutTable table{};
    UserDataAbsTime t{};
    table.tAbsTime.pvBuf = &t;
    int32_t mask = 1 << USERDATA_KIND_PTZ | 1 << USERDATA_KIND_LAW_CASE;
    EXPECT_EQ(Query(frame, 0).mask(mask).record(rec).run(table), 0);
    // The type is 0 here, so the mask alone filters the old container and drops its time record.
    // The PTZ record is reported by its kind from the old container, but as 0xFEE2 from the new
    // one.
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_KIND_PTZ, USERDATA_END_OF_FRAME,
                                                 USERDATA_KIND_LAW_CASE, 0xFEE2,
                                                 USERDATA_END_OF_FRAME}));
    EXPECT_EQ(t.usYear, 0);  // not in the mask
    // The last slot: the bytes after the new container.
    ASSERT_NE(table.pucRemain, nullptr);
    // pucRemain points into the caller's frame rather than at a copy, so it is valid just as long
    // as the frame is.
    EXPECT_EQ(bytes_of(table.pucRemain, static_cast<std::size_t>(table.iRemainLen)), tail);

    // iType 255 lets everything through in the old container, not in the new one.
    Recorder all;
    // With the default type of 255 the old container's time and PTZ records pass although the mask
    // names neither. The new container goes by the mask, so its PTZ record is dropped.
    EXPECT_EQ(Query(frame).mask(1 << USERDATA_KIND_LAW_CASE).record(all).run(table), 0);
    EXPECT_EQ(all.types(), (std::vector<int32_t>{USERDATA_KIND_ABSOLUTE_TIME, USERDATA_KIND_PTZ,
                                                 USERDATA_END_OF_FRAME, USERDATA_KIND_LAW_CASE,
                                                 USERDATA_END_OF_FRAME}));
    EXPECT_EQ(t.usYear, 1970);
}

TEST(UserDataContainer, NewContainerAlone) {
    // The flag marks a first fragment, yet the records are reported at once and nothing waits for
    // further pieces.
    Block b(BlockFlag::First);  // walked as a complete block
    b.record(USERDATA_TAG_WATERMARK_VIDEO, {1, 2, 3, 4});
    Bytes frame = new_frame(b);
    Recorder rec;
    UserDataOutTable table{};
    uint8_t wm[8] = {};
    // The buffer has room for 8 bytes and the record brings 4, so iLen must give the copied length
    // and not the capacity.
    table.tWaterMarkVideo = {static_cast<int32_t>(sizeof wm), 0, wm};
    EXPECT_EQ(Query(frame).mask(1 << USERDATA_KIND_WATERMARK_VIDEO).record(rec).run(table), 0);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_KIND_WATERMARK_VIDEO, USERDATA_END_OF_FRAME}));
    EXPECT_EQ(table.tWaterMarkVideo.iLen, 4);
    EXPECT_EQ(wm[3], 4);
    // Block up to the payload end: nothing remains, and nothing is pointed past it.
    EXPECT_EQ(table.iRemainLen, 0);
    // One past the last byte is a valid address to compare but not to read, so callers must check
    // iRemainLen first.
    EXPECT_EQ(table.pucRemain, frame.data() + frame.size());
    // Type selection never looks at a new container.
    Recorder rec2;
    UserDataAllInfo all{};
    // The frame holds no old container, so this counts as nothing found: the result is 0 and there
    // are no reports.
    EXPECT_EQ(Query(frame).record(rec2).run(all), 0);
    EXPECT_TRUE(rec2.reports.empty());
}

// The new container accepts 9 to 10240 bytes, and 8 and 10241 sit just outside. Failures found
// after the size check log the block size, the flag and uiDataLen as read from the block.
TEST(UserDataContainer, NewContainerSizeAndHeaderChecks) {
    Block b;
    b.record(0xFE40, Bytes(20, 1));
    struct Case {
        const char* name;
        SeiOptions o;
        Bytes block;
        const char* log;
    } cases[] = {
        {"size 8", declared(8), b.bytes(), "iUserDataSize illegal, len=8."},
        {"size 10241", declared(10241), b.bytes(), "iUserDataSize illegal, len=10241."},
        {"size past the payload", declared(200), b.bytes(), "iUserDataSize illegal, len=200."},
        // count 0 then uiDataLen 1 is 00 00 01: stored with an emulation-prevention byte.
        {"unknown flag", {}, Block().flag_bytes({'A', 'B', 'C', 'D'}).raw(Bytes{0}).bytes(),
         "GetUserdataFlagType failed, UDLen=10, HDFlag=1145258561, HDLen=1."},
        {"uiDataLen past the block", {}, Block().raw(Bytes{0}).data_len(10).bytes(),
         "GetUserdataFlagType failed, UDLen=9, HDFlag=1414743124, HDLen=10."},
    };
    for (auto& c : cases) {
        Bytes frame = Frame().append(sei(Codec::H264, Container::New, c.block, c.o)).build();
        LogCapture log;
        UserDataOutTable table{};
        EXPECT_EQ(Query(frame).mask(1).run(table), SA_USERDATA_UNUSABLE) << c.name;
        EXPECT_TRUE(log.has(std::string("[InnerAnalyzeNewUserData] ") + c.log)) << c.name;
    }
    // The new container accepts blocks up to 10240 bytes with long size fields.
    Block big;
    // 8 + 4 + 10228 is exactly 10240. Its size field takes 41 bytes, 40 of FF and a final 40,
    // since 40 * 255 + 40 = 10240.
    big.record(0xFE41, Bytes(10228, 0x44));
    Bytes frame = new_frame(big);
    Recorder rec;
    UserDataOutTable table{};
    EXPECT_EQ(Query(frame).mask(1).record(rec).run(table), 0);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_END_OF_FRAME}));  // 0xFE41 has no bit
}

// The old container has already been walked and reported when the new one is reached, so its
// success stands. The bad size of 3 shows up in the log but neither in the result nor as a second
// end of frame.
TEST(UserDataContainer, FailedNewContainerLeavesTheOldResult) {
    Block new_b;
    new_b.record(1, {1});
    SeiOptions bad;
    bad.declared_size = 3;
    Bytes frame = Frame()
                      .append(sei(Codec::H264, Container::Old, time_block().bytes()))
                      .append(sei(Codec::H264, Container::New, new_b.bytes(), bad))
                      .build();
    LogCapture log;
    Recorder rec;
    UserDataOutTable table{};
    EXPECT_EQ(Query(frame).mask(1).record(rec).run(table), 0);
    EXPECT_TRUE(log.has("[InnerAnalyzeNewUserData] iUserDataSize illegal, len=3."));
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{USERDATA_KIND_ABSOLUTE_TIME, USERDATA_END_OF_FRAME}));
}

// Both H.264 values behave alike. The skipped encoding is unusable by type but gives 0 by mask,
// and an unknown value fails both ways, with a log under mask selection alone.
TEST(UserDataContainer, Encodings) {
    Bytes frame = old_frame(time_block());
    UserDataOutTable table{};
    UserDataAllInfo all{};
    struct Case {
        int32_t encode;
        int32_t type_result;
        int32_t mask_result;
        const char* mask_log;
    } cases[] = {
        {USERDATA_ENCODE_H264, 0, 0, nullptr},
        {USERDATA_ENCODE_H264_ALT, 0, 0, nullptr},
        {USERDATA_ENCODE_SKIPPED, SA_USERDATA_UNUSABLE, 0, nullptr},
        {7, SA_USERDATA_UNUSABLE, SA_USERDATA_UNUSABLE,
         "[InnerAnalyzeUserData] GetUserDataFlag failed, Encode=7."},
    };
    for (auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(Query(frame).encode(c.encode).run(all), c.type_result) << c.encode;
        // Checked between the two queries: the capture is shared, so a report from type selection
        // would otherwise pass for one from the mask query.
        EXPECT_TRUE(log.reports().empty()) << c.encode;
        EXPECT_EQ(Query(frame).encode(c.encode).mask(1).run(table), c.mask_result) << c.encode;
        if (c.mask_log) {
            EXPECT_TRUE(log.has(c.mask_log)) << c.encode;
        }
    }
}

// The 8-byte header is a 4-byte flag, a 2-byte count and a 2-byte data length, both little-endian:
// 34 12 reads as 0x1234.
TEST(UserDataContainer, FlagTypes) {
    using nbx::userdata::GetUserdataFlagType;
    using nbx::userdata::UserDataHeader;
    struct Case {
        const char* bytes;
        int type;
    } cases[] = {{"TDST", 0}, {"TDSS", 1}, {"TDSC", 2}, {"TDSE", 3}, {"TDSX", -1}, {"tdst", -1}};
    for (auto c : cases) {
        uint8_t block[8] = {0, 0, 0, 0, 0x34, 0x12, 0x78, 0x56};
        std::memcpy(block, c.bytes, 4);
        UserDataHeader h{};
        // The flag is matched exactly, case included. The count and length are filled in even when
        // the flag is unknown, which lets a caller log them after a -1.
        EXPECT_EQ(GetUserdataFlagType(block, &h), c.type) << c.bytes;
        EXPECT_EQ(h.usCount, 0x1234);
        EXPECT_EQ(h.uiDataLen, 0x5678);
    }
    EXPECT_EQ(GetUserdataFlagType(nullptr, nullptr), -1);
}

// Calls the helpers directly. The old and new patterns differ in their last byte, F0 against F1.
// Either output may be null, and an unknown encoding gives length 0.
TEST(UserDataContainer, PatternsAndSizeFieldReader) {
    using namespace nbx::userdata;
    uint8_t o[kPatternBufLen], n[kPatternBufLen];
    EXPECT_EQ(GetUserDataFlag(22, o, n), 6);
    EXPECT_EQ(o[5], 0xF0);
    EXPECT_EQ(n[5], 0xF1);
    EXPECT_EQ(GetUserDataFlag(23, o, nullptr), 7);
    EXPECT_EQ(bytes_of(o, 7), (Bytes{0, 0, 0, 1, 0x4E, 0x01, 0xF0}));
    EXPECT_EQ(GetUserDataFlag(41, nullptr, nullptr), 0);

    const uint8_t f[] = {0xFF, 0xFF, 0x0A, 0x77};
    // Reading stops at 0A, the first byte that is not FF, so the fourth byte is left alone and 3
    // bytes are consumed.
    SizeField s = ReadSizeField(f, 4, 5);
    EXPECT_EQ(s.size, 520);
    EXPECT_EQ(s.bytes, 3);
    EXPECT_TRUE(s.complete);
    s = ReadSizeField(f, 2, 5);  // the bytes run out inside the field
    EXPECT_FALSE(s.complete);
    const uint8_t ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A limit of 5 bytes ends the field although every byte is FF: 5 * 255 = 1275, and the sixth
    // byte is not added.
    s = ReadSizeField(ff, 6, 5);
    EXPECT_EQ(s.size, 1275);
    EXPECT_EQ(s.bytes, 5);

    const uint8_t hay[] = {1, 2, 3, 1, 2, 4};
    const uint8_t pat[] = {1, 2, 4};
    // The near match at offset 0 differs in its third byte, so the search must go on to offset 3.
    // With 5 bytes of input that match is cut short, and an empty pattern matches nowhere.
    EXPECT_EQ(MemSearch(hay, 6, pat, 3), 3);
    EXPECT_EQ(MemSearch(hay, 5, pat, 3), -1);
    EXPECT_EQ(MemSearch(hay, 6, pat, 0), -1);
}

// Long fields are read a word at a time: every run length around the word size, cut by the
// bytes available or by the field's limit, must read as the byte-by-byte rule says.
TEST(UserDataContainer, LongSizeFieldsAgreeWithByteByByte) {
    using namespace nbx::userdata;
    // Runs of 0 to 40 FF bytes end in 0x21, so a run of 9 read in full gives 9 * 255 + 33 = 2328
    // in 10 bytes.
    for (int32_t run = 0; run <= 40; ++run) {
        std::vector<uint8_t> field(static_cast<std::size_t>(run), 0xFF);
        field.push_back(0x21);
        for (int64_t avail : {int64_t{run}, int64_t{run} + 1, int64_t{7}, int64_t{8}, int64_t{17}}) {
            // Skips lengths beyond the stored bytes, since the reader may touch everything it is
            // told is available.
            if (avail > static_cast<int64_t>(field.size())) continue;
            for (int32_t max_bytes : {5, 8, 9, 16, 33, INT32_MAX}) {
                // The plain rule, used as the reference: add each byte, and stop at the first that
                // is not FF, at the limit or when the input runs out.
                SizeField want{0, 0, false};
                while (want.bytes < max_bytes && want.bytes < avail) {
                    uint8_t b = field[static_cast<std::size_t>(want.bytes++)];
                    want.size += b;
                    if (b != 0xFF) {
                        want.complete = true;
                        break;
                    }
                }
                // Reaching the limit completes a field, running out of input does not. Eight FF
                // bytes with a limit of 8 are complete; with a limit of 9 they are not.
                if (!want.complete) want.complete = want.bytes == max_bytes;
                SizeField got = ReadSizeField(field.data(), avail, max_bytes);
                EXPECT_EQ(got.size, want.size) << run << " " << avail << " " << max_bytes;
                EXPECT_EQ(got.bytes, want.bytes) << run << " " << avail << " " << max_bytes;
                EXPECT_EQ(got.complete, want.complete) << run << " " << avail << " " << max_bytes;
            }
        }
    }
}

// Calls each analysis function directly with null arguments or an offset beyond the payload. Each
// refusal returns -101 and logs under the function that made it.
TEST(UserDataContainer, NullContextsAndOutputs) {
    using namespace nbx::userdata;
    LogCapture log;
    EXPECT_EQ(AnalyzeUserDataInOneFrame(nullptr, nullptr, 0, nullptr, 0), -101);
    EXPECT_TRUE(log.has("[AnalyzeUserDataInOneFrame] _ptPara == NULL"));
    UserDataPara para{};
    EXPECT_EQ(InnerAnalyzeUserData(&para, nullptr, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeUserData] NULL == _pInParam || NULL == _pOut"));
    int32_t size = 20;
    EXPECT_EQ(InnerAnalyzeOldUserData(&para, 0, size, nullptr, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeOldUserData] NULL == _pInParam || NULL == _pOut"));
    EXPECT_EQ(InnerAnalyzeNewUserData(nullptr, 0, nullptr, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeNewUserData] NULL == _pInParam || NULL == _pOut"));
    UserDataOutTable table{};
    uint8_t payload[16] = {};
    para.pucPayload = payload;
    para.iPayloadLen = 16;
    para.iEncode = 21;
    // The payload has 16 bytes, so offset 17 lies past its end and is an error. Offset 16 is the
    // end itself, which the new container's function takes as nothing to read.
    EXPECT_EQ(InnerAnalyzeOldUserData(&para, 17, size, &table, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeOldUserData] OldUDLen(17) > FrameLen(16)."));
    EXPECT_EQ(InnerAnalyzeNewUserData(&para, 17, &table, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeNewUserData] OldUDLen(17) > FrameLen(16)."));
    // At the payload's end there is simply nothing.
    EXPECT_EQ(InnerAnalyzeNewUserData(&para, 16, &table, 0), 0);
}

// The frame is valid and would give 0 with a table, so the -101 comes from the null output alone
// and reaches the caller unchanged.
TEST(UserDataContainer, MaskSelectionWithNullOutputTable) {
    Bytes frame = old_frame(time_block());
    LogCapture log;
    EXPECT_EQ(Query(frame).mask(1).run(nullptr, 0), -101);
    EXPECT_TRUE(log.has("[InnerAnalyzeUserData] NULL == _pInParam || NULL == _pOut"));
}

}  // namespace

// The two exported entry points: request checks in order, the copy of short requests, the
// effective frame length and the choice of selection mode.
#include <cstring>

#include "support/test_support.h"
#include "support/userdata_support.h"

using namespace nbx::test;

namespace {

// 5097600 seconds are 59 days of 86400; January and February take 31 + 28 of them in a year
// without a leap day, so the tests can look for usMonth 3, which a zeroed output does not show.
// The 3 given to old_frame is the frame number that a report's iFrameNo must repeat.
Bytes time_frame(uint32_t seconds = 5097600) {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(seconds));
    return old_frame(b, 3);
}

// Some rows carry a second fault to pin the order: the first has length 0, a null frame and type
// 32 and must give -104, so the length is tested first; with length 100 the same null frame gives
// -102 before the type can give -100.
TEST(GetUserDataInfoEx, ChecksInOrder) {
    Bytes good = time_frame();
    Bytes bad = good;
    bad[4] ^= 1;  // uiFrameLen no longer adds up
    struct Case {
        const char* name;
        const void* frame;
        int32_t frame_len;
        int32_t type;
        int32_t result;
        const char* message;
    } cases[] = {
        {"iFrameLen 0 before the frame is looked at", nullptr, 0, 32, -104, "_iFrameLen <= 0"},
        {"negative iFrameLen", good.data(), -5, 0, -104, "_iFrameLen <= 0"},
        {"null frame before the type", nullptr, 100, 32, -102, "pFrmHeader == NULL"},
        {"shorter than a header", good.data(), 31, 0, -104, "_iFrameLen < SA_FRAME_HEADER_LEN"},
        {"invalid header", bad.data(), static_cast<int32_t>(bad.size()), 0, -102, "!IsValidFrameHeader"},
        {"type 32", good.data(), static_cast<int32_t>(good.size()), 32, -100,
         "_iType < GET_USERDATA_INFO_MIN || _iType > GET_USERDATA_INFO_MAX"},
        {"type -1", good.data(), static_cast<int32_t>(good.size()), -1, -100,
         "_iType < GET_USERDATA_INFO_MIN || _iType > GET_USERDATA_INFO_MAX"},
        {"type 254", good.data(), static_cast<int32_t>(good.size()), 254, -100,
         "_iType < GET_USERDATA_INFO_MIN || _iType > GET_USERDATA_INFO_MAX"},
        {"type 31", good.data(), static_cast<int32_t>(good.size()), 31, 0, nullptr},
        {"type 255", good.data(), static_cast<int32_t>(good.size()), 255, 0, nullptr},
    };
    for (const auto& c : cases) {
        UserDataInParam in{};
        in.iType = c.type;
        in.pFrmHeader = c.frame;
        in.iFrameLen = c.frame_len;
        in.iEncode = USERDATA_ENCODE_H264;
        UserDataAllInfo out{};
        // Made anew for each row, so the count of one report below shows that the first failed
        // check ends the call.
        LogCapture log;
        EXPECT_EQ(SA_GetUserDataInfoEx(&in, sizeof in, &out, sizeof out), c.result) << c.name;
        if (c.message) {
            ASSERT_EQ(log.reports().size(), 1u) << c.name;
            EXPECT_TRUE(log.has(std::string("func:SA_GetUserDataInfoEx, line: "))) << c.name;
            EXPECT_TRUE(log.reports()[0].find(c.message) != std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(log.reports().empty()) << c.name;
        }
    }
    LogCapture log;
    EXPECT_EQ(SA_GetUserDataInfoEx(nullptr, 72, nullptr, 0), -101);
    EXPECT_TRUE(log.has("pInParam == NULL"));
}

TEST(GetUserDataInfoEx, ShortRequestLeavesTheLaterFieldsZero) {
    Bytes frame = time_frame();
    Recorder rec;
    // An address that must not be dereferenced. Even the 72-byte call, which does copy it, has no
    // use for it, because the frame holds an unsplit block.
    UserDataFragBuf* never = reinterpret_cast<UserDataFragBuf*>(0x10);
    UserDataInParam in{};
    in.iType = 0;
    in.pFrmHeader = frame.data();
    in.iFrameLen = static_cast<int32_t>(frame.size());
    in.iEncode = USERDATA_ENCODE_H264;
    in.pfnCallback = &Recorder::callback;
    in.pvUser = &rec;
    in.pFragBuf = never;
    in.iTypeMask = 1;
    UserDataAbsTime out{};
    // 24 bytes: up to iEncode. No callback, no mask (the output is not a table).
    EXPECT_EQ(SA_GetUserDataInfoEx(&in, 24, &out, sizeof out), 0);
    EXPECT_EQ(out.usMonth, 3);
    EXPECT_TRUE(rec.reports.empty());
    // 20 bytes leave iEncode 0: an encoding without patterns.
    EXPECT_EQ(SA_GetUserDataInfoEx(&in, 20, &out, sizeof out), SA_USERDATA_UNUSABLE);
    // 0 or less copies nothing: iFrameLen is 0.
    EXPECT_EQ(SA_GetUserDataInfoEx(&in, 0, &out, sizeof out), -104);
    // Taken as unsigned, -8 would become a huge copy length, so the size has to be handled as a
    // signed number.
    EXPECT_EQ(SA_GetUserDataInfoEx(&in, -8, &out, sizeof out), -104);
    // More than 72 copies 72: the mask is seen, and the output must be a table.
    struct {
        UserDataInParam in;
        uint8_t junk[32];
    } longer;
    longer.in = in;
    std::memset(longer.junk, 0xFF, sizeof longer.junk);
    UserDataOutTable table{};
    UserDataAbsTime t{};
    table.tAbsTime.pvBuf = &t;
    EXPECT_EQ(SA_GetUserDataInfoEx(&longer.in, sizeof longer, &table, sizeof table), 0);
    EXPECT_EQ(t.usMonth, 3);
    // An exact list over the whole test: the recorder was named in the earlier requests too, and
    // none of those calls may have reported.
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{0, USERDATA_END_OF_FRAME}));
    EXPECT_EQ(rec.reports[0].info.iFrameNo, 3);
}

TEST(GetUserDataInfoEx, FrameLengthIsLoweredToTheHeadersAndNeverRaised) {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(0));
    Bytes frame = old_frame(b);
    Bytes longer = frame;
    // The header still states the old length, so the 100 added bytes must be ignored although
    // frame_len covers them.
    longer.resize(frame.size() + 100, 0xAA);
    UserDataAbsTime out{};
    Recorder rec;
    EXPECT_EQ(Query(longer, 0).frame_len(static_cast<int32_t>(longer.size())).record(rec).run(out), 0);
    EXPECT_EQ(rec.count(0), 1);
    // The caller's shorter length wins: the container no longer fits.
    Recorder cut;
    EXPECT_EQ(Query(frame, 0).frame_len(static_cast<int32_t>(frame.size() - 3)).record(cut).run(out),
              SA_USERDATA_UNUSABLE);
    EXPECT_TRUE(cut.reports.empty());
}

TEST(GetUserDataInfoEx, SelectionModes) {
    Bytes frame = time_frame();
    // Type selection with a null output still reports to the callback.
    Recorder rec;
    EXPECT_EQ(Query(frame, 0).record(rec).run(nullptr, 0), 0);
    EXPECT_EQ(rec.types(), (std::vector<int32_t>{0, USERDATA_END_OF_FRAME}));
    // A mask above 0 selects mask selection whatever iType says; 0 or less does not.
    for (int32_t type : {0, 7, 31, 255}) {
        UserDataOutTable table{};
        UserDataAbsTime t{};
        table.tAbsTime.pvBuf = &t;
        // Type 7 alone would select 0xFED5, which this frame lacks; the time arrives because bit 0
        // of the mask lets 0xFED3 through.
        EXPECT_EQ(Query(frame, type).mask(1).run(table), 0) << type;
        EXPECT_EQ(t.usMonth, 3) << type;
    }
    UserDataAllInfo all{};
    // -1 has all its bits set, yet the sign decides: the output is filled as a UserDataAllInfo and
    // not read as a table of buffers.
    EXPECT_EQ(Query(frame).mask(-1).run(all), 0);
    EXPECT_EQ(all.ucAbsTimeFlag, 1);
    EXPECT_EQ(all.tAbsTime.usMonth, 3);
}

// The two modes differ on a frame with nothing to find: selection by type returns 0, so 0 alone
// does not prove that the output was filled, while a mask gives SA_USERDATA_UNUSABLE. The 0x11
// filler holds no 00 00 01 start code, and the second frame adds no payload bytes.
TEST(GetUserDataInfoEx, FrameWithoutUserData) {
    Bytes frame = Frame().pad(65536, 0x11).build();
    Recorder rec;
    UserDataAllInfo all{};
    EXPECT_EQ(Query(frame).record(rec).run(all), 0);
    UserDataOutTable table{};
    EXPECT_EQ(Query(frame).mask(1).record(rec).run(table), SA_USERDATA_UNUSABLE);
    EXPECT_TRUE(rec.reports.empty());
    Bytes empty = Frame().build();
    EXPECT_EQ(Query(empty).record(rec).run(all), 0);
    EXPECT_EQ(Query(empty).mask(1).run(table), SA_USERDATA_UNUSABLE);
}

TEST(GetUserDataInfo, ShortFormIsH264TypeSelection) {
    Bytes frame = time_frame();
    UserDataAbsTime out{};
    EXPECT_EQ(SA_GetUserDataInfo(0, frame.data(), static_cast<int32_t>(frame.size()), &out, sizeof out), 0);
    EXPECT_EQ(out.usMonth, 3);
    UserDataAllInfo all{};
    EXPECT_EQ(SA_GetUserDataInfo(255, frame.data(), static_cast<int32_t>(frame.size()), &all, sizeof all), 0);
    EXPECT_EQ(all.ucAbsTimeFlag, 1);
    // An H.265 frame is not seen by the short form.
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    Bytes h265 = old_frame(b, 1, Codec::H265);
    // Zeroed first, because the call returns 0 here as well; only the year staying 0 shows that
    // nothing was decoded.
    UserDataAbsTime none{};
    EXPECT_EQ(SA_GetUserDataInfo(0, h265.data(), static_cast<int32_t>(h265.size()), &none, sizeof none), 0);
    EXPECT_EQ(none.usYear, 0);
    // The codes of the long form come through.
    EXPECT_EQ(SA_GetUserDataInfo(40, frame.data(), static_cast<int32_t>(frame.size()), &out, sizeof out), -100);
    EXPECT_EQ(SA_GetUserDataInfo(0, frame.data(), 0, &out, sizeof out), -104);
}

// Both calls also pass length 0, which the long form answers with -104, so -101 shows that the
// pointers are checked first. &frame serves only as a non-null output and is not written, since
// the call ends at that check.
TEST(GetUserDataInfo, NullBuffersBeforeAnythingElse) {
    Bytes frame = time_frame();
    LogCapture log;
    EXPECT_EQ(SA_GetUserDataInfo(0, frame.data(), 0, nullptr, 0), -101);
    EXPECT_EQ(SA_GetUserDataInfo(99, nullptr, 0, &frame, 0), -101);
    EXPECT_EQ(log.count("_pucFrameBuf == NULL || _pvOutBuf == NULL"), 2);
    // The name in the log is the short form's own, so this check is not left to the long form.
    EXPECT_TRUE(log.has("func:SA_GetUserDataInfo, line: "));
}

}  // namespace

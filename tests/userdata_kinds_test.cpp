// The kind table: which tag each iType selects, which tags each mask bit lets through, and
// the callback contract of DevCallbackFunc.
#include "support/test_support.h"
#include "support/userdata_support.h"
#include "userdata/para.h"

using namespace nbx::userdata;
using nbx::test::LogCapture;

namespace {

TEST(Kinds, TagSelectedByEachType) {
    // Indexed by iType. Type 11 and types 20 to 31 have no tag of their own here and give 0xFED3,
    // the same as type 0.
    const uint32_t want[32] = {
        0xFED3, 0xFED1, 0xFED4, 0xFED2, 0x0001, 0xFEDA, 0xFED9, 0xFED5, 0xFEDC, 0xFEDD, 0xFEDE,
        0xFED3, 0xFEDF, 0xFEE0, 0xFEE1, 0xFEE2, 0xFEE8, 0xFEE9, 0xFEE6, 0xFEE7, 0xFED3, 0xFED3,
        0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3, 0xFED3,
    };
    for (int32_t t = 0; t < 32; ++t) EXPECT_EQ(TagForType(t), want[t]) << t;
    EXPECT_EQ(TagForType(255), 0xFFFFu);
}

// Mask bits do not mirror the types throughout: bits 20 to 30 have tags although those types fall
// back to 0xFED3, bit 3 stands for both 0xFED2 and 0xFEE3, and no tag listed here has bit 11.
TEST(Kinds, MaskBitOfEachTag) {
    struct Case {
        uint32_t tag;
        int bit;
    } cases[] = {
        {0xFED3, 0},  {0xFED1, 1},  {0xFED4, 2},  {0xFED2, 3},  {0xFEE3, 3},  {0x0001, 4},
        {0xFEDA, 5},  {0xFED9, 6},  {0xFED5, 7},  {0xFEDC, 8},  {0xFEDD, 9},  {0xFEDE, 10},
        {0xFEDF, 12}, {0xFEE0, 13}, {0xFEE1, 14}, {0xFEE2, 15}, {0xFEE8, 16}, {0xFEE9, 17},
        {0xFEE6, 18}, {0xFEE7, 19}, {0xFEEA, 20}, {0xFEEB, 21}, {0xFEE4, 22}, {0xFEE5, 23},
        {0xFEEC, 24}, {0xFEED, 25}, {0xFEEE, 26}, {0xFEEF, 27}, {0xFEF1, 28},
        // The watermark kinds carry the bits of their type codes.
        {0xFEF2, 29}, {0xFEF3, 30},
        // Tags without a bit.
        {0xFED6, -1}, {0xFED7, -1}, {0xFED8, -1}, {0xFEDB, -1}, {0xFEF0, -1}, {0xFEF4, -1},
        {0x0000, -1}, {0x0002, -1}, {0xFFFF, -1},
    };
    for (auto c : cases) {
        EXPECT_EQ(KindBitForTag(c.tag), c.bit) << std::hex << c.tag;
        // Ends at bit 30: bit 31 is the sign, and a negative mask lets nothing through, as the -1
        // and INT32_MIN checks show.
        for (int bit = 0; bit < 31; ++bit)
            EXPECT_EQ(IsTypeInMask(1 << bit, c.tag) != 0, bit == c.bit) << std::hex << c.tag << " " << bit;
        EXPECT_EQ(IsTypeInMask(0x7FFFFFFF, c.tag) != 0, c.bit >= 0) << std::hex << c.tag;
        EXPECT_EQ(IsTypeInMask(-1, c.tag), 0);
        EXPECT_EQ(IsTypeInMask(INT32_MIN, c.tag), 0);
    }
}

// Only calls starts with a value; the other fields are unset until remember has run, so check
// calls before reading them.
struct Seen {
    int calls = 0;
    int32_t id, type, len;
    const void* data;
    UserDataFrameInfo info;
    void* user;
};

int remember(int32_t id, int32_t type, const void* data, int32_t len,
             const UserDataFrameInfo* info, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->id = id;
    s->type = type;
    s->data = data;
    s->len = len;
    // Copied by value, so the checks made after DevCallbackFunc has returned do not depend on how
    // long the pointer stays good.
    s->info = *info;
    s->user = user;
    return 123;
}

TEST(DevCallback, PassesTheReportAndTheFrameInformation) {
    // Values with high bits set catch wrong widths: -77 must keep its sign, 0xF3 must come out as
    // 243, and 0xDEADBEEF must keep its bits in a signed field.
    nbx::framekit::Bytes frame = nbx::test::Frame().frame_no(-77).attr(0xF3).param(0xDEADBEEF).build();
    Seen seen;
    UserDataPara para{};
    para.iCallbackId = 5;
    para.pfnCallback = &remember;
    para.pvUser = &seen;
    para.pFrmHeader = frame.data();
    const uint8_t data[3] = {1, 2, 3};
    DevCallbackFunc(44, &para, data, 3);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.id, 5);
    EXPECT_EQ(seen.type, 44);
    EXPECT_EQ(seen.data, data);
    EXPECT_EQ(seen.len, 3);
    EXPECT_EQ(seen.user, &seen);
    EXPECT_EQ(seen.info.iSize, 16);
    EXPECT_EQ(seen.info.iFrameNo, -77);
    EXPECT_EQ(seen.info.iFrameAttr, 0xF3);
    EXPECT_EQ(seen.info.iFrameParam, static_cast<int32_t>(0xDEADBEEF));

    // The earlier values still sit in seen.info, so the zeros below prove that a null header
    // yields a freshly filled record, with iSize still 16.
    para.pFrmHeader = nullptr;
    DevCallbackFunc(45, &para, nullptr, 0);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.info.iSize, 16);
    EXPECT_EQ(seen.info.iFrameNo, 0);
    EXPECT_EQ(seen.info.iFrameAttr, 0);
    EXPECT_EQ(seen.info.iFrameParam, 0);
}

TEST(DevCallback, NoCallbackAndNoContext) {
    UserDataPara para{};
    LogCapture log;
    // A missing callback is normal and stays silent; a missing context is an error and is logged.
    DevCallbackFunc(1, &para, nullptr, 0);
    EXPECT_TRUE(log.lines().empty());
    DevCallbackFunc(1, nullptr, nullptr, 0);
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_TRUE(log.has("func:DevCallbackFunc"));
    EXPECT_TRUE(log.has("_ptPara == NULL"));
}

}  // namespace

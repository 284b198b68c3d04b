/*
 * Checks the frame header rules and the stream information query on records built in memory, with
 * no runtime started. The header() helper zeroes a FrameHeader and sets only its length and
 * extension fields; tests that need other fields set them afterwards. The query tests pass such a
 * header with a descriptor byte array to SA_GetStreamInfo and look at its return codes, the record
 * it fills and how many bytes it writes.
 */
#include <cstring>

#include "nebrix/stream.h"
#include "stream/frame_header.h"
#include "support/test_support.h"

namespace {

FrameHeader header(uint32_t frame_len, uint32_t payload_len, uint16_t ext_count = 0,
                   uint16_t ext_unit_len = 0) {
    FrameHeader h{};
    h.uiFrameLen = frame_len;
    h.uiPayloadLen = payload_len;
    h.usExtCount = ext_count;
    h.usExtUnitLen = ext_unit_len;
    return h;
}

struct ValidityCase {
    FrameHeader h;
    bool valid;
};

TEST(FrameHeader, ValidityRule) {
    // A valid uiFrameLen equals 32 + uiPayloadLen + units * usExtUnitLen and is at most 0x300000,
    // where units is the sum of the two bytes of usExtCount. For 0x0203 and 16 that is 32 + 1000 +
    // 5 * 16 = 1112.
    const ValidityCase cases[] = {
        {header(32, 0), true},
        {header(0x300000, 0x300000 - 32), true},
        {header(0x300001, 0x300000 - 31), false},  // adds up, but too long
        {header(0x300000 + 32, 0x300000), false},
        {header(33, 0), false},
        {header(1112, 1000, 0x0203, 16), true},  // (2 + 3) units of 16 bytes
        {header(1111, 1000, 0x0203, 16), false},
        {header(32 + 8, 0, 0x0100, 8), true},  // a high-byte count alone is one unit
        {header(32 + 8, 0, 0x0001, 8), true},
        {header(32 + 510 * 0xFFFF, 0, 0xFFFF, 0xFFFF), false},  // above the frame limit
        {header(0xFFFFFFFF, 0xFFFFFFDF), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nbx::stream::IsValidFrameHeader(&c.h), c.valid)
            << c.h.uiFrameLen << " " << c.h.uiPayloadLen << " " << c.h.usExtCount;
}

TEST(FrameHeader, UninterpretedBytesDoNotMatter) {
    FrameHeader h = header(100, 68);
    std::memset(h.aucHead, 0xAB, 4);
    h.ucFrameAttr = 0xFF;
    std::memset(h.aucSpare, 0xCD, 3);
    h.iFrameNo = -5;
    h.uiFrameParam = 0xDEADBEEF;
    std::memset(h.usSpare, 0xEE, 2);
    h.usFlags = 0xFFFF;
    EXPECT_TRUE(nbx::stream::IsValidFrameHeader(&h));
}

TEST(FrameHeader, EncryptionStateIsTheLowTwoBits) {
    FrameHeader h = header(32, 0);
    for (uint16_t flags : {0, 1, 3, 0xFFFD, 0x0004})
        EXPECT_FALSE(nbx::stream::IsEncryptFrameHeader(&(h.usFlags = flags, h))) << flags;
    // 0xABCE ends in binary 1110, so the low two bits are 2. Clearing them leaves 1100, which is
    // 0xABCC, with the upper bits untouched.
    h.usFlags = 0xABCE;  // state 2 with other bits set
    EXPECT_TRUE(nbx::stream::IsEncryptFrameHeader(&h));
    nbx::stream::ClearEncryptFrameHeader(&h);
    EXPECT_EQ(h.usFlags, 0xABCC);
    nbx::stream::ClearEncryptFrameHeader(nullptr);
}

TEST(StreamInfoQuery, CodesInOrder) {
    unsigned char desc[88] = {0};
    FrameHeader good = header(32, 0);
    FrameHeader bad = header(31, 0);
    StreamInfo out{};
    // With everything missing, the null output is reported first; the next call supplies it and
    // gets -2 for the null header, although the descriptor is null too. The calls after that have
    // one fault each.
    EXPECT_EQ(SA_GetStreamInfo(nullptr, 0, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(SA_GetStreamInfo(nullptr, 0, nullptr, 0, &out, 28), -2);
    EXPECT_EQ(SA_GetStreamInfo(desc, 88, &bad, 0, &out, 28), -3);
    EXPECT_EQ(SA_GetStreamInfo(nullptr, 88, &good, 0, &out, 28), -4);
    EXPECT_EQ(SA_GetStreamInfo(desc, 87, &good, 0, &out, 28), -5);
    EXPECT_EQ(SA_GetStreamInfo(desc, 88, &good, 0, &out, 28), 0);
}

TEST(StreamInfoQuery, FillsTheRecordFromDescriptorAndHeader) {
    unsigned char desc[100] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0x99};
    FrameHeader h = header(32, 0);
    h.ucFrameAttr = 0xF0;
    h.uiFrameParam = 0x80000001;
    StreamInfo out;
    // A non-zero fill, so a field the query leaves unwritten cannot pass for a zero, iAlwaysZero
    // above all.
    std::memset(&out, 0x55, sizeof out);
    ASSERT_EQ(SA_GetStreamInfo(desc, 100, &h, 123, &out, sizeof out), 0);
    // Descriptor words are 16 bits, low byte first: 0x03 0x04 at offset 2 give 0x0403.
    EXPECT_EQ(out.iDescWord1, 0x0403);
    EXPECT_EQ(out.iDescWord2, 0xFFFF) << "zero-extended";
    EXPECT_EQ(out.iFrameParam, static_cast<int32_t>(0x80000001));
    EXPECT_EQ(out.iFrameAttr, 0xF0);
    EXPECT_EQ(out.iAlwaysOne, 1);
    EXPECT_EQ(out.iDescWord0, 0x0201);
    EXPECT_EQ(out.iAlwaysZero, 0);
}

TEST(StreamInfoQuery, CopiesOnlyWhatTheOutputLengthAllows) {
    unsigned char desc[88] = {1, 0, 2, 0, 3, 0};
    FrameHeader h = header(32, 0);
    for (int32_t len : {16, -1, 0, 200}) {
        unsigned char out[64];
        std::memset(out, 0xAA, sizeof out);
        ASSERT_EQ(SA_GetStreamInfo(desc, 88, &h, 0, out, len), 0);
        // A negative length copies nothing and 200 is cut to the size of the record, yet both
        // calls return 0.
        std::size_t copied = len < 0 ? 0 : std::min<std::size_t>(len, sizeof(StreamInfo));
        for (std::size_t i = copied; i < sizeof out; ++i)
            ASSERT_EQ(out[i], 0xAA) << "len " << len << " byte " << i;
        if (copied >= 4) {
            // The record begins with iDescWord1, whose low byte is the 2 at desc[2].
            EXPECT_EQ(out[0], 2);
        }
    }
}

}  // namespace

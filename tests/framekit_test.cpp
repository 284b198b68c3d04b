// The frame builder: what it writes must be what the parser and the header rule expect.
#include <cstring>

#include "framekit/frame_builder.h"
#include "nebrix/stream.h"
#include "stream/frame_header.h"
#include "support/test_support.h"
#include "userdata/emulation_prevention.h"

using namespace nbx::framekit;

namespace {

TEST(FrameKit, SizeField) {
    struct Case {
        std::size_t n;
        Bytes want;
    } cases[] = {{0, {0}}, {9, {9}}, {254, {254}}, {255, {0xFF, 0}}, {520, {0xFF, 0xFF, 10}},
                 {10240, Bytes(40, 0xFF)}};
    // 10240 = 40 * 255 + 40, so forty 0xFF bytes are followed by 40. The last byte is written even
    // when the remainder is 0, as 255 shows with FF 00.
    cases[5].want.push_back(40);
    for (const auto& c : cases) EXPECT_EQ(size_field(c.n), c.want) << c.n;
}

TEST(FrameKit, EscapeRoundTripsThroughTheParsersRemoval) {
    // A 3 is put in after two zeros when the next byte is 0, 1 or 3, but not before a 4 or at the
    // end of the data. The count of zeros restarts after it, so four zeros need just one 3.
    struct Case {
        Bytes raw;
        Bytes stored;
    } cases[] = {
        {{0, 0, 1}, {0, 0, 3, 1}},
        {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 3}, {0, 0, 3, 3}},
        {{1, 0, 0}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape(c.raw), c.stored);
        Bytes back(c.raw.size());
        // size goes in as the number of raw bytes wanted and comes back as the number of stored
        // bytes read: 3 becomes 4 for 0 0 1.
        int32_t size = static_cast<int32_t>(c.raw.size());
        ASSERT_TRUE(nbx::userdata::RemoveEmulationPrevention(c.stored.data(), c.stored.size(),
                                                             back.data(), size, 100));
        EXPECT_EQ(back, c.raw);
        EXPECT_EQ(size, static_cast<int32_t>(c.stored.size()));
    }
}

TEST(FrameKit, BlockAndContainerLayout) {
    Block b;
    // A record is a two-byte id, a two-byte length and the data, low bytes first. The two take 8 +
    // 5 = 13 bytes, and the block's own 8-byte header makes 21.
    b.record(0xFED3, le32(0x04030201)).record(0x0001, {9});
    EXPECT_EQ(b.bytes(), (Bytes{'T', 'D', 'S', 'T', 2, 0, 13, 0, 0xD3, 0xFE, 4, 0, 1, 2, 3, 4,
                                0x01, 0x00, 1, 0, 9}));
    Bytes s = sei(Codec::H265, Container::New, b.bytes());
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), (Bytes{0, 0, 0, 1, 0x4E, 0x01, 0xF1, 21}));
    EXPECT_EQ(s.back(), 0x80);
    EXPECT_EQ(s.size(), 8 + 21 + 1u);
    EXPECT_EQ(pattern(Codec::H264, Container::Old), (Bytes{0, 0, 0, 1, 6, 0xF0}));
}

TEST(FrameKit, FramesHaveValidHeaders) {
    Bytes f = Frame().frame_no(-3).attr(9).param(77).ext_units(2, 3, 16).pad(1000).build();
    // 2 + 3 units of 16 bytes make the 80 bytes after the payload. The count field holds 2 in its
    // high byte and 3 in its low byte.
    ASSERT_EQ(f.size(), 32 + 1000 + 80u);
    EXPECT_TRUE(nbx::stream::IsValidFrameHeader(f.data()));
    nbx::stream::HeaderView h{f.data()};
    EXPECT_EQ(h.frame_no(), -3);
    EXPECT_EQ(h.payload_len(), 1000u);
    EXPECT_EQ(h.ext_count(), 0x0203);
    // The real length is 32 + 10 = 42, so a field of 41 must be refused.
    Bytes bad = Frame().pad(10).frame_len_field(41).build();
    EXPECT_FALSE(nbx::stream::IsValidFrameHeader(bad.data()));
}

TEST(FrameKit, EncryptHookSeesTheSpanAfterTheHeader) {
    std::size_t seen = 0;
    int32_t seen_no = 0;
    Bytes f = Frame().frame_no(12).flags(0xFFF1).pad(100, 0x11).encrypt([&](std::span<uint8_t> s, int32_t no) {
        seen = s.size();
        seen_no = no;
        for (auto& b : s) b ^= 0xFF;
    }).build();
    EXPECT_EQ(seen, 64u);
    EXPECT_EQ(seen_no, 12);
    EXPECT_TRUE(nbx::stream::IsEncryptFrameHeader(f.data()));
    // Encrypting changes the low two flag bits from 1 to 2 and keeps the others, so 0xFFF1 becomes
    // 0xFFF2.
    EXPECT_EQ(nbx::stream::HeaderView{f.data()}.flags(), 0xFFF2);
    EXPECT_EQ(f[32], 0xEE);
    // The first payload byte after the 64-byte span is untouched, though the payload is 100 bytes
    // long.
    EXPECT_EQ(f[32 + 64], 0x11);
}

TEST(FrameKit, FragmentsCarryTheWholeBlocksHeaderFirst) {
    Block whole;
    whole.record(1, Bytes(50, 7));
    // The record takes 4 + 50 = 54 bytes. Two pieces of 20 leave 14, which go into a third
    // fragment. The first fragment is 28 bytes long, its 8-byte header included.
    const std::size_t pieces[] = {20, 20};
    auto parts = fragments(whole, pieces);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(std::string(parts[0].begin(), parts[0].begin() + 4), "TDSS");
    EXPECT_EQ(parts[0][4], 1);   // record count of the whole block
    EXPECT_EQ(parts[0][6], 54);  // uiDataLen of the whole block
    EXPECT_EQ(parts[0].size(), 28u);
    EXPECT_EQ(std::string(parts[1].begin(), parts[1].begin() + 4), "TDSC");
    EXPECT_EQ(parts[1][4], 1);  // its index
    EXPECT_EQ(parts[1][6], 20);
    EXPECT_EQ(std::string(parts[2].begin(), parts[2].begin() + 4), "TDSE");
    EXPECT_EQ(parts[2][6], 14);
}

}  // namespace

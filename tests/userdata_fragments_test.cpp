// Blocks split over frames: "TDSS", "TDSC" and "TDSE" fragments collected in the caller's
// fragment buffer and reassembled.
#include <cstring>
#include <memory>

#include "support/test_support.h"
#include "support/userdata_support.h"

using namespace nbx::test;

namespace {

class Fragments : public ::testing::Test {
protected:
    // A block of three records split into first / continuation / last fragments.
    void SetUp() override {
        whole_.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
        whole_.record(0xFE50, Bytes(30, 0x5A));
        whole_.record(USERDATA_TAG_USER_DEFINED, Bytes(20, 0x33));
        const std::size_t pieces[] = {10, 25};
        parts_ = nbx::framekit::fragments(whole_, pieces);
        ASSERT_EQ(parts_.size(), 3u);
        std::memset(buf_.get(), 0, sizeof *buf_);
    }

    Bytes frame(std::size_t part, int32_t frame_no) const {
        return Frame().frame_no(frame_no).append(sei(Codec::H264, Container::Old, parts_[part])).build();
    }
    int32_t feed(std::size_t part, int32_t frame_no, bool mask = false) {
        Bytes f = frame(part, frame_no);
        Query q(f);
        q.record(rec_).frag(*buf_);
        if (mask) return q.type(0).mask(0x7FFFFFFF).run(table_);
        return q.run(all_);
    }
    Bytes buffer() const { return bytes_of(buf_.get(), sizeof *buf_); }

    Block whole_;
    std::vector<Bytes> parts_;
    std::unique_ptr<UserDataFragBuf> buf_ = std::make_unique<UserDataFragBuf>();
    Recorder rec_;
    UserDataAllInfo all_{};
    UserDataOutTable table_{};
};

TEST_F(Fragments, InOrderTheyReassembleUnderTheFirstHeader) {
    EXPECT_EQ(feed(0, 100), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(buf_->iFirstFrameNo, 100);
    EXPECT_EQ(buf_->iLastFrameNo, 100);
    EXPECT_EQ(buf_->iFragCount, 1);
    EXPECT_EQ(buf_->aiFragLen[0], static_cast<int32_t>(parts_[0].size()));
    EXPECT_EQ(feed(1, 101), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(buf_->iLastFrameNo, 101);
    EXPECT_EQ(buf_->iFragCount, 2);
    EXPECT_EQ(buf_->aiFragLen[1], 25);
    EXPECT_TRUE(rec_.reports.empty());  // no end of frame for stored fragments

    EXPECT_EQ(feed(2, 102), 0);
    EXPECT_EQ(rec_.types(), (std::vector<int32_t>{USERDATA_KIND_ABSOLUTE_TIME, 0xFE50,
                                                  USERDATA_KIND_USER_DEFINED, USERDATA_END_OF_FRAME}));
    EXPECT_EQ(rec_.reports[1].data, Bytes(30, 0x5A));
    EXPECT_EQ(rec_.reports[0].info.iFrameNo, 102);
    EXPECT_EQ(all_.tAbsTime.usMonth, 3);
    EXPECT_EQ(all_.tUserDefine.iDataLen, 20);
    // The buffer stays as it was until the next first fragment.
    EXPECT_EQ(buf_->iFirstFrameNo, 100);
}

TEST_F(Fragments, MaskSelectionReassemblesToo) {
    UserDataAbsTime t{};
    table_.tAbsTime.pvBuf = &t;
    EXPECT_EQ(feed(0, 7, true), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(feed(1, 8, true), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(feed(2, 9, true), 0);
    EXPECT_EQ(t.usMonth, 3);
    EXPECT_EQ(rec_.count(0xFE50), 0);  // no mask bit
    EXPECT_EQ(rec_.count(USERDATA_KIND_USER_DEFINED), 1);
}

TEST_F(Fragments, AContinuationClaimingMoreThanItHoldsIsStoredWithZerosBeyondIt) {
    // A large block first, so that the memory the working block takes holds other bytes
    // than zeros.
    Block big;
    big.record(0xFE50, Bytes(900, 0xAB));
    Bytes first = Frame().frame_no(1).append(sei(Codec::H264, Container::Old, big.bytes())).build();
    UserDataAllInfo ignored{};
    EXPECT_EQ(Query(first).record(rec_).run(ignored), 0);

    EXPECT_EQ(feed(0, 100), SA_USERDATA_FRAGMENT_STORED);
    Bytes cont = {'T', 'D', 'S', 'C', 1, 0, 100, 0};  // 100 bytes claimed, 20 there
    cont.resize(8 + 20, 0x5C);
    Bytes f = Frame().frame_no(101).append(sei(Codec::H264, Container::Old, cont)).build();
    EXPECT_EQ(Query(f).record(rec_).frag(*buf_).run(all_), SA_USERDATA_FRAGMENT_STORED);
    ASSERT_EQ(buf_->aiFragLen[1], 100);
    Bytes want(20, 0x5C);
    want.resize(100, 0);
    EXPECT_EQ(bytes_of(buf_->aaucFrag[1], 100), want);
}

TEST_F(Fragments, OutOfOrderIsRefusedAndLeavesTheBufferAlone) {
    ASSERT_EQ(feed(0, 100), SA_USERDATA_FRAGMENT_STORED);
    ASSERT_EQ(feed(1, 101), SA_USERDATA_FRAGMENT_STORED);
    Bytes before = buffer();
    LogCapture log;
    EXPECT_EQ(feed(1, 101), SA_USERDATA_UNUSABLE);  // the same continuation again
    EXPECT_EQ(feed(2, 103), SA_USERDATA_UNUSABLE);  // a frame missing
    EXPECT_EQ(feed(1, 111), SA_USERDATA_UNUSABLE);  // ten frames past the first
    EXPECT_EQ(buffer(), before);
    EXPECT_TRUE(log.reports().empty());
    EXPECT_TRUE(rec_.reports.empty());
    EXPECT_EQ(feed(2, 102), 0);  // the right one still completes the block
}

TEST_F(Fragments, LastRightAfterFirstAndANewFirstStartsOver) {
    ASSERT_EQ(feed(0, 50), SA_USERDATA_FRAGMENT_STORED);
    ASSERT_EQ(feed(1, 51), SA_USERDATA_FRAGMENT_STORED);
    // A new first fragment from another frame clears the buffer first.
    ASSERT_EQ(feed(0, 60), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(buf_->iFirstFrameNo, 60);
    EXPECT_EQ(buf_->aiFragLen[1], 0);
    EXPECT_EQ(buf_->aaucFrag[1][0], 0);
    // Without the continuation the block is short of its uiDataLen.
    LogCapture log;
    EXPECT_EQ(feed(2, 61), SA_USERDATA_UNUSABLE);
    EXPECT_TRUE(log.has("[AnalyzeUserDataInOneFrame] Header.uiDataLen="));
}

TEST_F(Fragments, NoFragmentBuffer) {
    for (std::size_t part : {0, 1, 2}) {
        Bytes f = frame(part, 1);
        UserDataAllInfo all{};
        EXPECT_EQ(Query(f).run(all), SA_USERDATA_UNUSABLE) << part;
        UserDataOutTable table{};
        EXPECT_EQ(Query(f).mask(1).run(table), SA_USERDATA_UNUSABLE) << part;
    }
}

TEST_F(Fragments, FragmentBufferLengthDecidesWhatIsCleared) {
    ASSERT_EQ(feed(0, 10), SA_USERDATA_FRAGMENT_STORED);
    ASSERT_EQ(feed(1, 11), SA_USERDATA_FRAGMENT_STORED);
    // A length of 0 clears nothing: the old first frame number stays.
    Bytes f = frame(0, 20);
    UserDataAllInfo all{};
    EXPECT_EQ(Query(f).frag(*buf_, 0).run(all), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(buf_->iFirstFrameNo, 10);
    EXPECT_EQ(buf_->iLastFrameNo, 20);
    EXPECT_EQ(buf_->aiFragLen[1], 25);
    // A length beyond the record clears the record and nothing after it.
    struct {
        UserDataFragBuf buf;
        uint8_t after[16];
    } wide;
    std::memset(&wide, 0xAB, sizeof wide);
    EXPECT_EQ(Query(f).frag(wide.buf, sizeof wide).run(all), SA_USERDATA_FRAGMENT_STORED);
    EXPECT_EQ(wide.buf.iFirstFrameNo, 20);
    EXPECT_EQ(wide.buf.aiFragLen[1], 0);
    EXPECT_EQ(wide.after[0], 0xAB);
}

TEST_F(Fragments, OversizedPiecesAreRefusedWithTheBufferUnchanged) {
    ASSERT_EQ(feed(0, 100), SA_USERDATA_FRAGMENT_STORED);
    Bytes before = buffer();
    // A continuation or last fragment that says it carries more than a 1024-byte slot.
    for (BlockFlag flag : {BlockFlag::Continuation, BlockFlag::Last}) {
        Block b(flag);
        b.raw(Bytes(40, 1));
        b.count(1).data_len(1025);
        Bytes block = b.bytes();
        // The old container's 1024 exception keeps the length check out of the way.
        block.resize(1024, 0);
        Bytes f = Frame().frame_no(101).append(sei(Codec::H264, Container::Old, block)).build();
        UserDataAllInfo all{};
        EXPECT_EQ(Query(f).frag(*buf_).run(all), SA_USERDATA_UNUSABLE);
        EXPECT_EQ(buffer(), before);
    }
}

TEST_F(Fragments, ABufferThatWouldOverfillTheWorkingBlockIsRefused) {
    ASSERT_EQ(feed(0, 100), SA_USERDATA_FRAGMENT_STORED);
    // As if ten slots of 1024 bytes had been collected; the last piece does not fit.
    buf_->iFragCount = 10;
    for (auto& n : buf_->aiFragLen) n = 1024;
    Bytes before = buffer();
    Bytes f = frame(2, 101);
    UserDataAllInfo all{};
    EXPECT_EQ(Query(f).frag(*buf_).record(rec_).run(all), SA_USERDATA_UNUSABLE);
    EXPECT_EQ(buffer(), before);
    EXPECT_TRUE(rec_.reports.empty());
    // Lengths no fragment could have left there are refused the same way.
    buf_->iFragCount = 2;
    buf_->aiFragLen[1] = -5;
    EXPECT_EQ(Query(f).frag(*buf_).run(all), SA_USERDATA_UNUSABLE);
}

TEST_F(Fragments, ReassemblyUpTo10240Bytes) {
    // Ten slots and a last piece: a block much larger than one old container.
    Block big;
    for (int i = 0; i < 10; ++i) big.record(static_cast<uint16_t>(0xFE60 + i), Bytes(996, static_cast<uint8_t>(i)));
    std::vector<std::size_t> pieces(10, 1000);
    pieces[0] = 1000 - 8;  // the first fragment's header counts against its 1024 bytes
    auto parts = nbx::framekit::fragments(big, pieces);
    ASSERT_EQ(parts.size(), 11u);
    int32_t rc = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Bytes f = Frame().frame_no(static_cast<int32_t>(200 + i)).append(sei(Codec::H264, Container::Old, parts[i])).build();
        UserDataAllInfo all{};
        rc = Query(f).frag(*buf_).record(rec_).run(all);
        if (i + 1 < parts.size()) {
            EXPECT_EQ(rc, SA_USERDATA_FRAGMENT_STORED) << i;
        }
    }
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(rec_.reports.size(), 11u);
    EXPECT_EQ(rec_.reports[9].data, Bytes(996, 9));
}

}  // namespace

// SA_GetUserDataReports: the reports of a query gathered into one list. The list must say
// exactly what the callback of the same query hears, and leave the outputs as that query
// leaves them; on top of it come the flags, the stored scaled regions and lists too short.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/userdata_support.h"

using namespace nbx::test;

namespace {

struct Entry {
    int32_t type;
    int32_t flags;
    Bytes data;
    bool operator==(const Entry&) const = default;
};

// Walks a list as a caller does; every entry must lie whole inside the used bytes and end
// in zero padding.
std::vector<Entry> parse(const uint8_t* list, int32_t used) {
    std::vector<Entry> out;
    int32_t pos = 0;
    while (pos < used) {
        UserDataReport h;
        EXPECT_LE(pos + 16, used);
        std::memcpy(&h, list + pos, sizeof h);
        EXPECT_EQ(h.iNext % USERDATA_REPORT_ALIGN, 0);
        EXPECT_EQ(h.iNext, (16 + h.iDataLen + 7) / 8 * 8);
        EXPECT_LE(pos + h.iNext, used);
        if (h.iNext <= 0 || pos + h.iNext > used) break;
        for (int32_t i = 16 + h.iDataLen; i < h.iNext; ++i) EXPECT_EQ(list[pos + i], 0) << "padding";
        out.push_back({h.iType, h.iFlags, Bytes(list + pos + 16, list + pos + 16 + h.iDataLen)});
        pos += h.iNext;
    }
    EXPECT_EQ(pos, used);
    return out;
}

// Every output a query can write, with each slot of the table given a buffer, as a binding
// sets them up; two of them compare byte for byte.
struct Outputs {
    UserDataOutTable table{};
    UserDataOsdEx osd{};
    UserDataRegionList regions{};
    UserDataAbsTime abs_time{};
    UserDataLprInfo lpr{};
    uint8_t demographics[USERDATA_DEMOGRAPHICS_LEN] = {};
    uint8_t vital[USERDATA_VITAL_SIGNS_LEN] = {};
    uint8_t ldc[USERDATA_LDC_LEN] = {};
    uint8_t zf[USERDATA_ZF_MARK_LEN] = {};
    uint8_t ts_old[USERDATA_VCA_TIMESTAMP_LEN] = {};
    uint8_t ts_new[USERDATA_VCA_TIMESTAMP_LEN] = {};
    UserDataUserDefine user{};
    uint8_t attr_old[512] = {}, attr_new[512] = {}, wm_video[512] = {}, wm_user[512] = {};
    UserDataAllInfo all{};

    Outputs() {
        lpr.iEntryLimit = USERDATA_LPR_PLATE_LEN;
        all.tLpr.iEntryLimit = USERDATA_LPR_PLATE_LEN;
        auto slot = [](UserDataOutSlot& s, void* p, std::size_t n) {
            s.pvBuf = p;
            s.iLen = static_cast<int32_t>(n);
        };
        slot(table.tOsdEx, &osd, sizeof osd);
        slot(table.tRegionList, &regions, sizeof regions);
        slot(table.tAbsTime, &abs_time, sizeof abs_time);
        slot(table.tLpr, &lpr, sizeof lpr);
        slot(table.tDemographics, demographics, sizeof demographics);
        slot(table.tVitalSigns, vital, sizeof vital);
        slot(table.tLdc, ldc, sizeof ldc);
        slot(table.tZFMark, zf, sizeof zf);
        slot(table.tVcaTimestampOld, ts_old, sizeof ts_old);
        slot(table.tUserDefine, &user, sizeof user);
        slot(table.tVcaTargetAttrOld, attr_old, sizeof attr_old);
        slot(table.tVcaTimestampNew, ts_new, sizeof ts_new);
        slot(table.tVcaTargetAttrNew, attr_new, sizeof attr_new);
        slot(table.tWaterMarkVideo, wm_video, sizeof wm_video);
        slot(table.tWaterMarkUser, wm_user, sizeof wm_user);
    }
    // The records, without the table's addresses (which differ between two Outputs).
    Bytes records() const {
        Bytes b = bytes_of(&osd, offsetof(Outputs, all) + sizeof all - offsetof(Outputs, osd));
        for (int i = 0; i < 15; ++i) {
            const auto* s = reinterpret_cast<const UserDataOutSlot*>(&table) + i;
            Bytes len = le32(static_cast<uint32_t>(s->iLen));
            b.insert(b.end(), len.begin(), len.end());
        }
        b.push_back(table.pucRemain != nullptr);
        Bytes rest = le32(static_cast<uint32_t>(table.iRemainLen));
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }
};

enum class Sel { Mask, All, Regions };

struct Listed {
    int32_t rc;
    int32_t used;  // bytes of the entries written
    int32_t need;  // bytes all entries need
    std::vector<Entry> entries;
};

struct alignas(8) List {
    uint8_t bytes[1 << 16];
};

// The query of `frame` by its list, into `o`.
Listed by_list(const Bytes& frame, Sel sel, Outputs& o, UserDataFragBuf* frag = nullptr,
            int32_t list_len = sizeof(List), List* list = nullptr) {
    auto own = std::make_unique<List>();
    if (!list) list = own.get();
    std::memset(list->bytes, 0xA5, sizeof list->bytes);
    Query q(frame, sel == Sel::Regions ? USERDATA_KIND_REGION_LIST : GET_USERDATA_INFO_ALL);
    if (sel == Sel::Mask) q.mask(0x7FFFFFFF);
    if (frag) q.frag(*frag);
    Recorder never;
    q.record(never);  // the list takes the reports: this callback must hear nothing
    void* out = sel == Sel::Mask ? static_cast<void*>(&o.table)
                : sel == Sel::All ? static_cast<void*>(&o.all)
                                  : static_cast<void*>(&o.regions);
    int32_t out_len = sel == Sel::Mask ? sizeof o.table
                      : sel == Sel::All ? sizeof o.all
                                        : sizeof o.regions;
    Listed r{};
    r.rc = SA_GetUserDataReports(&q.in, sizeof q.in, out, out_len, list->bytes, list_len, &r.used,
                                 &r.need);
    EXPECT_TRUE(never.reports.empty());
    EXPECT_LE(r.used, list_len);
    EXPECT_LE(r.used, r.need);
    r.entries = parse(list->bytes, r.used);
    return r;
}

// The same query with the callback.
int32_t by_callback(const Bytes& frame, Sel sel, Outputs& o, Recorder& rec,
                    UserDataFragBuf* frag = nullptr) {
    Query q(frame, sel == Sel::Regions ? USERDATA_KIND_REGION_LIST : GET_USERDATA_INFO_ALL);
    if (sel == Sel::Mask) q.mask(0x7FFFFFFF);
    if (frag) q.frag(*frag);
    q.record(rec);
    if (sel == Sel::Mask) return q.run(o.table);
    if (sel == Sel::All) return q.run(o.all);
    return q.run(o.regions);
}

std::vector<Entry> reports_only(const std::vector<Entry>& entries) {
    std::vector<Entry> out;
    for (const Entry& e : entries)
        if (!(e.flags & USERDATA_REPORT_STORED)) out.push_back({e.type, 0, e.data});
    return out;
}

std::vector<Entry> heard(const Recorder& rec) {
    std::vector<Entry> out;
    for (const Report& r : rec.reports) out.push_back({r.type, 0, r.data});
    return out;
}

Bytes scaled(std::initializer_list<uint16_t> coords) {
    Bytes r = le16(18);  // the unit: 18 bytes an entry
    std::vector<uint16_t> c(coords);
    for (std::size_t i = 0; i + 4 <= c.size(); i += 4) {
        Bytes e = nbx::framekit::concat({le16(c[i]), le16(c[i + 1]), le16(c[i + 2]), le16(c[i + 3])});
        e.resize(18, 0xEE);
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

Bytes region_list(uint16_t n) {
    Bytes r = le16(n);
    for (uint16_t i = 0; i < n; ++i) {
        Bytes e = nbx::framekit::concat({le16(i), le16(2), le16(3), le16(4)});
        e.resize(16, 0x11);
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

Bytes plates(std::initializer_list<const char*> texts, std::size_t each) {
    Bytes r = le32(static_cast<uint32_t>(texts.size()));
    for (const char* t : texts) {
        Bytes p(each, 0);
        std::memcpy(p.data(), t, std::strlen(t));
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Block mixed_block() {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    b.record(USERDATA_TAG_LPR, plates({"AB-123", "CD-456"}, 20));
    b.record(USERDATA_TAG_USER_DEFINED, Bytes(100, 0x42));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({10000, 10000, 5000, 5000}));
    b.record(0xFE50, text("no decoder"));
    b.record(USERDATA_TAG_LPR, plates({"EF-789"}, 12));
    b.record(USERDATA_TAG_REGION_LIST, region_list(2));
    b.record(USERDATA_TAG_PTZ, Bytes(7, 0x07));
    return b;
}

Bytes old_and_new(const Block& old_b, const Block& new_b) {
    return Frame()
        .frame_no(9)
        .append(sei(Codec::H264, Container::Old, old_b.bytes()))
        .append(sei(Codec::H264, Container::New, new_b.bytes()))
        .build();
}

Block new_block() {
    Block b;
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({10000, 0, 0, 10000, 5000, 5000, 0, 0}));
    b.record(USERDATA_TAG_LAW_CASE, text("case 7"));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(77));
    return b;
}

struct AgreementCase {
    const char* name;
    Bytes frame;
    Sel sel;
};

std::vector<AgreementCase> agreement_cases() {
    Block osd;
    Bytes osd_rec = le32(7);
    osd_rec.resize(28, 0);
    Bytes osd_len = le32(5);
    osd_rec.insert(osd_rec.end(), osd_len.begin(), osd_len.end());
    Bytes osd_text = text("hello world");
    osd_rec.insert(osd_rec.end(), osd_text.begin(), osd_text.end());
    osd.record(USERDATA_TAG_OSD_EX, osd_rec);
    osd.record(USERDATA_TAG_LPR, plates({"GH", "IJ", "KL"}, 3));
    Block one_scaled;
    one_scaled.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({100, 200, 300, 400}));
    Block overrun = mixed_block();
    overrun.record_with_length(0xFE60, 400, Bytes(4, 1));  // runs past the block
    return {
        {"mixed_old_mask", old_frame(mixed_block()), Sel::Mask},
        {"mixed_old_combined", old_frame(mixed_block()), Sel::All},
        {"mixed_old_at_offset_10", Frame().pad(10, 0x55).append(sei(Codec::H264, Container::Old,
                                                                     mixed_block().bytes())).build(),
         Sel::All},
        {"old_and_new", old_and_new(mixed_block(), new_block()), Sel::Mask},
        {"new_alone", new_frame(new_block()), Sel::Mask},
        {"h265_osd_and_plates", old_frame(osd, 4, Codec::H265), Sel::Mask},
        {"scaled_then_region_list_type3", old_frame(mixed_block()), Sel::Regions},
        {"scaled_only_type3", old_frame(one_scaled), Sel::Regions},
        {"overrun_ends_the_walk", old_frame(overrun), Sel::Mask},
        {"no_container", Frame().pad(40, 0x55).build(), Sel::Mask},
    };
}

TEST(UserDataReports, ListSaysWhatTheCallbackHears) {
    for (const AgreementCase& c : agreement_cases()) {
        SCOPED_TRACE(c.name);
        auto by_cb = std::make_unique<Outputs>();
        auto by_ls = std::make_unique<Outputs>();
        Recorder rec;
        int32_t want = by_callback(c.frame, c.sel, *by_cb, rec);
        Listed r = by_list(c.frame, c.sel, *by_ls);
        EXPECT_EQ(r.rc, want);
        EXPECT_EQ(reports_only(r.entries), heard(rec));
        EXPECT_EQ(by_ls->records(), by_cb->records());
    }
}

TEST(UserDataReports, FragmentsGoThroughTheBufferAsWithTheCallback) {
    Block whole = mixed_block();
    const std::size_t pieces[] = {30, 40};
    std::vector<Bytes> parts = nbx::framekit::fragments(whole, pieces);
    ASSERT_EQ(parts.size(), 3u);
    for (Sel sel : {Sel::Mask, Sel::All}) {
        auto frag_cb = std::make_unique<UserDataFragBuf>();
        auto frag_ls = std::make_unique<UserDataFragBuf>();
        std::memset(frag_cb.get(), 0, sizeof *frag_cb);
        std::memset(frag_ls.get(), 0, sizeof *frag_ls);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            Bytes f = Frame().frame_no(static_cast<int32_t>(50 + i))
                          .append(sei(Codec::H264, Container::Old, parts[i])).build();
            auto o_cb = std::make_unique<Outputs>();
            auto o_ls = std::make_unique<Outputs>();
            Recorder rec;
            int32_t want = by_callback(f, sel, *o_cb, rec, frag_cb.get());
            Listed r = by_list(f, sel, *o_ls, frag_ls.get());
            EXPECT_EQ(r.rc, want) << i;
            EXPECT_EQ(r.rc, i + 1 < parts.size() ? SA_USERDATA_FRAGMENT_STORED : 0) << i;
            EXPECT_EQ(reports_only(r.entries), heard(rec)) << i;
            EXPECT_EQ(bytes_of(frag_ls.get(), sizeof *frag_ls), bytes_of(frag_cb.get(), sizeof *frag_cb)) << i;
        }
    }
}

TEST(UserDataReports, FlagsTellContainersPlatesAndStoredRegions) {
    auto o = std::make_unique<Outputs>();
    Listed r = by_list(old_and_new(mixed_block(), new_block()), Sel::Mask, *o);
    EXPECT_EQ(r.rc, 0);
    constexpr int32_t N = USERDATA_REPORT_NEW_CONTAINER, C = USERDATA_REPORT_CONTINUED,
                      S = USERDATA_REPORT_STORED;
    constexpr int32_t kScaled = USERDATA_TAG_SCALED_REGION_LIST;
    struct Want {
        int32_t type, flags;
    };
    // The scaled record of the old block has no report of its own: its region comes as a
    // stored entry before the report that follows it; the one of the new block goes to the
    // second list. The region-list record then replaces the first list. The new block's VCA
    // timestamp is copied, not reported.
    const Want want[] = {
        {USERDATA_KIND_ABSOLUTE_TIME, 0}, {USERDATA_KIND_LPR, 0}, {USERDATA_KIND_LPR, C},
        {USERDATA_KIND_USER_DEFINED, 0}, {kScaled, S}, {0xFE50, 0}, {USERDATA_KIND_LPR, 0},
        {USERDATA_KIND_REGION_LIST, 0}, {USERDATA_KIND_PTZ, 0}, {USERDATA_END_OF_FRAME, 0},
        {kScaled, S | N}, {USERDATA_KIND_LAW_CASE, N}, {USERDATA_END_OF_FRAME, N},
    };
    ASSERT_EQ(r.entries.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(r.entries[i].type, want[i].type) << i;
        EXPECT_EQ(r.entries[i].flags, want[i].flags) << i;
    }
    // Stored regions as the output holds them: scaled onto 176 x 144.
    Bytes first = nbx::framekit::concat({le16(176), le16(144), le16(88), le16(72), Bytes(8, 0xEE)});
    EXPECT_EQ(r.entries[4].data, first);
    ASSERT_EQ(r.entries[10].data.size(), 32u);
    EXPECT_EQ(r.entries[10].data, bytes_of(&o->regions.atList2[0], 32));
    // Plates are cut at record length / count, the count field included: 44 / 2 = 22 bytes.
    Bytes lpr = plates({"AB-123", "CD-456"}, 20);
    EXPECT_EQ(r.entries[1].data, Bytes(lpr.begin() + 4, lpr.begin() + 26));
    EXPECT_EQ(r.entries[2].data, Bytes(lpr.begin() + 26, lpr.end()));
    EXPECT_TRUE(r.entries[9].data.empty());
}

TEST(UserDataReports, OnlyRegionsStoredDuringTheCallAreListed) {
    Block b;
    b.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({10000, 10000, 0, 0}));
    auto o = std::make_unique<Outputs>();
    o->regions.usCount1 = 5;  // left by an earlier frame
    Listed r = by_list(old_frame(b), Sel::Mask, *o);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].flags, USERDATA_REPORT_STORED);
    EXPECT_EQ(r.entries[0].data, bytes_of(&o->regions.atList1[5], 16));
    // A region-list record replaces the first list before its report: the region a scaled
    // record stored right before it is gone; one stored after it follows its entries.
    Block replaced;
    replaced.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({10000, 10000, 0, 0}));
    replaced.record(USERDATA_TAG_REGION_LIST, region_list(2));
    replaced.record(USERDATA_TAG_SCALED_REGION_LIST, scaled({0, 0, 10000, 10000}));
    replaced.record(USERDATA_TAG_PTZ, Bytes(2, 1));
    auto ro = std::make_unique<Outputs>();
    r = by_list(old_frame(replaced), Sel::Mask, *ro);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].type, USERDATA_KIND_REGION_LIST);
    EXPECT_EQ(r.entries[1].flags, USERDATA_REPORT_STORED);
    EXPECT_EQ(r.entries[1].data, bytes_of(&ro->regions.atList1[2], 16));
    EXPECT_EQ(ro->regions.atList1[2].ausCoord[2], 176);
    EXPECT_EQ(r.entries[2].type, USERDATA_KIND_PTZ);
    // Without a region-list output (no slot), there is nothing to list.
    auto bare = std::make_unique<Outputs>();
    bare->table.tRegionList.pvBuf = nullptr;
    r = by_list(old_frame(b), Sel::Mask, *bare);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].type, USERDATA_END_OF_FRAME);
}

TEST(UserDataReports, AShortListKeepsWholeEntriesAndCountsTheRest) {
    Bytes frame = old_and_new(mixed_block(), new_block());
    auto o = std::make_unique<Outputs>();
    Listed full = by_list(frame, Sel::Mask, *o);
    ASSERT_GT(full.entries.size(), 3u);
    EXPECT_EQ(full.need, full.used);
    // Room for exactly the first two entries, one byte short of three, nothing at all.
    int32_t two = 0;
    for (int i = 0; i < 2; ++i) two += static_cast<int32_t>(16 + (full.entries[i].data.size() + 7) / 8 * 8);
    int32_t three = two + static_cast<int32_t>(16 + (full.entries[2].data.size() + 7) / 8 * 8);
    struct Case {
        int32_t len;
        std::size_t kept;
        int32_t written;
    } cases[] = {{two, 2, two}, {three - 1, 2, two}, {0, 0, 0}, {full.used, full.entries.size(), full.used}};
    for (auto c : cases) {
        auto list = std::make_unique<List>();
        auto oc = std::make_unique<Outputs>();
        Listed r = by_list(frame, Sel::Mask, *oc, nullptr, c.len, list.get());
        EXPECT_EQ(r.rc, full.rc) << c.len;
        EXPECT_EQ(r.need, full.used) << c.len;
        EXPECT_EQ(r.used, c.written) << c.len;
        ASSERT_EQ(r.entries.size(), c.kept) << c.len;
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(r.entries[i], full.entries[i]) << c.len << " " << i;
        // Nothing is written past the whole entries that fit.
        for (int32_t i = r.used; i < r.used + 64; ++i) EXPECT_EQ(list->bytes[i], 0xA5) << c.len << " at " << i;
        EXPECT_EQ(oc->records(), o->records()) << c.len;
    }
}

TEST(UserDataReports, RefusesBadListArgumentsBeforeTheQuery) {
    Bytes frame = old_frame(mixed_block());
    Query q(frame);
    alignas(8) uint8_t list[256];
    int32_t used = -7;
    auto all = std::make_unique<UserDataAllInfo>();
    struct Case {
        const char* name;
        void* list;
        int32_t len;
        int32_t* used;
    } cases[] = {
        {"no place for the length", list, sizeof list, nullptr},
        {"negative length", list, -1, &used},
        {"null list with a length", nullptr, 16, &used},
        {"unaligned list", list + 4, 64, &used},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::memset(all.get(), 0, sizeof *all);
        EXPECT_EQ(SA_GetUserDataReports(&q.in, sizeof q.in, all.get(), sizeof *all, c.list, c.len, c.used,
                                        nullptr),
                  -101)
            << c.name;
        EXPECT_TRUE(log.has("func:SA_GetUserDataReports")) << c.name;
        EXPECT_EQ(all->ucAbsTimeFlag, 0) << c.name;  // nothing was queried
    }
    // A null list of length 0 only counts; a null request is the query's own -101.
    int32_t need = -7;
    EXPECT_EQ(SA_GetUserDataReports(&q.in, sizeof q.in, all.get(), sizeof *all, nullptr, 0, &used, &need), 0);
    EXPECT_EQ(used, 0);
    EXPECT_GT(need, 0);
    LogCapture log;
    EXPECT_EQ(SA_GetUserDataReports(nullptr, 72, all.get(), sizeof *all, list, sizeof list, &used, &need), -101);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(need, 0);
    EXPECT_TRUE(log.has("pInParam == NULL"));
}

TEST(UserDataReports, AShortRequestStillFillsTheList) {
    // 24 bytes: up to iEncode; no callback of the caller's, yet the list hears every report.
    Bytes frame = old_frame(mixed_block());
    Query q(frame, USERDATA_KIND_ABSOLUTE_TIME);
    UserDataAbsTime t{};
    alignas(8) uint8_t list[256];
    int32_t used = 0;
    EXPECT_EQ(SA_GetUserDataReports(&q.in, 24, &t, sizeof t, list, sizeof list, &used, nullptr), 0);
    std::vector<Entry> e = parse(list, used);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, USERDATA_KIND_ABSOLUTE_TIME);
    EXPECT_EQ(e[0].data, le32(5097600));
    EXPECT_EQ(e[1].type, USERDATA_END_OF_FRAME);
    EXPECT_EQ(t.usMonth, 3);
}

TEST(UserDataReports, TimeKeptTellsAReportThatLeftTheTimeOutputAsItWas) {
    // Tag 0 has no decoder, so it is reported with type code 0, the absolute time's.
    Block b;
    b.record(0x0000, le32(86400));
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    b.record(0x0000, le32(7));
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(60));
    constexpr int32_t K = USERDATA_REPORT_TIME_KEPT;
    const std::vector<int32_t> want = {K, 0, K, K, 0};
    for (Sel sel : {Sel::Mask, Sel::All}) {
        auto o = std::make_unique<Outputs>();
        Listed r = by_list(old_frame(b), sel, *o);
        ASSERT_EQ(r.entries.size(), want.size() + 1);
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r.entries[i].type, USERDATA_KIND_ABSOLUTE_TIME) << i;
            EXPECT_EQ(r.entries[i].flags, want[i]) << i;
        }
        EXPECT_EQ((sel == Sel::Mask ? o->abs_time : o->all.tAbsTime).uiSeconds, 60u);
    }
    // Without a time output nothing is compared.
    auto o = std::make_unique<Outputs>();
    o->table.tAbsTime.pvBuf = nullptr;
    Listed r = by_list(old_frame(b), Sel::Mask, *o);
    ASSERT_EQ(r.entries.size(), want.size() + 1);
    for (const Entry& e : r.entries) EXPECT_EQ(e.flags, 0);
}

}  // namespace

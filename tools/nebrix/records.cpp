#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

namespace {

constexpr int32_t kEveryKindBit = 0x7FFFFFFF;  // bits 0 to 30; bit 31 would make it negative
constexpr std::size_t kTypeSearch = 64;        // type selection looks this far for a container
// Upper limit on the size field after the old pattern: a 0xFF byte means another follows, any
// other value ends it.
constexpr int32_t kOldSizeBytes = 5;

// Only the first len bytes count. The H.264 patterns have six, so their seventh array element is
// filler and must not be compared.
struct Patterns {
    uint8_t old_p[7];
    uint8_t new_p[7];
    std::size_t len;
};

Patterns patterns(int32_t encode) {
    if (encode == USERDATA_ENCODE_H265)
        return {{0, 0, 0, 1, 0x4E, 0x01, 0xF0}, {0, 0, 0, 1, 0x4E, 0x01, 0xF1}, 7};
    return {{0, 0, 0, 1, 0x06, 0xF0}, {0, 0, 0, 1, 0x06, 0xF1}, 6};
}

bool starts_with(std::span<const uint8_t> bytes, const uint8_t* p, std::size_t len) {
    return bytes.size() >= len && std::memcmp(bytes.data(), p, len) == 0;
}

// Offset of the old container a type selection would find, or -1.
long find_old(std::span<const uint8_t> payload, const Patterns& p) {
    std::size_t end = std::min(payload.size(), kTypeSearch);
    // The whole pattern has to lie inside the search window. With 6 bytes and a payload of 64 or
    // more, the last start tried is 58; with 7 bytes it is 57.
    for (std::size_t i = 0; i + p.len <= end; ++i)
        if (std::memcmp(payload.data() + i, p.old_p, p.len) == 0) return static_cast<long>(i);
    return -1;
}

// The block flag of the old container at `at` ("TDST", "TDSS", ...), or "" when the bytes
// end first. The flag holds no zero bytes, so no emulation-prevention byte can sit in it.
std::string old_block_flag(std::span<const uint8_t> payload, std::size_t at, const Patterns& p) {
    std::size_t i = at + p.len;
    // The index moves on before the test, so the byte that ends the size is skipped too. With the
    // container at 0, a 6-byte pattern and size bytes FF 10, i goes from 6 to 8 and the flag is
    // read from 8 to 11.
    for (int n = 0; n < kOldSizeBytes && i < payload.size(); ++n)
        if (payload[i++] != 0xFF) break;
    if (i + 4 > payload.size()) return "";
    return std::string(reinterpret_cast<const char*>(payload.data() + i), 4);
}

// A container at the very start gives Mask, an old one further in gives Type. A new container is
// recognised only at offset 0. old_at is set for old containers alone and is -1 otherwise, which
// later keeps run() from reading a block flag out of a new one.
FrameUserData::Selection selection_for(std::span<const uint8_t> payload, int32_t encode,
                                       long& old_at) {
    Patterns p = patterns(encode);
    old_at = -1;
    if (starts_with(payload, p.old_p, p.len)) {
        old_at = 0;
        return FrameUserData::Selection::Mask;
    }
    if (starts_with(payload, p.new_p, p.len)) return FrameUserData::Selection::Mask;
    old_at = find_old(payload, p);
    return old_at >= 0 ? FrameUserData::Selection::Type : FrameUserData::Selection::None;
}

// Reads eight bytes unchecked, so the caller must have made sure that the entry is complete.
nlohmann::ordered_json region(const uint8_t* entry) {
    return nlohmann::ordered_json::array(
        {le16(entry), le16(entry + 2), le16(entry + 4), le16(entry + 6)});
}

}  // namespace

// The numbers are printed as they come, without a calendar check: an all-zero record gives
// 0000-00-00T00:00:00Z.
std::string iso_time(int year, int month, int day, int hour, int minute, int second) {
    char s[64];
    std::snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute,
                  second);
    return s;
}

// The caller's output records: every slot of the output table has a buffer, so every
// decoder writes somewhere; `all` serves type selection.
struct Extractor::Outputs {
    UserDataOutTable table;
    UserDataOsdEx osd;
    UserDataRegionList regions;
    UserDataAbsTime abs_time;
    UserDataLprInfo lpr;
    uint8_t demographics[USERDATA_DEMOGRAPHICS_LEN];
    uint8_t vital_signs[USERDATA_VITAL_SIGNS_LEN];
    uint8_t ldc[USERDATA_LDC_LEN];
    uint8_t zf_mark[USERDATA_ZF_MARK_LEN];
    uint8_t vca_timestamp_old[USERDATA_VCA_TIMESTAMP_LEN];
    uint8_t vca_timestamp_new[USERDATA_VCA_TIMESTAMP_LEN];
    UserDataUserDefine user;
    uint8_t vca_target_old[USERDATA_BLOCK_MAX];
    uint8_t vca_target_new[USERDATA_BLOCK_MAX];
    uint8_t watermark_video[USERDATA_BLOCK_MAX];
    uint8_t watermark_user[USERDATA_BLOCK_MAX];
    UserDataAllInfo all;
    FrameUserData::Selection selection = FrameUserData::Selection::None;

    // Decoders never clear what they fill, so the records read back are cleared per frame.
    void prepare_table() {
        // Clearing the table also resets pucRemain, which in_new_container() tests. A pointer left
        // from an earlier frame would mark old records as new.
        std::memset(&table, 0, sizeof table);
        std::memset(&regions, 0, sizeof regions);
        std::memset(&abs_time, 0, sizeof abs_time);
        std::memset(&lpr, 0, sizeof lpr);
        // Has to follow the memset, which would wipe the limit.
        lpr.iEntryLimit = USERDATA_LPR_PLATE_LEN;
        auto slot = [](UserDataOutSlot& s, void* buf, std::size_t len) {
            s.pvBuf = buf;
            s.iLen = static_cast<int32_t>(len);
        };
        slot(table.tOsdEx, &osd, sizeof osd);
        slot(table.tRegionList, &regions, sizeof regions);
        slot(table.tAbsTime, &abs_time, sizeof abs_time);
        slot(table.tLpr, &lpr, sizeof lpr);
        slot(table.tDemographics, demographics, sizeof demographics);
        slot(table.tVitalSigns, vital_signs, sizeof vital_signs);
        slot(table.tLdc, ldc, sizeof ldc);
        slot(table.tZFMark, zf_mark, sizeof zf_mark);
        slot(table.tVcaTimestampOld, vca_timestamp_old, sizeof vca_timestamp_old);
        slot(table.tUserDefine, &user, sizeof user);
        slot(table.tVcaTargetAttrOld, vca_target_old, sizeof vca_target_old);
        slot(table.tVcaTimestampNew, vca_timestamp_new, sizeof vca_timestamp_new);
        slot(table.tVcaTargetAttrNew, vca_target_new, sizeof vca_target_new);
        slot(table.tWaterMarkVideo, watermark_video, sizeof watermark_video);
        slot(table.tWaterMarkUser, watermark_user, sizeof watermark_user);
    }
    void prepare_all() {
        std::memset(&all, 0, sizeof all);
        all.tLpr.iEntryLimit = USERDATA_LPR_PLATE_LEN;
    }
    // Each selection fills a different struct, so the time must be taken from the one handed to
    // the current call.
    const UserDataAbsTime& time_record() const {
        return selection == FrameUserData::Selection::Mask ? abs_time : all.tAbsTime;
    }
};

Extractor::Extractor()
    : out_(std::make_unique<Outputs>()), frag_(std::make_unique<UserDataFragBuf>()) {
    // Cleared once here and not in run(), because a piece stored from one frame must still be
    // there when a later frame completes it.
    std::memset(frag_.get(), 0, sizeof *frag_);
}

Extractor::~Extractor() = default;

const FrameUserData& Extractor::run(std::span<const uint8_t> frame, Encode encode) {
    // The caller gets a reference to this member, so a result must be used or copied before the
    // next run().
    frame_ = FrameUserData{};
    // A frame with nothing after its header has no payload to search; the test also keeps the
    // subspan below in range.
    if (frame.size() <= SA_FRAME_HEADER_LEN) return frame_;
    std::span<const uint8_t> payload = frame.subspan(SA_FRAME_HEADER_LEN);

    long old_at = -1;
    FrameUserData::Selection sel = FrameUserData::Selection::None;
    int32_t code = 0;
    // With Auto both encodings are tried, H.264 first, and the first match wins. A fixed encoding
    // skips the other candidate. old_at is reset on each try, so it belongs to the last candidate
    // tried.
    for (int32_t candidate : {USERDATA_ENCODE_H264, USERDATA_ENCODE_H265}) {
        if (encode == Encode::H264 && candidate != USERDATA_ENCODE_H264) continue;
        if (encode == Encode::H265 && candidate != USERDATA_ENCODE_H265) continue;
        sel = selection_for(payload, candidate, old_at);
        if (sel != FrameUserData::Selection::None) {
            code = candidate;
            break;
        }
    }
    frame_.selection = sel;
    // Stored before the library call, because the callbacks made during it read the selection from
    // here.
    out_->selection = sel;
    if (sel == FrameUserData::Selection::None) return frame_;
    frame_.encode = code;

    UserDataInParam in{};
    in.iSize = sizeof in;
    // 255 lets every record of an old container through, those without a kind bit too.
    in.iType = GET_USERDATA_INFO_ALL;
    in.pFrmHeader = frame.data();
    in.iFrameLen = static_cast<int32_t>(frame.size());
    in.iEncode = code;
    in.pfnCallback = &Extractor::on_report;
    in.pvUser = this;
    in.iFragBufLen = sizeof *frag_;
    in.pFragBuf = frag_.get();
    void* out;
    int32_t out_len;
    // Mask and output buffer go together: Mask selection sets every kind bit and passes the table
    // of slots, while Type leaves the mask at zero and passes the single struct for all kinds.
    if (sel == FrameUserData::Selection::Mask) {
        in.iTypeMask = kEveryKindBit;
        out_->prepare_table();
        out = &out_->table;
        out_len = sizeof out_->table;
    } else {
        out_->prepare_all();
        out = &out_->all;
        out_len = sizeof out_->all;
    }
    // The callbacks advance these during the call, so they are reset first. A plate end left from
    // the previous frame could equal an address in this one, and report() would then append to a
    // record list that is still empty.
    scaled_mark1_ = scaled_mark2_ = 0;
    plate_end_ = nullptr;
    frame_.result = SA_GetUserDataInfoEx(&in, sizeof in, out, out_len);

    if (old_at >= 0) {
        std::string flag = old_block_flag(payload, static_cast<std::size_t>(old_at), patterns(code));
        // TDSS or TDSC with the stored result gives Stored, TDSE with result 0 gives Completed,
        // and TDSC or TDSE with the unusable result gives Refused. Any other pair, such as a TDST
        // block, leaves the default.
        bool piece = flag == "TDSS" || flag == "TDSC";
        if (piece && frame_.result == SA_USERDATA_FRAGMENT_STORED)
            frame_.fragment = FrameUserData::Fragment::Stored;
        else if (flag == "TDSE" && frame_.result == 0)
            frame_.fragment = FrameUserData::Fragment::Completed;
        else if ((flag == "TDSC" || flag == "TDSE") && frame_.result == SA_USERDATA_UNUSABLE)
            frame_.fragment = FrameUserData::Fragment::Refused;
    }
    return frame_;
}

int Extractor::on_report(int32_t, int32_t type, const void* data, int32_t len,
                         const UserDataFrameInfo*, void* user) {
    // A null pointer or a negative length becomes length 0. report() casts the length to an
    // unsigned size, where -1 would turn into a huge span.
    static_cast<Extractor*>(user)->report(type, static_cast<const uint8_t*>(data),
                                          data ? std::max(len, 0) : 0);
    return 0;
}

bool Extractor::in_new_container() const {
    // Only the new container writes the table's last slot, and it does so before its walk.
    return out_->selection == FrameUserData::Selection::Mask && out_->table.pucRemain != nullptr;
}

// The reference points into a vector, so it holds only until the next add(). Dropping plate_end_
// here means that any record added between two plates makes the later plate open a record of its
// own.
Record& Extractor::add(const Kind& kind, int32_t type_code, uint32_t tag, bool new_container) {
    Record& r = frame_.records.emplace_back();
    r.kind = &kind;
    r.type_code = type_code;
    r.tag = tag;
    r.new_container = new_container;
    plate_end_ = nullptr;
    return r;
}

// Scaled region lists are stored without a report; entries that appeared in the output
// since the last report become one record.
void Extractor::flush_scaled_regions(bool region_list_replaced) {
    // The counts compared below belong to the output table, which only Mask selection fills.
    if (out_->selection != FrameUserData::Selection::Mask) return;
    const UserDataRegionList& rl = out_->regions;
    const Kind& kind = *kind_by_name("scaled_regions");
    auto emit = [&](const UserDataRegion* list, uint16_t from, uint16_t to, bool is_new) {
        // The type code is -1 because no report, and so no code, came with these entries.
        Record& r = add(kind, -1, USERDATA_TAG_SCALED_REGION_LIST, is_new);
        auto regions = nlohmann::ordered_json::array();
        for (uint16_t i = from; i < to; ++i)
            regions.push_back(region(reinterpret_cast<const uint8_t*>(&list[i])));
        r.fields["regions"] = std::move(regions);
    };
    // The count is capped at the array's capacity before it serves as a loop bound.
    uint16_t c1 = std::min<uint16_t>(rl.usCount1, USERDATA_REGION_LIST1_MAX);
    if (region_list_replaced)
        scaled_mark1_ = c1;  // a region list replaced the first list
    else if (c1 > scaled_mark1_) {
        // Only the new entries are taken: with the mark at 2 and a count of 5, entries 2, 3 and 4
        // form one record and the mark becomes 5.
        emit(rl.atList1, scaled_mark1_, c1, false);
        scaled_mark1_ = c1;
    }
    uint16_t c2 = std::min<uint16_t>(rl.usCount2, USERDATA_REGION_LIST2_MAX);
    if (c2 > scaled_mark2_) {
        emit(rl.atList2, scaled_mark2_, c2, true);
        scaled_mark2_ = c2;
    }
}

void Extractor::report(int32_t type, const uint8_t* data, int32_t len) {
    // Done before the report itself is handled, so scaled regions stored earlier come first in the
    // record order. The end-of-frame report passes here too and picks up those stored after the
    // last record.
    flush_scaled_regions(type == USERDATA_KIND_REGION_LIST);
    if (type == USERDATA_END_OF_FRAME) {
        plate_end_ = nullptr;
        return;
    }
    std::span<const uint8_t> bytes(data, static_cast<std::size_t>(len));
    const bool is_new = in_new_container();

    const Kind* kind = kind_by_type_code(type);
    if (!kind) {
        // Tags without a decoder come with the tag itself as their type code.
        Record& r = add(raw_kind(), type, static_cast<uint32_t>(type), is_new);
        r.fields["hex"] = to_hex(bytes);
        return;
    }
    switch (kind->form) {
        case ValueForm::Time: {
            // The value comes from the output struct the decoder filled, not from the reported
            // bytes.
            const UserDataAbsTime& t = out_->time_record();
            Record& r = add(*kind, type, kind->tag, is_new);
            r.fields["value"] =
                iso_time(t.usYear, t.usMonth, t.usDay, t.usHour, t.usMinute, t.usSecond);
            r.fields["seconds"] = t.uiSeconds;
            return;
        }
        case ValueForm::Plates: {
            // One report per plate. The plates of one record are reported back to back,
            // each starting where the one before ended; the first plate of the next record
            // lies at least 8 bytes further on, behind that record's tag, length and count.
            // The record's count cannot tell where it ends: the library reports no plate
            // that would start past the record's end, so a record may report fewer.
            if (!plate_end_ || data != plate_end_) {
                Record& r = add(*kind, type, kind->tag, is_new);
                r.fields["plates"] = nlohmann::ordered_json::array();
            }
            // The last record is the right one here: either it was just added, or plate_end_ still
            // matches, which add() rules out once another record has followed.
            frame_.records.back().fields["plates"].push_back(c_text(bytes));
            plate_end_ = data + len;
            return;
        }
        case ValueForm::Regions: {
            Record& r = add(*kind, type, kind->tag, is_new);
            auto regions = nlohmann::ordered_json::array();
            if (bytes.size() >= 2) {
                // The stated count is limited to the entries that fit after the 2-byte count. With
                // 40 bytes and a count of 5, (40 - 2) / 16 gives 2 regions. Entries lie 16 bytes
                // apart, of which region() reads the first 8.
                std::size_t n = std::min<std::size_t>(le16(data), (bytes.size() - 2) / 16);
                for (std::size_t i = 0; i < n; ++i) regions.push_back(region(data + 2 + 16 * i));
            }
            r.fields["regions"] = std::move(regions);
            return;
        }
        case ValueForm::Osd: {
            Record& r = add(*kind, type, kind->tag, is_new);
            // A report too short for the kind gives 0, and one that ends before the text gives an
            // empty text; the record is added either way.
            int32_t osd_kind = bytes.size() >= 4 ? static_cast<int32_t>(le32(data)) : 0;
            std::string text;
            if (bytes.size() >= offsetof(UserDataOsdEx, aucText)) {
                auto text_len = static_cast<int32_t>(le32(data + offsetof(UserDataOsdEx, iTextLen)));
                std::size_t room = bytes.size() - offsetof(UserDataOsdEx, aucText);
                // The smallest of stated length, bytes present and 512 wins, and a negative length
                // counts as 0. A stated 600 with 520 bytes present takes 512.
                std::size_t n = std::min<std::size_t>(
                    {text_len > 0 ? static_cast<std::size_t>(text_len) : 0, room, 512});
                text = c_text(bytes.subspan(offsetof(UserDataOsdEx, aucText), n));
            }
            r.fields["osd_kind"] = osd_kind;
            r.fields["text"] = text;
            return;
        }
        // Kinds whose form has no case above keep their reported bytes as hex.
        default: {
            Record& r = add(*kind, type, kind->tag, is_new);
            r.fields["hex"] = to_hex(bytes);
            return;
        }
    }
}

const char* encode_name(int32_t code) {
    return code == USERDATA_ENCODE_H265 ? "h265" : "h264";
}

const char* selection_name(FrameUserData::Selection s) {
    switch (s) {
        case FrameUserData::Selection::Mask: return "mask";
        case FrameUserData::Selection::Type: return "type";
        case FrameUserData::Selection::None: break;
    }
    return "none";
}

const char* fragment_name(FrameUserData::Fragment f) {
    switch (f) {
        case FrameUserData::Fragment::Stored: return "stored";
        case FrameUserData::Fragment::Completed: return "completed";
        case FrameUserData::Fragment::Refused: return "refused";
        case FrameUserData::Fragment::None: break;
    }
    return "";
}

nlohmann::ordered_json record_json(const Record& r) {
    nlohmann::ordered_json j;
    j["kind"] = r.kind->name;
    j["container"] = r.new_container ? "new" : "old";
    j["tag"] = tag_text(r.tag);
    if (r.type_code >= 0) j["type"] = r.type_code;
    for (auto& [k, v] : r.fields.items()) j[k] = v;
    return j;
}

}  // namespace nebrix_tool

// Writes the seed corpus of fuzz_userdata: frames from the frame builder that reach every
// container, decoder, entry point and fragment state, frames with extension units, and
// fragment runs with the frame numbers a stream can carry. Usage: make_userdata_seeds <directory>
#include <array>
#include <climits>
#include <cstdio>
#include <string>

#include "framekit/frame_builder.h"
#include "nebrix/userdata.h"
#include "userdata_fuzz_input.h"

using namespace nbx::framekit;
using nbx::fuzz::Chunk;
using nbx::fuzz::Control;
using nbx::fuzz::OutControl;
using nbx::framekit::SeiOptions;

namespace {

Block every_kind() {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1656000003));
    b.record(USERDATA_TAG_USER_DEFINED, Bytes(70, 'u'));
    b.record(USERDATA_TAG_VITAL_SIGNS, Bytes(40, 'v'));
    b.record(USERDATA_TAG_DEMOGRAPHICS, Bytes(30, 'd'));
    b.record(USERDATA_TAG_LPR, concat({le32(2), Bytes(240, 'p')}));
    b.record(USERDATA_TAG_OSD_EX, concat({le32(7), Bytes(24, 0), le32(5), Bytes(8, 't')}));
    b.record(USERDATA_TAG_LDC, Bytes(20, 'l'));
    b.record(USERDATA_TAG_ZF_MARK, Bytes(12, 'z'));
    b.record(USERDATA_TAG_VCA_SRC_VIDEO, Bytes(6, 's'));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(77));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(16, 'a'));
    b.record(USERDATA_TAG_PTZ, Bytes(10, 'z'));
    b.record(USERDATA_TAG_REGION_LIST, concat({le16(2), Bytes(32, 1)}));
    b.record(USERDATA_TAG_SCALED_REGION_LIST,
             concat({le16(18), le16(10000), le16(10000), le16(5000), le16(5000), Bytes(10, 2)}));
    b.record(USERDATA_TAG_FED1, {1});
    b.record(0x7777, {0, 0, 1, 0, 0, 2});
    return b;
}

Block new_kinds() {
    Block b;
    b.record(USERDATA_TAG_LAW_CASE, Bytes(12, 'c'));
    b.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(200, 0));
    b.record(USERDATA_TAG_WATERMARK_USER, Bytes(20, 'w'));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(0x04030205));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(16, 'n'));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, concat({le16(18), Bytes(36, 0x10)}));
    return b;
}

// An extended-OSD record of the given kind with a text.
Bytes osd(int32_t kind, const std::string& text) {
    return concat({le32(static_cast<uint32_t>(kind)), Bytes(24, 0), le32(static_cast<uint32_t>(text.size())),
                   Bytes(text.begin(), text.end())});
}

// Every OSD kind the combined record has a place for (1, 2, 4, 7), one it has none for, and
// records too short to hold a kind or a text length.
Block osd_kinds() {
    Block b;
    for (int32_t kind : {1, 2, 3, 4, 7}) b.record(USERDATA_TAG_OSD_EX, osd(kind, "osd " + std::to_string(kind)));
    b.record(USERDATA_TAG_OSD_EX, osd(7, std::string(511, 'x')));
    b.record(USERDATA_TAG_OSD_EX, {7, 0});
    b.record(USERDATA_TAG_OSD_EX, concat({le32(4), Bytes(20, 0)}));
    return b;
}

// Plate records: two plates of 122 bytes, twelve (ten stored), counts of 0 and below, a
// count above the record's bytes, a record too short for its count field, one plate longer
// than an entry.
Block lpr_kinds() {
    Block b;
    Bytes two = le32(2);
    for (int i = 0; i < 240; ++i) two.push_back(static_cast<uint8_t>('A' + i % 26));
    b.record(USERDATA_TAG_LPR, two);
    Bytes twelve = le32(12);
    for (int i = 0; i < 12 * 20; ++i) twelve.push_back(static_cast<uint8_t>(i / 20 + 1));
    b.record(USERDATA_TAG_LPR, twelve);
    b.record(USERDATA_TAG_LPR, concat({le32(0), Bytes(8, 'z')}));
    b.record(USERDATA_TAG_LPR, concat({le32(0xFFFFFFFF), Bytes(8, 'n')}));
    b.record(USERDATA_TAG_LPR, concat({le32(100), Bytes(16, 'c')}));
    b.record(USERDATA_TAG_LPR, {3, 0});
    b.record(USERDATA_TAG_LPR, concat({le32(1), Bytes(300, 'L')}));
    b.record(USERDATA_TAG_LPR, concat({le32(3), Bytes(7, 'o')}));
    return b;
}

// Target attributes of several lengths, as the old container carries them.
Block attr_kinds() {
    Block b;
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(16, 'a'));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(300, 'b'));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, {});
    b.record(USERDATA_TAG_PTZ, Bytes(9, 'p'));
    return b;
}

// Outputs other than the defaults: the LPR entry limit (given halved), the capacities, the
// slots without buffers and the outputs' first contents.
OutControl outs(int8_t lpr_half, int8_t attr_quarter = 64, uint8_t fill = 0, uint16_t no_buffer = 0) {
    OutControl o{};
    o.no_buffer[0] = static_cast<uint8_t>(no_buffer);
    o.no_buffer[1] = static_cast<uint8_t>(no_buffer >> 8);
    o.lpr_limit = lpr_half;
    o.ts_old = 4;
    o.ts_new = 4;
    o.attr_old = attr_quarter;
    o.attr_new = attr_quarter;
    o.wm_video = 64;
    o.wm_user = 17;
    o.fill = fill;
    return o;
}

// The control's type byte for iType 255 (every kind, the combined record); the byte 255
// itself is iType -1.
constexpr uint8_t kAll = 40;

Control control(uint8_t encode, uint8_t flags, uint8_t type, int32_t mask = 0, uint8_t lens = 0x5B,
                uint8_t entry = 0, std::array<uint8_t, 3> ext = {}) {
    Control c{encode, flags, type, {}, lens, entry, {ext[0], ext[1], ext[2]}};
    for (int i = 0; i < 4; ++i) c.mask[i] = static_cast<uint8_t>(static_cast<uint32_t>(mask) >> (8 * i));
    return c;
}

// The pieces fed with the given frame numbers, one each.
std::vector<Chunk> numbered(const std::vector<Bytes>& parts, std::initializer_list<int32_t> numbers) {
    std::vector<Chunk> out;
    std::size_t i = 0;
    for (int32_t n : numbers) out.push_back({n, parts[i++ % parts.size()]});
    return out;
}

int write(const std::string& dir, const char* name, const Bytes& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    using namespace nbx::fuzz;
    const std::string dir = argv[1];
    const uint8_t cb = kFixHeader | kCallback;
    Bytes old264 = sei(Codec::H264, Container::Old, every_kind().bytes());
    Bytes new264 = sei(Codec::H264, Container::New, new_kinds().bytes());
    Bytes tail = {0, 0, 0, 1, 0x65, 0x88, 0x80};
    int bad = 0;
    auto seed = [&](const char* name, const Bytes& bytes) { bad += write(dir, name, bytes); };

    seed("type_all_kinds", make_input(control(0, cb, kAll), Frame().append(old264).build()));
    seed("mask_old_new", make_input(control(0, cb | kMaskMode, 0, 0x7FFFFFFF),
                                    Frame().frame_no(9).append(old264).append(new264).append(tail).build()));
    seed("mask_new_only", make_input(control(1, cb | kMaskMode, 0, 0x70000000), Frame().append(new264).build()));
    Block h265;
    h265.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
    seed("h265_time", make_input(control(2, cb, 0),
                                 Frame().pad(50, 7).append(sei(Codec::H265, Container::Old, h265.bytes())).build()));
    seed("type_region", make_input(control(0, cb, 3, 0, 0xFF), Frame().append(old264).build()));
    seed("type_lpr", make_input(control(0, cb, 7, 0, 0x10), Frame().append(old264).build()));
    seed("type_vca_ts", make_input(control(0, cb, 12, 0, 0x81), Frame().append(old264).build()));
    Block big;
    for (int i = 0; i < 5; ++i) big.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(1900, static_cast<uint8_t>(i % 2 ? 0 : 0x41)));
    seed("mask_new_big", make_input(control(0, cb | kMaskMode, 0, 1 << 29),
                                    Frame().append(sei(Codec::H264, Container::New, big.bytes())).build()));
    seed("skipped_encode", make_input(control(3, cb | kMaskMode, 0, 1), Frame().append(old264).build()));
    seed("short_param", make_input(control(0, cb | kShortParam, 0, 0, 0x02), Frame().append(old264).build()));
    seed("raw_header", make_input(control(0, kCallback, kAll), Frame().append(old264).build()));

    // The OSD kinds into the combined record, and into the OSD record alone.
    Bytes osd264 = sei(Codec::H264, Container::Old, osd_kinds().bytes());
    seed("type_all_osd_kinds", make_input(control(0, cb, kAll), Frame().append(osd264).build()));
    // Records shorter than the kind field alone, so that nothing before them has filled
    // the place their first bytes would name.
    Block osd_short;
    osd_short.record(USERDATA_TAG_OSD_EX, {7});
    osd_short.record(USERDATA_TAG_OSD_EX, {7, 0});
    osd_short.record(USERDATA_TAG_OSD_EX, {1, 0, 0});
    seed("type_all_osd_short", make_input(control(0, cb, kAll), Frame().append(sei(Codec::H264, Container::Old, osd_short.bytes())).build()));
    seed("mask_osd_kinds", make_input(control(0, cb | kMaskMode, 0, 1 << 8), Frame().append(osd264).build()));

    // The plain entry point: every kind combined, one kind, an iType out of range, null
    // arguments.
    seed("plain_all_kinds", make_input(control(0, kFixHeader, kAll, 0, 0x10, kPlainEntry), Frame().append(old264).build()));
    seed("plain_osd_kinds", make_input(control(0, kFixHeader, kAll, 0, 0x10, kPlainEntry), Frame().append(osd264).build()));
    seed("plain_lpr", make_input(control(0, kFixHeader, 7, 0, 0x10, kPlainEntry), Frame().pad(20).append(old264).build()));
    seed("plain_bad_type", make_input(control(0, kFixHeader, 0x80, 0, 0x10, kPlainEntry), Frame().append(old264).build()));
    seed("plain_null_output", make_input(control(0, kFixHeader | kNullOutput, kAll, 0, 0x10, kPlainEntry),
                                         Frame().append(old264).build()));
    seed("plain_null_frame", make_input(control(0, kFixHeader, kAll, 0, 0x10, kPlainEntry | kNullFrame),
                                        Frame().append(old264).build()));
    seed("ex_null_frame", make_input(control(0, cb, kAll, 0, 0x10, kNullFrame), Frame().append(old264).build()));
    seed("ex_null_request", make_input(control(0, cb, kAll, 0, 0x10, kNullRequest), Frame().append(old264).build()));
    // Frames the header checks refuse: shorter than a header, lengths that do not add up.
    seed("short_frame", make_input(control(0, kCallback, kAll), Bytes(20, 0)));
    seed("invalid_header", make_input(control(0, kCallback, kAll), Frame().payload_len_field(3).append(old264).build()));

    // Extension units behind the payload: from the frame builder's header, and from the
    // harness's in both selection modes.
    seed("ext_units_built", make_input(control(0, kCallback | kMaskMode, 0, 0x7FFFFFFF),
                                       Frame().ext_units(1, 2, 8).append(old264).append(new264).build()));
    seed("ext_units_mask", make_input(control(0, cb | kMaskMode, 0, 0x7FFFFFFF, 0x5B, kExtUnits, {0, 3, 7}),
                                      Frame().append(old264).append(new264).pad(21, 0xEE).build()));
    seed("ext_units_type", make_input(control(0, cb, kAll, 0, 0x5B, kExtUnits, {2, 0, 16}),
                                      Frame().pad(10).append(old264).pad(32, 0).build()));

    // A block in three fragments under the frame numbers a stream may carry: a plain run,
    // a run from 0 (the buffer's "none"), negative numbers, a repeat, a run backwards and
    // one across the 32-bit wrap.
    Block whole;
    whole.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1));
    whole.record(0x7001, Bytes(300, 0));
    whole.record(USERDATA_TAG_USER_DEFINED, Bytes(40, 3));
    whole.record(USERDATA_TAG_OSD_EX, osd(4, "split"));
    const std::size_t pieces[] = {100, 100};
    std::vector<Bytes> parts;
    for (const Bytes& p : fragments(whole, pieces)) parts.push_back(sei(Codec::H264, Container::Old, p));
    const uint8_t three = kCallback | (2 << kChunkShift);
    const uint8_t four = kCallback | (3 << kChunkShift);
    seed("fragments_type", make_input(control(0, three, kAll), numbered(parts, {500, 501, 502})));
    seed("fragments_mask", make_input(control(0, three | kMaskMode, 0, -1), numbered(parts, {500, 501, 502})));
    seed("fragments_gap", make_input(control(0, kCallback | (1 << kChunkShift), kAll),
                                     std::vector<Chunk>{{7, parts[0]}, {9, parts[2]}}));
    seed("fragments_from_zero", make_input(control(0, three, kAll), numbered(parts, {0, 1, 2})));
    seed("fragments_negative", make_input(control(0, three | kMaskMode, 0, -1), numbered(parts, {-3, -2, -1})));
    seed("fragments_repeat", make_input(control(0, four, kAll),
                                        std::vector<Chunk>{{7, parts[0]}, {8, parts[1]}, {8, parts[1]}, {9, parts[2]}}));
    seed("fragments_backwards", make_input(control(0, three, kAll), numbered(parts, {9, 8, 7})));
    seed("fragments_wrap", make_input(control(0, three, kAll), numbered(parts, {INT32_MAX - 1, INT32_MAX, INT32_MIN})));
    seed("fragments_restart", make_input(control(0, four, kAll),
                                         std::vector<Chunk>{{40, parts[0]}, {41, parts[0]}, {42, parts[1]}, {43, parts[2]}}));
    seed("fragments_ext_units", make_input(control(0, three, kAll, 0, 0x5B, kExtUnits, {1, 1, 5}),
                                           std::vector<Chunk>{{60, concat({parts[0], Bytes(10, 0)})},
                                                              {61, concat({parts[1], Bytes(10, 0)})},
                                                              {62, concat({parts[2], Bytes(10, 0)})}}));

    // Plates into the LPR record and into the combined record under entry limits of 0,
    // below 0, 7, 120 and above; target attributes into a table's slot of several
    // capacities and none; outputs that start filled.
    Bytes lpr264 = sei(Codec::H264, Container::Old, lpr_kinds().bytes());
    Bytes attr264 = sei(Codec::H264, Container::Old, attr_kinds().bytes());
    struct Limit {
        const char* type_name;
        const char* all_name;
        int8_t half;
        uint8_t fill;
    };
    for (const Limit& l : {Limit{"type_lpr_limit_0", "type_all_lpr_limit_0", 0, 0},
                           Limit{"type_lpr_limit_negative", "type_all_lpr_limit_negative", -3, 0},
                           Limit{"type_lpr_limit_7", "type_all_lpr_limit_7", 3, 0x5A},
                           Limit{"type_lpr_limit_120", "type_all_lpr_limit_120", 60, 0},
                           Limit{"type_lpr_limit_200", "type_all_lpr_limit_200", 100, 0xFF}}) {
        OutControl o = outs(l.half, 64, l.fill);
        seed(l.type_name, make_input(control(0, cb, 7, 0, 0x5B, kOutFields), Frame().append(lpr264).build(), {}, &o));
        seed(l.all_name, make_input(control(0, cb, kAll, 0, 0x5B, kOutFields), Frame().append(lpr264).build(), {}, &o));
    }
    seed("type_lpr_no_output", make_input(control(0, cb | kNullOutput, 7), Frame().append(lpr264).build()));
    for (int8_t quarter : {int8_t{-1}, int8_t{0}, int8_t{2}, int8_t{100}}) {
        OutControl o = outs(60, quarter, 0x11);
        std::string name = "type_attr_capacity_" + std::to_string(quarter * 4);
        seed(name.c_str(), make_input(control(0, cb, 13, 0, 0x5B, kOutFields), Frame().append(attr264).build(), {}, &o));
    }
    OutControl no_attr = outs(60, 64, 0, 1 << 10);
    seed("type_attr_no_buffer", make_input(control(0, cb, 13, 0, 0x5B, kOutFields), Frame().append(attr264).build(), {}, &no_attr));
    seed("type_attr_default", make_input(control(0, cb, 13), Frame().append(old264).build()));
    OutControl filled = outs(60, 64, 0xA7);
    seed("type_all_filled", make_input(control(0, cb, kAll, 0, 0x5B, kOutFields), Frame().append(old264).build(), {}, &filled));
    seed("type_region_filled", make_input(control(0, cb, 3, 0, 0xFF, kOutFields), Frame().append(old264).build(), {}, &filled));

    // Mask selection: both containers with every slot, with iType 255 (the old container
    // lets every tag through), with slots left without buffers, capacities small and large,
    // outputs filled beforehand; H.265; blocks with escapes, so that the new container lies
    // the old one's stored span behind it; a new container that ends the payload, one that
    // says "TDSS", one whose uiDataLen runs past it; scaled regions up to the second list's
    // end.
    const uint8_t mask_cb = cb | kMaskMode;
    // Each kind's bit alone, over both containers with every kind.
    for (int bit = 0; bit < 31; ++bit) {
        OutControl o = outs(60, 64, 0x2B);
        std::string name = "mask_bit_" + std::to_string(bit);
        seed(name.c_str(), make_input(control(0, mask_cb, 0, 1 << bit, 0x5B, kOutFields),
                                      Frame().append(old264).append(new264).append(tail).build(), {}, &o));
    }
    seed("mask_all_type_255", make_input(control(0, mask_cb, kAll, 0x7FFFFFFF),
                                         Frame().append(old264).append(new264).append(tail).build()));
    for (uint16_t missing : {uint16_t{0x5555}, uint16_t{0x2AAA}, uint16_t{0x7FFF}}) {
        OutControl o = outs(60, 64, 0x66, missing);
        std::string name = "mask_slots_missing_" + std::to_string(missing);
        seed(name.c_str(), make_input(control(0, mask_cb, 0, 0x7FFFFFFF, 0x5B, kOutFields),
                                      Frame().append(old264).append(new264).append(tail).build(), {}, &o));
    }
    OutControl small = outs(3, 1, 0x3C);
    small.ts_old = 2, small.ts_new = 1, small.wm_video = 1, small.wm_user = 5;
    seed("mask_small_capacities", make_input(control(0, mask_cb, 0, 0x7FFFFFFF, 0x5B, kOutFields),
                                             Frame().append(old264).append(new264).append(tail).build(), {}, &small));
    OutControl none = outs(-1, -1, 0xEE);
    none.ts_old = -1, none.ts_new = 0, none.wm_video = -2, none.wm_user = 0;
    seed("mask_no_capacity", make_input(control(0, mask_cb, 0, 0x7FFFFFFF, 0x5B, kOutFields),
                                        Frame().append(old264).append(new264).append(tail).build(), {}, &none));
    OutControl large = outs(100, 127, 0x01);
    large.ts_old = 100, large.ts_new = 100, large.wm_video = 127, large.wm_user = 127;
    Block big_new;
    big_new.record(USERDATA_TAG_WATERMARK_VIDEO, Bytes(1800, 'V'));
    big_new.record(USERDATA_TAG_WATERMARK_USER, Bytes(140, 'U'));
    big_new.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(600, 'T'));
    big_new.record(USERDATA_TAG_VCA_TIMESTAMP, {1, 2});
    big_new.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1));  // no decoder in the new container
    seed("mask_large_capacities", make_input(control(0, mask_cb, 0, 0x7FFFFFFF, 0x5B, kOutFields),
                                             Frame().append(old264).append(sei(Codec::H264, Container::New, big_new.bytes())).build(),
                                             {}, &large));
    seed("mask_h265_both", make_input(control(2, mask_cb, 0, 0x7FFFFFFF),
                                      Frame().append(sei(Codec::H265, Container::Old, every_kind().bytes()))
                                          .append(sei(Codec::H265, Container::New, new_kinds().bytes())).append(tail).build()));
    Block zeros;
    zeros.record(USERDATA_TAG_USER_DEFINED, Bytes(40, 0));
    zeros.record(USERDATA_TAG_ZF_MARK, {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0});
    Block zeros_new;
    zeros_new.record(USERDATA_TAG_WATERMARK_USER, Bytes(30, 0));
    zeros_new.record(USERDATA_TAG_LAW_CASE, {0, 0, 0, 1});
    seed("mask_escapes_both", make_input(control(0, mask_cb, 0, 0x7FFFFFFF),
                                         Frame().append(sei(Codec::H264, Container::Old, zeros.bytes()))
                                             .append(sei(Codec::H264, Container::New, zeros_new.bytes())).append(tail).build()));
    SeiOptions no_trailing;
    no_trailing.trailing = false;
    seed("mask_new_ends_payload", make_input(control(0, mask_cb, 0, 0x7FFFFFFF),
                                             Frame().append(old264).append(sei(Codec::H264, Container::New, new_kinds().bytes(), no_trailing)).build()));
    Block new_first = new_kinds();
    new_first.flag(BlockFlag::First);
    seed("mask_new_first_flag", make_input(control(0, mask_cb, 0, 0x7FFFFFFF),
                                           Frame().append(sei(Codec::H264, Container::New, new_first.bytes())).append(tail).build()));
    Block new_long = new_kinds();
    new_long.data_len(5000);
    seed("mask_new_data_len_past", make_input(control(0, mask_cb, 0, 0x7FFFFFFF),
                                              Frame().append(old264).append(sei(Codec::H264, Container::New, new_long.bytes())).append(tail).build()));
    Block scaled_new;
    Bytes many = le16(18);
    for (int i = 0; i < 100; ++i) {
        Bytes e = concat({le16(static_cast<uint16_t>(i * 100)), le16(10000), le16(5000), le16(static_cast<uint16_t>(9999 - i)), Bytes(10, static_cast<uint8_t>(i))});
        many.insert(many.end(), e.begin(), e.end());
    }
    scaled_new.record(USERDATA_TAG_SCALED_REGION_LIST, many);
    scaled_new.record(USERDATA_TAG_SCALED_REGION_LIST, many);
    Block scaled_old;
    scaled_old.record(USERDATA_TAG_REGION_LIST, concat({le16(20), Bytes(300, 7)}));
    scaled_old.record(USERDATA_TAG_SCALED_REGION_LIST, Bytes(many.begin(), many.begin() + 2 + 18 * 17));
    scaled_old.record(USERDATA_TAG_SCALED_REGION_LIST, Bytes(many.begin(), many.begin() + 2 + 18 * 17));
    OutControl regions_filled = outs(60, 64, 30);
    seed("mask_scaled_regions", make_input(control(0, mask_cb, 0, 1 << 3, 0x01, kOutFields),
                                           Frame().append(sei(Codec::H264, Container::Old, scaled_old.bytes()))
                                               .append(sei(Codec::H264, Container::New, scaled_new.bytes())).build(), {}, &regions_filled));
    // One new-form record of more entries than a record may add, into an empty second list.
    Bytes longest = le16(18);
    for (int i = 0; i < 130; ++i) {
        Bytes e = concat({le16(static_cast<uint16_t>(i * 70)), le16(static_cast<uint16_t>(i)), le16(10000), le16(1), Bytes(10, 0x33)});
        longest.insert(longest.end(), e.begin(), e.end());
    }
    Block scaled_long;
    scaled_long.record(USERDATA_TAG_SCALED_REGION_LIST, longest);
    OutControl regions_empty = outs(60, 64, 0);
    seed("mask_scaled_regions_long", make_input(control(0, mask_cb, 0, 1 << 3, 0x01, kOutFields),
                                                Frame().append(sei(Codec::H264, Container::Old, scaled_old.bytes()))
                                                    .append(sei(Codec::H264, Container::New, scaled_long.bytes())).build(), {}, &regions_empty));
    seed("mask_lpr_kinds", make_input(control(0, mask_cb, 0, 1 << 7, 0x5B, kOutFields),
                                      Frame().append(lpr264).build(), {}, &filled));

    // Fragments beyond those: two continuations (slots 1 and 2), in H.265, under mask
    // selection with a new container behind every piece, into one kind's record; a last
    // piece that makes the whole exactly 1024 bytes (the length check's exception) with a
    // header that says otherwise; a continuation whose count runs past the ten slots.
    Block longer;
    longer.record(USERDATA_TAG_ABSOLUTE_TIME, le32(86399));
    longer.record(USERDATA_TAG_LPR, concat({le32(2), Bytes(100, 'q')}));
    longer.record(USERDATA_TAG_USER_DEFINED, Bytes(70, 9));
    longer.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(50, 'x'));
    longer.record(0x7002, Bytes(120, 0));
    const std::size_t three_pieces[] = {90, 110, 100};
    std::vector<Bytes> four_parts, four_parts265, four_parts_new;
    for (const Bytes& p : fragments(longer, three_pieces)) {
        four_parts.push_back(sei(Codec::H264, Container::Old, p));
        four_parts265.push_back(sei(Codec::H265, Container::Old, p));
        four_parts_new.push_back(concat({sei(Codec::H264, Container::Old, p), new264}));
    }
    seed("fragments_two_middles", make_input(control(0, four, kAll), numbered(four_parts, {300, 301, 302, 303})));
    seed("fragments_h265", make_input(control(2, four, kAll), numbered(four_parts265, {300, 301, 302, 303})));
    seed("fragments_mask_with_new", make_input(control(0, four | kMaskMode, 0, 0x7FFFFFFF),
                                               numbered(four_parts_new, {300, 301, 302, 303})));
    seed("fragments_one_kind", make_input(control(0, four, 4), numbered(four_parts, {300, 301, 302, 303})));
    seed("fragments_lpr", make_input(control(0, four, 7, 0, 0x5B), numbered(four_parts, {300, 301, 302, 303})));
    OutControl frag_attr = outs(60, 10, 0x44);
    seed("fragments_attr", make_input(control(0, four, 13, 0, 0x5B, kOutFields), numbered(four_parts, {300, 301, 302, 303}),
                                      {}, &frag_attr));
    Block k1024;
    k1024.record(USERDATA_TAG_USER_DEFINED, Bytes(300, 1));
    k1024.record(0x7003, Bytes(708, 2));
    const std::size_t exact_pieces[] = {500};
    std::vector<Bytes> exact_parts;
    for (Bytes p : fragments(k1024, exact_pieces)) exact_parts.push_back(sei(Codec::H264, Container::Old, p));
    seed("fragments_whole_1024", make_input(control(0, three, kAll), numbered(exact_parts, {5, 6})));
    Bytes many_middle = sei(Codec::H264, Container::Old,
                            Block(BlockFlag::Continuation).count(30).raw(Bytes(30, 4)).bytes());
    seed("fragments_count_past_slots", make_input(control(0, three, kAll),
                                                  std::vector<Chunk>{{90, parts[0]}, {91, many_middle}, {92, parts[2]}}));

    // A block in all ten slots and a last piece, 10240 bytes reassembled, by type and by
    // mask; one piece more than the slots hold.
    Block ten;
    for (int i = 0; i < 9; ++i) ten.record(static_cast<uint16_t>(0x7100 + i), Bytes(1000, static_cast<uint8_t>(i + 1)));
    ten.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1700000000));
    ten.record(USERDATA_TAG_USER_DEFINED, Bytes(64, 'U'));
    ten.record(0x7200, Bytes(1116, 'T'));  // 10232 bytes of records
    // Each piece with its header fills an old block of 1024 bytes.
    std::vector<std::size_t> ten_pieces(10, 1016);
    std::vector<Bytes> ten_parts;
    for (const Bytes& p : fragments(ten, ten_pieces)) ten_parts.push_back(sei(Codec::H264, Container::Old, p));
    const uint8_t sixteen = kCallback | (3 << kChunkShift);
    seed("fragments_ten_slots", make_input(control(0, sixteen, kAll, 0, 0x5B, kManyChunks),
                                           numbered(ten_parts, {700, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710})));
    seed("fragments_ten_slots_mask", make_input(control(0, sixteen | kMaskMode, 0, 0x7FFFFFFF, 0x5B, kManyChunks),
                                                numbered(ten_parts, {700, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710})));
    std::vector<Bytes> eleven = ten_parts;
    eleven.insert(eleven.end() - 1, ten_parts[9]);
    seed("fragments_eleven_slots", make_input(control(0, sixteen, kAll, 0, 0x5B, kManyChunks),
                                              numbered(eleven, {700, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 711})));

    // Tags next to those with decoders, which have none, by type and by mask with iType 255.
    Block near;
    for (uint16_t tag : {uint16_t{0x0000}, uint16_t{0x0002}, uint16_t{0xFECF}, uint16_t{0xFED0},
                         uint16_t{0xFEF4}, uint16_t{0xFFFF}})
        near.record(tag, Bytes(6, static_cast<uint8_t>(tag)));
    Bytes near264 = sei(Codec::H264, Container::Old, near.bytes());
    seed("type_all_near_tags", make_input(control(0, cb, kAll), Frame().append(near264).build()));
    seed("mask_all_near_tags", make_input(control(0, cb | kMaskMode, kAll, 1),
                                          Frame().append(near264).append(sei(Codec::H264, Container::New, near.bytes())).build()));

    // Restarting without clearing: a fragment buffer length of 0 clears nothing.
    seed("fragments_restart_uncleared", make_input(control(0, four, kAll, 0, 0x00),
                                                   std::vector<Chunk>{{40, parts[0]}, {41, parts[0]}, {42, parts[1]}, {43, parts[2]}}));
    seed("fragments_no_buffer", make_input(control(0, three | kNoFragBuf, kAll), numbered(parts, {500, 501, 502})));
    // Pieces whose header claims more than a fragment slot holds.
    Bytes oversized_middle = sei(Codec::H264, Container::Old,
                                 Block(BlockFlag::Continuation).count(1).data_len(1100).raw(Bytes(50, 9)).bytes());
    Bytes oversized_last = sei(Codec::H264, Container::Old,
                               Block(BlockFlag::Last).data_len(1100).raw(Bytes(50, 9)).bytes());
    seed("fragments_oversized_middle", make_input(control(0, three, kAll),
                                                  std::vector<Chunk>{{70, parts[0]}, {71, oversized_middle}, {72, parts[2]}}));
    seed("fragments_oversized_last", make_input(control(0, three, kAll),
                                                std::vector<Chunk>{{80, parts[0]}, {81, parts[1]}, {82, oversized_last}}));

    // A last fragment over a buffer whose fields the caller left: lengths no fragment could
    // have written, and ones that add up past the working block; a continuation ten frames
    // after the first, past the last slot.
    Bytes fields;
    auto field = [&](int32_t v) { put_le(fields, static_cast<uint32_t>(v), 4); };
    field(20), field(21), field(3), field(-1), field(2000);
    for (int i = 2; i < USERDATA_FRAG_SLOTS; ++i) field(0);
    seed("frag_fields_bad_lengths", make_input(control(0, kCallback, kAll, 0, 0x5B, kFragFields),
                                               Frame().frame_no(22).append(parts[2]).build(), fields));
    fields.clear();
    field(20), field(21), field(10);
    for (int i = 0; i < USERDATA_FRAG_SLOTS; ++i) field(1024);
    seed("frag_fields_full", make_input(control(0, kCallback, kAll, 0, 0x5B, kFragFields),
                                        Frame().frame_no(22).append(parts[2]).build(), fields));
    fields.clear();
    field(20), field(21), field(3), field(5), field(2000);
    for (int i = 2; i < USERDATA_FRAG_SLOTS; ++i) field(0);
    seed("frag_fields_long_length", make_input(control(0, kCallback, kAll, 0, 0x5B, kFragFields),
                                               Frame().frame_no(22).append(parts[2]).build(), fields));
    fields.clear();
    field(1), field(10), field(10);
    for (int i = 0; i < USERDATA_FRAG_SLOTS; ++i) field(10);
    seed("frag_fields_eleventh_piece", make_input(control(0, kCallback, kAll, 0, 0x5B, kFragFields),
                                                  Frame().frame_no(11).append(parts[1]).build(), fields));
    return bad ? 1 : 0;
}
